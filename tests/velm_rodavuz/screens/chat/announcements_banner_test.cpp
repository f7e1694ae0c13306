#include "velm_rodavuz/screens/chat/announcements_banner.h"

#include "tests/velm_chat/providers/provider_fixture.h"

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace {

chat::Message announcement(const QString& id, qint64 ageSeconds, std::optional<QString> content) {
    chat::Message m;
    m.id = id;
    m.conversationId = QStringLiteral("g1");
    m.isAnnouncement = true;
    m.content = std::move(content);
    m.createdAt = core::DateTime::now().addSeconds(-ageSeconds);
    return m;
}

class AnnouncementsBannerTest : public test::ProviderTest {};

// Only announcements younger than a day show, the newest with the count of the others; one
// that turns a day old leaves at the next minute's tick, with no change stored.
TEST_F(AnnouncementsBannerTest, AnAnnouncementShowsForADayAndLeavesAtTheNextTick) {
    AnnouncementsBanner banner({});
    banner.setAnnouncements({announcement("a1", 60, QStringLiteral("  ")),
                             announcement("a2", 86400 - 60, QStringLiteral("Trip on Friday")),
                             announcement("a3", 86400, QStringLiteral("old"))});
    ASSERT_EQ(banner.count(), 2);
    EXPECT_EQ(banner.currentId(), QStringLiteral("a1"));
    EXPECT_EQ(banner.text(), QStringLiteral("Announcement")) << "blank text";
    EXPECT_EQ(banner.moreText(), QStringLiteral("+1 more"));
    settle(AnnouncementsBanner::kRefilterMs);
    EXPECT_EQ(banner.count(), 1);
    EXPECT_EQ(banner.currentId(), QStringLiteral("a1"));
    EXPECT_EQ(banner.moreText(), QString()) << "a single one counts no others";
    settle(86400LL * 1000);
    EXPECT_FALSE(banner.visible());
}

// The shown text names nobody: everyone reads "@everyone", a person "@member".
TEST_F(AnnouncementsBannerTest, TheTextReplacesMentionsWithoutNames) {
    struct Case {
        const char* content;
        const char* shown;
    };
    const std::vector<Case> cases{{"  Trip on Friday \n", "Trip on Friday"},
                                  {"@[all] trip with @[11111111-1111-4111-8111-111111111111]", "@everyone trip with @member"},
                                  {" \t ", "Announcement"}};
    for (const Case& c : cases) {
        AnnouncementsBanner banner({});
        banner.setAnnouncements({announcement("a1", 60, QString::fromUtf8(c.content)), announcement("a2", 120, "x"),
                                 announcement("a3", 180, "y")});
        EXPECT_EQ(banner.text(), QString::fromUtf8(c.shown)) << c.content;
        EXPECT_EQ(banner.moreText(), QStringLiteral("+2 more"));
    }
}

// A long press opens the dismiss menu only for an admin given a dismiss; closing it without
// the entry dismisses nothing; the entry dismisses the one the menu was opened about.
TEST_F(AnnouncementsBannerTest, OnlyAnAdminsLongPressOffersTheDismissAndOnlyItsEntryDismisses) {
    bool admin = false;
    QStringList dismissed, opened;
    AnnouncementsBanner::Hooks hooks;
    hooks.isAdmin = [&admin] { return admin; };
    hooks.open = [&opened](const QString& id) { opened << id; };
    hooks.dismiss = [&dismissed](const QString& id) { dismissed << id; };
    AnnouncementsBanner banner(hooks);
    banner.setAnnouncements({announcement("a1", 60, "new"), announcement("a2", 120, "older")});
    banner.open();
    EXPECT_EQ(opened, QStringList{"a1"});
    banner.showAdminMenu();
    EXPECT_FALSE(banner.adminMenuOpen()) << "not for a member";

    admin = true;
    banner.showAdminMenu();
    ASSERT_TRUE(banner.adminMenuOpen());
    banner.closeAdminMenu();
    EXPECT_TRUE(dismissed.isEmpty());
    banner.showAdminMenu();
    banner.dismissFromMenu();
    EXPECT_FALSE(banner.adminMenuOpen());
    EXPECT_EQ(dismissed, QStringList{"a1"});

    AnnouncementsBanner withoutDismiss({[] { return true; }, {}, {}});
    withoutDismiss.setAnnouncements({announcement("a1", 60, "new")});
    withoutDismiss.showAdminMenu();
    EXPECT_FALSE(withoutDismiss.adminMenuOpen()) << "no dismiss given, no menu";
}

}  // namespace
