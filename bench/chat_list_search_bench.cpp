// One keystroke of the conversation list's search over 10,000 chats: the rows narrowed to
// the typed text, beside its baseline in the same run (the raw SQLite query that picks the
// same rows: the list's chats joined with their peers, filtered by name and username). The
// first keystroke into an empty search field, on a list that has built only the rows it
// drew, is timed apart: it works out every chat's names.
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"
#include "velm_rodavuz/services/navigator.h"
#include "tests/support/fake_clock.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include "bench/bench_support.h"
#include "bench/raw_sqlite.h"

#include <QDir>

#include <algorithm>
#include <cstdlib>
#include <memory>

using namespace velm;

namespace {

using bench::id;
using bench::kOwner;
// Both benchmarks of the screen abort unless the list shows exactly this many rows, so a change to
// what the fixture seeds has to keep the two in step.
constexpr int kChats = 10000;
// Typed one after another: each differs from the one before, so each is one keystroke.
const QStringList kTyped{QStringLiteral("person 12"), QStringLiteral("person 123"), QStringLiteral("group 4"),
                         QStringLiteral("group 45")};

// The one pattern ?1 is compared with lowered columns, so it has to be lower case itself, as the
// typed texts are. A group is matched on its own name and other chats only on their peer's names.
// For "person 12" that leaves peers 12, 121 to 129 and 1200 to 1299 without the multiples of ten,
// which are groups: 1 + 9 + 90 = 100 rows.
const char* const kRawSearchSql =
    "SELECT c.*, u.display_name, u.username FROM chats c LEFT JOIN users u ON u.id = c.participant_id "
    "WHERE c.is_archived = 0 AND ((c.type = 'group' AND lower(COALESCE(c.name, 'Group Chat')) LIKE ?1) "
    "OR (c.type <> 'group' AND (lower(trim(u.display_name)) LIKE ?1 OR lower(u.username) LIKE ?1))) "
    "ORDER BY c.is_pinned DESC, JULIANDAY(COALESCE(c.last_message_at, c.created_at)) DESC, c.rowid DESC";

// The session is installed from the constructor's body, after the members exist, and uninstalled
// in the destructor's body, before they go. The folders, clock and preferences therefore outlive
// the session that was opened over them.
struct Fixture {
    Fixture() {
        test::runTask(chat::ChatSession::install(chat::AccountId(kOwner), chat::SessionOwner::host), &clock.clock);
        auto& db = chat::ChatSession::requireDb();
        // One transaction around the 10,000 users and chats spares a commit for each row, which
        // would dominate the setup time.
        db.transaction([&] {
            for (int i = 0; i < kChats; ++i) {
                const QString peer = id('u', i);
                // Every tenth chat is a group: 1,000 groups and 9,000 direct chats.
                const bool group = i % 10 == 0;
                db.upsertUser(chat::UsersCompanion::insert(peer, QStringLiteral("user%1").arg(i),
                                                           QStringLiteral("Person %1").arg(i), "system"));
                auto c = chat::ChatsCompanion::insert(id('c', i), group ? "group" : "direct", chat::idListJson({peer}),
                                                      "{}", "[]", "{}");
                // Groups get no participant, so the raw query's LEFT JOIN finds no user for them
                // and only their name can match.
                if (!group) c.participantId = peer;
                // Direct chats carry a "Group" name too, which the raw query must not match: chat
                // 45 is direct, so "group 45" picks only 450 and 4500 to 4590 in steps of ten, 11
                // rows.
                c.name = QStringLiteral("Group %1").arg(i);
                // 200 chats are pinned, and since multiples of 50 are also multiples of ten, each
                // of them is a group.
                c.isPinned = i % 50 == 0;
                c.unreadCount = i % 7;
                c.lastMessageSenderId = i % 3 == 0 ? kOwner : peer;
                c.lastMessageText = QStringLiteral("last words of chat %1").arg(i);
                // Times rise by one minute with the index, so among equally pinned chats the raw
                // query puts the higher index first.
                c.lastMessageAt = core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + i * 60000LL, i % 2 == 0);
                db.createChat(c);
            }
        });
        // Kept so that the raw benchmark can open its own connection to the file the session has
        // filled.
        dbPath = QDir(dirs.folders()->applicationSupport()).filePath(chat::chatDatabaseFileName(chat::AccountId(kOwner)));
    }
    ~Fixture() { test::runTask(chat::ChatSession::uninstall(), &clock.clock); }

    test::TempDir dirs;
    test::FakeClockScope clock;
    test::PreferencesScope prefs;
    QString dbPath;
};

