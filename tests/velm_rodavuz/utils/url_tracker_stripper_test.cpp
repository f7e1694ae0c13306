#include "velm_rodavuz/utils/url_tracker_stripper.h"

#include "platform/preferences.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/utils/link_tracker_preferences.h"

#include <gtest/gtest.h>

using namespace velm::app;

namespace {

TEST(UrlTrackerStripper, CleansOneLink) {
    struct Case {
        const char* in;
        const char* out;  // "" when nothing is found: the input comes back as it was
    };
    const Case cases[] = {
        {"https://a.example/p?utm_source=x", "https://a.example/p?"},
        {"https://a.example/p?UTM_Source=x&TRKINFO=1&trkCampaign=2&id=3", "https://a.example/p?id=3"},
        {"www.shop.example/item?ref=home&id=9", "https://www.shop.example/item?id=9"},
        // Kept values are form-encoded again; an empty value loses its "="; a repeat keeps its last value.
        {"https://a.example/?q=a%20b&fbclid=z&flag=&k=1&k=2", "https://a.example/?q=a+b&flag&k=2"},
        {"https://a.example/p?id=1&gclid=z#part", "https://a.example/p?id=1#part"},
        {"https://a.example/p?id=1&page=2", ""},
        {"  a.example/p  ", ""},
        {"https://a.example/p?q=%E0%A4&utm_id=1", ""},  // not UTF-8: left alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const TrackerCheckResult r = checkAndStripTrackers(QString::fromUtf8(c.in));
        EXPECT_EQ(r.original, QString::fromUtf8(c.in));
        const QString out = QString::fromUtf8(c.out);
        EXPECT_EQ(r.hadTrackers, !out.isEmpty());
        EXPECT_EQ(r.cleaned, out.isEmpty() ? QString::fromUtf8(c.in) : out);
    }
}

// The names shown by group are names the stripper removes: 19 groups, 76 names, each once.
TEST(UrlTrackerStripper, TheDisplayedGroupsListOnlyNamesThatAreStripped) {
    const TrackerGroups& groups = getTrackingParamsGroupedForDisplay();
    ASSERT_EQ(groups.size(), 19);
    EXPECT_EQ(groups.first().first, "UTM / Analytics");
    EXPECT_EQ(groups.last().first, "Generic");
    QStringList all;
    for (const auto& [group, names] : groups) {
        EXPECT_FALSE(names.isEmpty()) << group.toStdString();
        all += names;
    }
    EXPECT_EQ(all.size(), 76);
    EXPECT_EQ(all.removeDuplicates(), 0);
    for (const QString& name : all)
        EXPECT_TRUE(checkAndStripTrackers("https://a.example/?" + name + "=1&id=2").hadTrackers) << name.toStdString();
    // Removed but not listed.
    for (const char* hidden : {"hsctatracking", "zanpx"}) {
        EXPECT_FALSE(all.contains(hidden));
        EXPECT_TRUE(checkAndStripTrackers(QString("https://a.example/?") + hidden + "=1").hadTrackers);
    }
}

TEST(UrlTrackerStripper, FindsAndCleansTheLinksOfAText) {
    EXPECT_EQ(extractUrlsFromText(""), QStringList{});
    EXPECT_EQ(extractUrlsFromText("see https://a.example/x?y=1, www.b.org and acme.company/x"),
              (QStringList{"https://a.example/x?y=1,", "www.b.org", "acme.com"}))
        << "a bare domain ends at its known ending";
    EXPECT_EQ(processTextLinksForTrackers("two: https://a.example/?utm_medium=m and again https://a.example/?utm_medium=m, "
                                          "then shop.com/x?fbclid=1&id=2"),
              "two: https://a.example/? and again https://a.example/? then https://shop.com/x?id=2");
}

// A link that begins with another tracked link is cleaned on its own, not through the
// shorter one's text; the comma is part of the second link, so it goes with its value.
TEST(UrlTrackerStripper, CleansEachLinkWhereItStands) {
    EXPECT_EQ(processTextLinksForTrackers("https://a.example/?utm_source=1 and https://a.example/?utm_source=1&id=2"),
              "https://a.example/? and https://a.example/?id=2");
    EXPECT_EQ(processTextLinksForTrackers("https://a.example/?utm_medium=m then https://a.example/?utm_medium=m, ok"),
              "https://a.example/? then https://a.example/? ok");
    EXPECT_EQ(processTextLinksForTrackers("keep https://a.example/?id=1 www.shop.org/?ref=x&q=1 shop.org/?ref=x&q=1"),
              "keep https://a.example/?id=1 https://www.shop.org/?q=1 https://shop.org/?q=1");
}

// An outgoing text under each sending choice; "ask" decides once for the whole text.
TEST(UrlTrackerStripper, TheSenderRuleDecidesWhatIsSent) {
    velm::test::PreferencesScope prefs;
    Navigator nav;
    DialogService dialogs{nav};
    const QString text = QStringLiteral("look https://a.example/?id=1&utm_source=x and www.b.org/?fbclid=2");
    const QString cleaned = QStringLiteral("look https://a.example/?id=1 and https://www.b.org/?");
    struct Case {
        const char* stored;
        const char* answer;  // "" dismisses
        const char* sends;   // "cleaned", "text", or "" when nothing is sent
        const char* storedAfter;
    };
    const Case cases[] = {
        {"", "", "cleaned", ""},
        {"keep", "", "text", "keep"},
        {"ask", "Strip and send", "cleaned", "ask"},
        {"ask", "Keep and send", "text", "ask"},
        {"ask", "", "", "ask"},
        {"ask", "Always strip", "cleaned", "strip"},
        {"ask", "Always keep", "text", "keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + c.answer);
        auto& store = velm::platform::AsyncPreferences::instance();
        if (*c.stored) velm::test::runTask(store.setString("link_tracker_sender_preference", QString::fromLatin1(c.stored)));
        const QString answer = QString::fromLatin1(c.answer);
        const std::size_t asked = dialogs.asked().size();
        dialogs.setScript([answer](const DialogRequest&) {
            return answer.isEmpty() ? std::nullopt : std::optional<QString>(answer);
        });
        const std::optional<QString> sent = velm::test::runTask(applySenderTrackerRule(text, &dialogs));
        const QString sends = QString::fromLatin1(c.sends);
        if (sends.isEmpty()) {
            EXPECT_EQ(sent, std::nullopt);
        } else {
            EXPECT_EQ(sent, sends == "cleaned" ? cleaned : text);
        }
        EXPECT_EQ(dialogs.asked().size(), asked + (QByteArray(c.stored) == "ask" ? 1 : 0));
        if (*c.storedAfter) {
            EXPECT_EQ(velm::test::runTask(store.getString("link_tracker_sender_preference")), QString::fromLatin1(c.storedAfter));
        }
    }
    // A text without trackers is sent as it is, without asking.
    const std::size_t asked = dialogs.asked().size();
    EXPECT_EQ(velm::test::runTask(applySenderTrackerRule(QStringLiteral("plain https://a.example/?id=1"), &dialogs)),
              QStringLiteral("plain https://a.example/?id=1"));
    EXPECT_EQ(dialogs.asked().size(), asked);
}

}  // namespace
