/*
 * Checks what a tapped link asks, opens and reports, with scripted dialog answers and a launcher
 * that notes addresses instead of opening them. A test sets the answers first, then runs the
 * handler to its end and reads the dialogs asked, the addresses opened and the snack bars shown.
 * These records grow through a test, so later checks compare totals, clear the addresses or take a
 * count beforehand. For links with trackers the stored preference takes part as well, and it is
 * read back after the run.
 */
#include "velm_rodavuz/screens/chat/bubbles/link_tap.h"

#include "platform/preferences.h"
#include "tests/support/fake_clock.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"

#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <gtest/gtest.h>

using namespace velm::app;

namespace {
class LinkTapTest : public ::testing::Test {
protected:
    // The same answer goes to whatever dialog comes up; nullopt plays a dismissal. With launches
    // false the launcher notes the address but reports that nothing opened it.
    void tap(const QString& link, std::optional<QString> answer, bool launches = true) {
        // The answer is captured by copy, as the script stays in the dialog service after this
        // call returns.
        dialogs.setScript([answer](const DialogRequest&) { return answer; });
        LinkLauncher launch = [this, launches](const QUrl& url) {
            opened << url.toString();
            return launches;
        };
        velm::test::runTask(handleLinkTap(link, &dialogs, &snacks, launch));
    }
    velm::test::PreferencesScope prefs;
    // Must stay above the dialog service, which is built from it.
    Navigator nav;
    DialogService dialogs{nav};
    SnackBarHost snacks;
    QStringList opened;
};
}  // namespace

TEST_F(LinkTapTest, OpensOnlyAfterConfirmation) {
    tap("www.example.org/a", QString("Open Link"));
    EXPECT_EQ(opened, QStringList({"https://www.example.org/a"}));  // no scheme: https in front
    ASSERT_EQ(dialogs.asked().size(), 1u);
    EXPECT_EQ(dialogs.asked()[0].title, "Open Link");
    EXPECT_EQ(dialogs.asked()[0].actions, QStringList({"Cancel", "Open Link"}));
    // The question alone in the message; the link in its own selectable box.
    EXPECT_EQ(dialogs.asked()[0].message, "Are you sure you want to open this link?");
    EXPECT_EQ(dialogs.asked()[0].kind, "open_link");
    EXPECT_EQ(dialogs.asked()[0].detail, "https://www.example.org/a");

    tap("https://example.org", QString("Cancel"));
    tap("https://example.org", std::nullopt);  // dismissed
    // Still the one address from the first tap: neither the cancelled nor the dismissed dialog
    // added another.
    EXPECT_EQ(opened.size(), 1);
    EXPECT_TRUE(snacks.shown().isEmpty());
}

TEST_F(LinkTapTest, ALinkNothingOpensIsReportedForFourSeconds) {
    // In place before the tap, so that the bar's time runs on it.
    velm::test::FakeClockScope time;
    tap("http://example.org", QString("Open Link"), false);
    EXPECT_EQ(snacks.shown(), QStringList({"Could not open link"}));
    EXPECT_EQ(snacks.tone(), SnackTone::Error);
    time.clock.advance(3900);
    EXPECT_TRUE(snacks.visible()) << "still shown at 3.9 s";
    // 3900 + 200 = 4100 ms, just past the four seconds.
    time.clock.advance(200);
    EXPECT_FALSE(snacks.visible());
}

// A link with tracking parameters: the opening side's choice decides which address opens,
// before the confirmation that always follows.
TEST_F(LinkTapTest, TrackersAreStrippedKeptOrAskedAboutBeforeTheLinkOpens) {
    const QString tracked = QStringLiteral("https://shop.example/item?id=7&utm_source=mail");
    const QString clean = QStringLiteral("https://shop.example/item?id=7");
    // The tracker dialog gets the given answer, an empty one meaning dismissal; other dialogs are
    // confirmed. An address that stays unopened was therefore stopped at the tracker dialog.
    auto script = [this](QString trackerAnswer) {
        dialogs.setScript([trackerAnswer](const DialogRequest& r) -> std::optional<QString> {
            if (r.title == QLatin1String("Link contains trackers"))
                return trackerAnswer.isEmpty() ? std::nullopt : std::optional<QString>(trackerAnswer);
            return QStringLiteral("Open Link");
        });
    };
    auto run = [this](const QString& link) {
        LinkLauncher launch = [this](const QUrl& url) {
            opened << url.toString(QUrl::FullyEncoded);
            return true;
        };
        velm::test::runTask(handleLinkTap(link, &dialogs, &snacks, launch));
    };
    auto stored = []() {
        return velm::test::runTask(velm::platform::AsyncPreferences::instance().getString("link_tracker_recipient_preference"));
    };

    // No choice stored: strip, and the user is told.
    script({});
    run(tracked);
    EXPECT_EQ(opened, QStringList{clean});
    ASSERT_EQ(dialogs.asked().size(), 1u) << "only the confirmation";
    EXPECT_EQ(dialogs.asked()[0].detail, clean) << "the confirmation shows the address that opens";
    EXPECT_EQ(snacks.shown().size(), 1);

    struct Case {
        const char* stored;
        const char* answer;  // of the tracker dialog; "" dismisses it
        const char* opens;   // "" when nothing opens
        const char* storedAfter;
    };
    // With "keep" the scripted answer would dismiss a tracker dialog, so the opened address proves
    // that none came up. "ASK" shows that the stored word is read without regard to case. The two
    // "Always" answers change what is stored; the others leave it as it was.
    const Case cases[] = {
        {"keep", "", "tracked", "keep"},
        {"ask", "Open without trackers", "clean", "ask"},
        {"ask", "Open as-is", "tracked", "ask"},
        {"ask", "", "", "ask"},
        {"ASK", "Always keep", "tracked", "keep"},
        {"ask", "Always strip", "clean", "strip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + c.answer);
        velm::test::runTask(velm::platform::AsyncPreferences::instance().setString("link_tracker_recipient_preference",
                                                                                   QString::fromLatin1(c.stored)));
        opened.clear();
        script(QString::fromLatin1(c.answer));
        run(tracked);
        const QString opens = QString::fromLatin1(c.opens);
        EXPECT_EQ(opened, opens.isEmpty() ? QStringList{} : QStringList{opens == "clean" ? clean : tracked});
        EXPECT_EQ(stored(), QString::fromLatin1(c.storedAfter));
    }
    // A link without trackers asks nothing more than the confirmation.
    opened.clear();
    // The dialogs of the earlier runs are still in the list, so the count is taken first and one
    // more is expected.
    const std::size_t asked = dialogs.asked().size();
    script(QStringLiteral("Open as-is"));
    run(clean);
    EXPECT_EQ(opened, QStringList{clean});
    EXPECT_EQ(dialogs.asked().size(), asked + 1);
}