// Built on the first call and then shared by the three benchmarks. Each calls it before its timing
// loop, so seeding is not measured.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ListSearchKeystroke(benchmark::State& state) {
    auto& f = fixture();
    core::ProviderScope scope;
    app::Navigator navigator;
    app::ChatListScreenState screen(scope, navigator);
    // Moves the fake clock on so that work waiting on it can run before the row count is checked;
    // nothing here advances by itself.
    f.clock.clock.advance(10);
    if (screen.model().rowCount() != kChats) std::abort();
    int n = 0;
    size_t shown = 0;
    for (auto _ : state) {
        // Cycles through the four texts by remainder: iteration 5 types the first text again,
        // straight after the fourth, so the text still changes each time.
        screen.setSearchText(kTyped[n++ % kTyped.size()]);
        shown = 0;
        // Rows that don't match stay in the model with their flag off, so hits are counted by flag
        // and not by the number of rows. The counter reported at the end is that of the last
        // iteration.
        for (const auto& r : screen.model().rows()) shown += r.shown ? 1 : 0;
        benchmark::DoNotOptimize(shown);
    }
    state.counters["shown"] = double(shown);
}
BENCHMARK(BM_ListSearchKeystroke)->Unit(benchmark::kMillisecond);

void BM_ListSearchFirstKeystroke(benchmark::State& state) {
    auto& f = fixture();
    size_t shown = 0;
    double peakMb = 0;
    double keptMb = 0;
    qint64 built = 0;
    qsizetype followed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Held by pointers so that they can be destroyed inside the paused part, screen first,
        // because the screen was built on references to the other two.
        auto scope = std::make_unique<core::ProviderScope>();
        auto navigator = std::make_unique<app::Navigator>();
        auto screen = std::make_unique<app::ChatListScreenState>(*scope, *navigator);
        f.clock.clock.advance(10);
        if (screen->model().rowCount() != kChats) std::abort();
        // The rows a first screen draws.
        for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(screen->model().row(i).title);
        // Reset after the first rows are drawn, so the peak belongs to the keystroke and not to
        // building the screen.
        bench::resetPeakRss();
        const double before = bench::rssMb();
        // Rows already built for the first drawing are subtracted later, leaving those the search
        // caused, whether built ahead or on read.
        const qint64 builtBefore = screen->rowsBuilt() + screen->rowsBuiltOnRead();
        state.ResumeTiming();
        screen->setSearchText(kTyped[0]);
        shown = 0;
        for (const auto& r : screen->model().rows()) shown += r.shown ? 1 : 0;
        benchmark::DoNotOptimize(shown);
        state.PauseTiming();
        // Memory figures keep the largest value over the iterations, while the row and user counts
        // below keep the last one.
        peakMb = std::max(peakMb, bench::peakRssMb() - before);
        keptMb = std::max(keptMb, bench::rssMb() - before);
        built = screen->rowsBuilt() + screen->rowsBuiltOnRead() - builtBefore;
        followed = screen->usersObserved();
        screen.reset();
        navigator.reset();
        scope.reset();
        // Still paused: work that the teardown may have left on the clock runs here and not in the
        // next timed stretch.
        f.clock.clock.advance(10);
        state.ResumeTiming();
    }
    state.counters["shown"] = double(shown);
    state.counters["rows_built"] = double(built);
    state.counters["users_followed"] = double(followed);
    state.counters["peak_mb"] = peakMb;
    state.counters["kept_mb"] = keptMb;
}
BENCHMARK(BM_ListSearchFirstKeystroke)->Unit(benchmark::kMillisecond);

void BM_RawListSearchQuery(benchmark::State& state) {
    auto& f = fixture();
    sqlite3* db = bench::openRaw(f.dbPath);
    // Prepared once outside the loop, so the timing covers binding, running and reading, but not
    // parsing the SQL.
    sqlite3_stmt* st = bench::prepareRaw(db, kRawSearchSql);
    int n = 0;
    size_t shown = 0;
    for (auto _ : state) {
        const QByteArray pattern = (QLatin1Char('%') + kTyped[n++ % kTyped.size()] + QLatin1Char('%')).toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because the pattern dies
        // with the iteration while the statement keeps its binding.
        sqlite3_bind_text(st, 1, pattern.constData(), int(pattern.size()), SQLITE_TRANSIENT);
        auto rows = bench::readRaw(st);
        shown = rows.size();
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["shown"] = double(shown);
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(st);
    sqlite3_close(db);
}
BENCHMARK(BM_RawListSearchQuery)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::runBenchmarks(argc, argv); }
