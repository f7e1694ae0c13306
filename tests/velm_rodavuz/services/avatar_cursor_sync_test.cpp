// Where the catch-up of friends' pictures leaves its cursor: a row whose picture failed to
// arrive must be asked for again by the next pass, so the cursor never passes it; each
// account has its own, and a pass writes it only for the account still signed in.
#include "velm_rodavuz/services/avatar_cursor_sync.h"

#include "core/completer.h"
#include "platform/preferences.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

using velm::app::AvatarCursorSync;

TEST(AvatarCursorSync, TheCursorStopsJustBeforeTheOldestFailedRow) {
    const QString start = QStringLiteral("2026-12-16T15:00:00.000Z");
    struct Case {
        const char* name;
        QStringList failed;
        QString cursor;
    };
    const Case cases[] = {
        {"every row applied", {}, start},
        {"one failed", {"2026-12-16T14:00:00.500+00:00"}, "2026-12-16T14:00:00.499Z"},
        {"the oldest of several, whatever their order",
         {"2026-12-16T14:30:00Z", "2026-12-16T13:05:00.123456+00:00", "2026-12-16T14:10:00Z"},
         "2026-12-16T13:05:00.122Z"},
        {"a stamp in another zone", {"2026-12-16T16:00:00+02:00"}, "2026-12-16T13:59:59.999Z"},
        {"an unreadable stamp starts over", {"yesterday"}, "1970-01-01T00:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AvatarCursorSync::nextCursor(start, c.failed), c.cursor);
    }
}

namespace {

using velm::test::runTask;

// A pass over scripted sources: the query waits until the test lets it answer.
struct ScriptedPass {
    std::optional<QString> signedIn = QStringLiteral("acct-a");
    QJsonArray rows;
    std::shared_ptr<velm::core::Completer<bool>> answer = std::make_shared<velm::core::Completer<bool>>();
    QStringList asked;
    QStringList refreshed;

    AvatarCursorSync::Sources sources() {
        AvatarCursorSync::Sources s;
        s.signedInUserId = [this] { return signedIn; };
        s.friendIds = [] { return QStringList{"f-1"}; };
        s.changedProfiles = [this](QStringList, QString since) -> QCoro::Task<QJsonArray> {
            asked << since;
            co_await answer->wait();
            co_return rows;
        };
        s.cachedUrl = [](QString) { return std::optional<QString>(); };
        s.hasCachedFile = [](QString) { return true; };
        s.fetchPicture = [](QString, QString) -> QCoro::Task<bool> { co_return true; };
        s.dropPicture = [](QString) {};
        s.refreshed = [this](QString id) { refreshed << id; };
        return s;
    }
};

}  // namespace

TEST(AvatarCursorSync, EachAccountKeepsItsOwnCursorAndAPassThatOutlivesItsAccountStoresNone) {
    velm::test::PreferencesScope prefs;
    velm::test::FakeClockScope time;  // 2025-03-01T10:00:00Z
    auto& store = velm::platform::Preferences::instance();
    const QString keyA = AvatarCursorSync::cursorKey("acct-a");
    const QString keyB = AvatarCursorSync::cursorKey("acct-b");
    EXPECT_EQ(keyA, "avatar_last_sync_at_acct-a");
    store.setString(keyB, "2026-12-01T00:00:00.000Z");

    // A whole pass of A moves A's cursor only.
    ScriptedPass first;
    first.rows = QJsonArray{QJsonObject{{"id", "f-1"}, {"avatar_url", ""}, {"updated_at", "2026-12-16T14:00:00Z"}}};
    first.answer->complete(true);
    runTask(AvatarCursorSync::run(first.sources()));
    EXPECT_EQ(first.asked, QStringList{"1970-01-01T00:00:00Z"});
    EXPECT_EQ(store.getString(keyA), "2025-03-01T10:00:00.000Z");
    EXPECT_EQ(store.getString(keyB), "2026-12-01T00:00:00.000Z");
    EXPECT_EQ(first.refreshed, QStringList{"f-1"}) << "a removed picture redraws the disc";

    // A's next pass is still waiting for the server when A signs out and B signs in.
    time.clock.advance(60'000);
    ScriptedPass late;
    late.rows = first.rows;
    velm::test::PendingTask<void> pass(AvatarCursorSync::run(late.sources()));
    EXPECT_EQ(late.asked, QStringList{"2025-03-01T10:00:00.000Z"}) << "A's own cursor";
    late.signedIn = QStringLiteral("acct-b");
    late.answer->complete(true);
    ASSERT_TRUE(pass.done());
    pass.value();
    EXPECT_EQ(store.getString(keyA), "2025-03-01T10:00:00.000Z") << "the pass did not finish for A";
    EXPECT_EQ(store.getString(keyB), "2026-12-01T00:00:00.000Z") << "nor does it move B's";
    EXPECT_TRUE(late.refreshed.isEmpty()) << "nothing is redrawn for the account that left";
    EXPECT_FALSE(store.getString("avatar_last_sync_at"));
}
