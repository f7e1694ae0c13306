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

// Only announcements younger than a day show; one that turns a day old leaves at the next
// minute's tick, with no change stored.
TEST_F(AnnouncementsBannerTest, AnAnnouncementShowsForADayAndLeavesAtTheNextTick) {
    AnnouncementsBanner banner({});
    banner.setAnnouncements({announcement("a1", 60, QStringLiteral("  ")),
                             announcement("a2", 86400 - 60, QStringLiteral("Trip on Friday")),
                             announcement("a3", 86400, QStringLiteral("old"))});
    ASSERT_EQ(banner.count(), 2);
    EXPECT_EQ(banner.text(), QStringLiteral("Announcement")) << "blank text";
    banner.next();
    EXPECT_EQ(banner.text(), QStringLiteral("Trip on Friday"));
    settle(AnnouncementsBanner::kRefilterMs);
    EXPECT_EQ(banner.count(), 1);
    EXPECT_EQ(banner.currentId(), QStringLiteral("a1"));
    settle(86400LL * 1000);
    EXPECT_FALSE(banner.visible());
}

}  // namespace
