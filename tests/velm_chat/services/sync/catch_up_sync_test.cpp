/*
 * Exercises the pass that fetches the messages an account missed, and the refresh of the delivery
 * status of messages it sent. A pass starts from a cursor saved as time|id, asks the backend for
 * the rows after it, merges, ingests or skips each row, and saves a new cursor. The rule behind
 * the cursor checks is that it may pass a row only once that row is settled; otherwise the next
 * pass would never read it again. The fixture joins the sync classes to scripted backend, ingest
 * and merge doubles that record what they were given.
 */
#include "velm_chat/services/sync/catch_up_sync.h"

#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/status/message_status_store.h"
#include "velm_chat/services/sync/sent_status_refresh.h"
#include "velm_chat/services/sync/sync_failure_counts.h"
#include "velm_chat/services/sync/sync_prevention_manager.h"
#include "tests/velm_chat/services/delivery_fixture.h"
#include "tests/velm_chat/services/sync/sync_test_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace velm;
using test::kChat1;
using test::kChat2;
using test::kOwnerA;
using test::kOwnerB;
using test::serverRow;
using test::testId;

namespace {

// Padded to two digits, so t(5) ends in 09:00:05+00:00; the second must stay within 0 to 59 to
// parse as a time.
QString t(int second) { return QStringLiteral("2025-03-01T09:00:%1+00:00").arg(second, 2, 10, QLatin1Char('0')); }
QString idOf(int n) { return testId('m', n); }

// Blocks in SyncPreventionManager are reset through a static call, so constructor and destructor
// both clear them, or a user blocked by one test could stop the passes of the next. The ingest
// stores its rows by default, because a row reported stored but absent from the database holds the
// cursor.
class CatchUpSyncTest : public test::DeliveryTest {
protected:
    CatchUpSyncTest() {
        chat::SyncPreventionManager::reset();
        ingest.store = [this](const QJsonObject& row) { storeRow(row); };
    }
    ~CatchUpSyncTest() override { chat::SyncPreventionManager::reset(); }

    // Serves both for rows present before a pass and as the ingest's way of storing. The
    // created_at text must parse, and the type is saved as text whatever the row says. Sequence
    // numbers follow the order of calls, not created_at.
    void storeRow(const QJsonObject& row, const QString& status = "delivered") {
        auto m = chat::MessagesCompanion::insert(row.value("id").toString(), row.value("conversation_id").toString(),
                                                 row.value("sender_id").toString(), "text", status, "{}", "[]", "[]");
        m.content = row.value("content").toString();
        m.createdAt = *core::DateTime::tryParse(row.value("created_at").toString());
        m.sequenceNumber = ++sequence;
        db().insert(m);
    }
    std::optional<QString> cursor() {
        const auto v = prefs.sync.value("last_synced_cursor_" + kOwnerA);
        return v ? std::optional<QString>(v->toString()) : std::nullopt;
    }
    // Drives the coroutine to its end. True means that the pass ran, not that the cursor moved:
    // the table cases that hold the cursor expect true as well.
    bool pass() { return run(sync.syncMessages()); }

    chat::ChatDatabaseStatusStore store{chat::DatabaseService::instance()};
    test::ScriptedAcknowledgments acks;
    chat::MessageStatusManager statusManager{store, acks, nullptr, signedIn};
    test::FakeSyncBackend backend;
    test::FakeIngest ingest;
    test::RecordingMerge merge;
    chat::SentStatusRefresh sentStatus{backend, statusManager};
    // The hooks are positional. The second gives the user's join time; the third tells whether a
    // chat was cleared, true for kChat2 alone, which is why the table puts its cleared row in that
    // chat.
    chat::CatchUpSync::Hooks hooks{
        {},
        [](QString conversationId, QString) { return joinedAt(conversationId); },
        [](QString conversationId, QString) { return conversationId == kChat2; },
        {},
        {}};
    chat::CatchUpSync sync{backend, ingest, merge, sentStatus, signedIn, hooks};
    qint64 sequence = 0;

    // The hook lambdas only forward to these static coroutines. A coroutine copies its parameters
    // into its frame, but a lambda's captures stay in the closure, so a suspended task here does
    // not depend on the lambda that started it.
    static QCoro::Task<std::optional<QString>> peerOf(QString conversationId) {
        if (conversationId != kChat1) co_return std::nullopt;
        co_return kOwnerB;
    }
    static QCoro::Task<std::optional<QString>> answer(std::optional<QString> user) { co_return user; }
    static QCoro::Task<> record(QStringList* into, QString entry) {
        *into << entry;
        co_return;
    }
    // A's own join of the direct chat, at 09:00:30.
    static QCoro::Task<std::optional<core::DateTime>> joinedAt(QString conversationId) {
        // With second 30 as the border, the table's group row at second 20 lies before the join
        // and its last row, at 40, after it.
        if (conversationId != kChat1) co_return std::nullopt;
        co_return core::DateTime::utc(2025, 3, 1, 9, 0, 30);
    }
};

// What one row of a page is to this device.
enum class Row { fresh, stored, inFlight, throws, tombstoned, cleared, groupBeforeJoin, systemBeforeJoin, notStored, lost };

// {4, 11} is message 4 created at 09:00:11, new to this device unless a kind is given.
struct RowCase {
    int n;
    int second;
    Row kind = Row::fresh;
};

// One pass from a given starting state. Without a storedCursor, firstLogin decides between a first
// login and a reinstall. asked is the cursor the backend must receive, and an empty logged means
// no log line is checked.
struct Case {
    const char* name;
    std::optional<QString> storedCursor;
    std::optional<QString> firstLogin;
    std::vector<RowCase> rows;
    chat::SyncCursor asked;
    std::optional<QString> saved;  // the cursor after the pass
    QStringList ingested;          // row numbers fed to the ingest
    int earlierFailures = 0;       // of the throwing row
    QString logged = {};
};

// Checks for each case that the cursor sent, the cursor saved and the rows ingested agree. For
// example, from t(10) and message 3, with row 5 in flight between the new rows 4 and 6, both new
// rows are ingested, yet the cursor stops at row 4: saving row 6 would hide row 5 from the next
// read.
TEST_F(CatchUpSyncTest, TheCursorTable) {
    const QString now = core::DateTime::nowUtc().toIso8601String();
    // The id orders rows that share a time, so message 4, also at second 10, still comes after
    // this cursor.
    const QString compound = t(10) + "|" + idOf(3);
    // A legacy time of 09:00:10 is asked for as 09:00:05.000, so a row at second 8 falls within
    // the overlap. The cursor is then saved at second 8 with an id, earlier than the legacy time
    // but in the compound form. Text that is neither form is sent unchanged and survives an empty
    // page.
    const std::vector<Case> cases{
        {"first login: from now, and the time is kept",
         std::nullopt, std::nullopt, {{1, 11}}, {now}, t(11) + "|" + idOf(1), {"1"}, 0,
         "🆕 FIRST LOGIN: Saved login timestamp, syncing from NOW onwards"},
        {"reinstall: from the first login time",
         std::nullopt, t(5), {{1, 11}}, {t(5)}, t(11) + "|" + idOf(1), {"1"}, 0,
         "📱 REINSTALL: Syncing from first login time: " + t(5)},
        {"compound cursor resumes after the id at its time",
         compound, std::nullopt, {{4, 10}, {5, 12}}, {t(10), idOf(3)}, t(12) + "|" + idOf(5), {"4", "5"}},
        {"legacy time: 5 s of overlap, then upgraded",
         QString("2025-03-01T09:00:10Z"), std::nullopt, {{1, 8}}, {"2025-03-01T09:00:05.000Z", std::nullopt, true},
         t(8) + "|" + idOf(1), {"1"}, 0, "(upgraded from legacy ts-only)"},
        {"legacy text that is no time goes as it is",
         QString("yesterday"), std::nullopt, {}, {"yesterday", std::nullopt, true}, QString("yesterday"), {}},
        {"a bar at the start is legacy text",
         "|" + idOf(3), std::nullopt, {}, {"|" + idOf(3), std::nullopt, true}, "|" + idOf(3), {}, 0},
        {"a bar at the end is legacy text",
         t(10) + "|", std::nullopt, {}, {t(10) + "|", std::nullopt, true}, t(10) + "|", {}, 0},
        {"an empty page keeps the cursor",
         compound, std::nullopt, {}, {t(10), idOf(3)}, compound, {}, 0,
         "📌 No pending messages — keeping existing cursor unchanged"},
        {"stored rows are merged and passed",
         compound, std::nullopt, {{4, 11, Row::stored}, {5, 12}}, {t(10), idOf(3)}, t(12) + "|" + idOf(5), {"5"}, 0,
         "⏭️ Message " + idOf(4) + " already exists locally — merged + cursor advance"},
        {"an in-flight row holds the cursor for the rest of the page",
         compound, std::nullopt, {{4, 11}, {5, 12, Row::inFlight}, {6, 13}}, {t(10), idOf(3)},
         t(11) + "|" + idOf(4), {"4", "6"}, 0, "in-flight (real-time processing) — skipping without advancing cursor"},
        {"an in-flight first row leaves the cursor alone",
         compound, std::nullopt, {{4, 11, Row::inFlight}, {5, 12}}, {t(10), idOf(3)}, compound, {"5"}},
        {"a first failure pauses the cursor at the row; the page's later rows were ingested with it",
         compound, std::nullopt, {{4, 11}, {5, 12, Row::throws}, {6, 13}}, {t(10), idOf(3)}, t(11) + "|" + idOf(4),
         {"4", "6"}, 0, "SYNC: Message " + idOf(5) + " failed (1×): decryption failed — pausing cursor to retry next sync"},
        {"a second failure pauses the cursor at the row",
         compound, std::nullopt, {{5, 12, Row::throws}, {6, 13}}, {t(10), idOf(3)}, compound, {"6"}, 1,
         "failed (2×)"},
        {"a third failure is passed for good",
         compound, std::nullopt, {{5, 12, Row::throws}, {6, 13}}, {t(10), idOf(3)}, t(13) + "|" + idOf(6), {"6"}, 2,
         "failed 3× (treating as permanent)"},
        {"deleted-for-me rows are passed",
         compound, std::nullopt, {{4, 11, Row::tombstoned}}, {t(10), idOf(3)}, t(11) + "|" + idOf(4), {}, 0,
         "🪦 DELETE-TOMBSTONE SYNC: Skipping deleted-for-me " + idOf(4)},
        {"rows of a cleared chat are passed",
         compound, std::nullopt, {{4, 11, Row::cleared}}, {t(10), idOf(3)}, t(11) + "|" + idOf(4), {}, 0,
         "🪦 TOMBSTONE SYNC: Skipping " + idOf(4) + " — conv " + kChat2 + " cleared after this msg"},
        {"group rows from before the user's join are passed; system rows are not held back",
         compound, std::nullopt, {{4, 20, Row::groupBeforeJoin}, {5, 21, Row::systemBeforeJoin}, {6, 40}},
         {t(10), idOf(3)}, t(40) + "|" + idOf(6), {"5", "6"}, 0, "⏭️ OUT_PERIOD SYNC: Skipping " + idOf(4)},
        {"a row the ingest called stored that is not in the database holds the cursor before it",
         compound, std::nullopt, {{4, 11}, {5, 12, Row::lost}, {6, 13}}, {t(10), idOf(3)}, t(11) + "|" + idOf(4),
         {"4", "5", "6"}, 0, "SYNC: Message " + idOf(5) + " reported ingested but NOT in DB — stopping cursor"},
        {"rows the ingest leaves out are passed",
         compound, std::nullopt, {{4, 11, Row::notStored}}, {t(10), idOf(3)}, t(11) + "|" + idOf(4), {"4"}},
    };

    // The cases share one fixture, so leftovers must go first. The three failure cases all use
    // message 5 and expect counts of 1, 2 and 3, which holds only if no count survives from one
    // case to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prefs.sync.clear();
        logs.reset();
        db().execute("DELETE FROM messages");
        db().execute("DELETE FROM deleted_message_tombstones");
        // Assigned in place, because sync was built on this object; it also empties the store
        // callback, which is why that is set again.
        ingest = {};
        ingest.store = [this](const QJsonObject& row) { storeRow(row); };
        backend.asked.clear();
        backend.page = {};
        if (c.storedCursor) prefs.sync.setValue("last_synced_cursor_" + kOwnerA, *c.storedCursor);
        if (c.firstLogin) prefs.sync.setValue("first_login_time_" + kOwnerA, *c.firstLogin);
        for (const RowCase& r : c.rows) {
            QJsonObject row = serverRow(r.n, t(r.second), r.kind == Row::cleared ? kChat2 : kChat1);
            switch (r.kind) {
            case Row::stored: storeRow(row); break;
            case Row::inFlight: ingest.inFlight << idOf(r.n); break;
            case Row::throws:
                ingest.throwing << idOf(r.n);
                // The pass adds a failure of its own: 2 bumped here make 3, and the row is passed
                // as permanent, while 1 makes 2 and the cursor still waits.
                for (int i = 0; i < c.earlierFailures; ++i) chat::sync_failure_counts::bump(kOwnerA, idOf(r.n));
                break;
            case Row::tombstoned: db().recordDeletedMessageTombstone(idOf(r.n), kChat1); break;
            // Both rows from before the join carry an epoch, so it is the system type that exempts
            // the next kind from the join check.
            case Row::groupBeforeJoin: row["encryption_epoch"] = 1; break;
            case Row::systemBeforeJoin:
                row["encryption_epoch"] = 1;
                row["type"] = "system";
                break;
            case Row::notStored: row["type"] = "reaction"; break;
            case Row::lost: ingest.lost << idOf(r.n); break;
            default: break;
            }
            backend.page.append(row);
        }
        // The ingest is still fed the reaction, but nothing is written. Unlike a lost row, which
        // the ingest claims to have stored, this absence from the database must not hold the
        // cursor.
        if (std::any_of(c.rows.begin(), c.rows.end(), [](const RowCase& r) { return r.kind == Row::notStored; })) {
            ingest.store = {};
        }

        EXPECT_TRUE(pass());
        ASSERT_EQ(backend.asked.size(), 1u);
        EXPECT_EQ(backend.asked[0], c.asked);
        EXPECT_EQ(backend.limits.back(), 200);
        EXPECT_EQ(cursor(), c.saved);
        QStringList expected;
        for (const QString& n : c.ingested) expected << idOf(n.toInt());
        EXPECT_EQ(ingest.ingested, expected);
        if (!c.logged.isEmpty()) {
            EXPECT_TRUE(logs.contains(c.logged)) << c.logged.toStdString();
        }
    }
}

// A sign-out (and a sign-in again) while a row is ingested: that row was not stored, so the
// cursor stays before it, and the next pass of the account reads it and what follows.
TEST_F(CatchUpSyncTest, ASignOutDuringThePassLeavesTheCursorBeforeTheRowsItSkipped) {
    const QString compound = t(10) + "|" + idOf(3);
    prefs.sync.setValue("last_synced_cursor_" + kOwnerA, compound);
    for (int n : {4, 5, 6}) backend.page.append(serverRow(n, t(7 + n), kChat1));
    // For row 5 the callback stores nothing, but ends the session and installs a new one for the
    // same account. The user id is equal before and after, and the pass must stop all the same:
    // going on to row 6 could carry the cursor past row 5.
    ingest.store = [this](const QJsonObject& row) {
        if (row.value("id").toString() != idOf(5)) return storeRow(row);
        signOut();
        run(chat::ChatSession::install(chat::AccountId(kOwnerA), chat::SessionOwner::host));
    };
    pass();
    EXPECT_EQ(ingest.ingested, (QStringList{idOf(4), idOf(5)}));
    EXPECT_EQ(cursor(), t(11) + "|" + idOf(4));

    ingest.ingested.clear();
    ingest.store = [this](const QJsonObject& row) { storeRow(row); };
    backend.page = {};
    for (int n : {5, 6}) backend.page.append(serverRow(n, t(7 + n), kChat1));
    EXPECT_TRUE(pass());
    EXPECT_EQ(backend.asked.back(), (chat::SyncCursor{t(11), idOf(4)}));
    EXPECT_EQ(ingest.ingested, (QStringList{idOf(5), idOf(6)}));
    EXPECT_EQ(cursor(), t(13) + "|" + idOf(6));
}

// A pass of a messaging stack that was disposed, while it waited for a sign-in or while its
// rows were ingested: that stack's ingest stores nothing more, so the pass stops and the
// cursor stays before every row it did not store, for the next stack's pass to read.
TEST_F(CatchUpSyncTest, APassOfADisposedStackLeavesTheCursorBeforeWhatItDidNotStore) {
    const QString compound = t(10) + "|" + idOf(3);
    prefs.sync.setValue("last_synced_cursor_" + kOwnerA, compound);
    for (int n : {4, 5, 6}) backend.page.append(serverRow(n, t(7 + n), kChat1));
    bool disposed = false;
    std::optional<QString> user;
    chat::CatchUpSync::Hooks bound = hooks;
    bound.ownerDisposed = [&] { return disposed; };
    bound.waitForAuth = [&] {
        disposed = true;  // signed out, and in again on another stack, while this one waited
        user = kOwnerA;
        return answer(user);
    };
    // This object hides the fixture's pass(), so the test runs syncMessages() itself. With no user
    // yet, the pass calls waitForAuth, which yields a user but also marks the stack disposed; the
    // pass must notice that after the wait and read nothing.
    chat::CatchUpSync pass{backend, ingest, merge, sentStatus, [&] { return user; }, bound};
    EXPECT_FALSE(run(pass.syncMessages()));
    EXPECT_TRUE(backend.asked.empty());
    EXPECT_TRUE(ingest.started.isEmpty());
    EXPECT_EQ(cursor(), compound);

    // The user is now set and the stack counts as live again, so the page is read. Row 5 disposes
    // the stack after row 4 was stored, and row 6 must not be ingested either.
    disposed = false;
    ingest.drop = [&](const QJsonObject& row) {
        if (row.value("id").toString() != idOf(5)) return false;
        disposed = true;
        return true;
    };
    run(pass.syncMessages());
    EXPECT_EQ(ingest.ingested, QStringList{idOf(4)});
    EXPECT_EQ(cursor(), t(11) + "|" + idOf(4)) << "the cursor passed a row the disposed stack dropped";
}

// The page's rows are ingested together, so the received ones reach the database in one
// batch; a reaction waits for the rows before it, and the cursor passes only finished rows.
TEST_F(CatchUpSyncTest, APagesRowsAreIngestedTogetherAndAReactionWaitsForTheRowsBeforeIt) {
    const QString compound = t(10) + "|" + idOf(3);
    prefs.sync.setValue("last_synced_cursor_" + kOwnerA, compound);
    for (int n : {4, 5, 6}) backend.page.append(serverRow(n, t(7 + n), kChat1));
    QJsonObject reaction = serverRow(7, t(14), kChat1);
    reaction["type"] = "reaction";
    backend.page.append(reaction);
    backend.page.append(serverRow(8, t(15), kChat1));
    ingest.gate = std::make_shared<core::Completer<void>>();

    // A QCoro task runs at once until it first suspends, so when this call returns rows 4 to 6 are
    // started and wait at the gate. The reaction and row 8 behind it are not started, and as no
    // row is finished the cursor has not moved.
    auto passing = sync.syncMessages();
    EXPECT_EQ(ingest.started, (QStringList{idOf(4), idOf(5), idOf(6)}));
    EXPECT_TRUE(ingest.ingested.isEmpty());
    EXPECT_EQ(cursor(), compound);

    ingest.gate->complete();
    EXPECT_TRUE(run(std::move(passing)));
    EXPECT_EQ(ingest.started, (QStringList{idOf(4), idOf(5), idOf(6), idOf(7), idOf(8)}));
    EXPECT_EQ(ingest.ingested, ingest.started);
    EXPECT_EQ(cursor(), t(15) + "|" + idOf(8));
}

// The page's rows are looked up in one read before any is handled; a row the realtime path
// stored while the pass waited on an earlier one is then found stored and merged, not
// ingested a second time.
TEST_F(CatchUpSyncTest, ARowStoredWhileThePassWaitedIsMergedNotIngestedAgain) {
    prefs.sync.setValue("last_synced_cursor_" + kOwnerA, t(10) + "|" + idOf(3));
    const QJsonObject stored = serverRow(4, t(11), kChat1);
    const QJsonObject arriving = serverRow(5, t(12), kChat1);
    storeRow(stored);
    // Row 4 is stored before the pass, row 5 becomes stored while row 4 is merged, and row 6 stays
    // new. The first lookup knows only row 4, so row 5 is recognised only if the pass looks again.
    backend.page = QJsonArray{stored, arriving, serverRow(6, t(13), kChat1)};
    merge.onMerge = [&] {
        merge.onMerge = {};
        storeRow(arriving);
    };
    EXPECT_TRUE(pass());
    EXPECT_EQ(merge.merged, (QStringList{idOf(4), idOf(5)}));
    EXPECT_EQ(ingest.ingested, QStringList{idOf(6)});
    EXPECT_EQ(cursor(), t(13) + "|" + idOf(6));
}

TEST_F(CatchUpSyncTest, NoUserOrABlockedUserReadsNothing) {
    chat::CatchUpSync signedOut{backend, ingest, merge, sentStatus, [] { return std::optional<QString>(); }};
    EXPECT_FALSE(run(signedOut.syncMessages()));
    EXPECT_TRUE(logs.contains("❌ Sync failed: No current user"));

    // A new device held back from its first pass: its first login is then, and the pass
    // after the block reads from there what arrived live meanwhile.
    chat::SyncPreventionManager::blockSyncForUser(kOwnerA);
    // The later pass, 60000 ms on, must ask from this instant, which shows that the blocked pass
    // kept its first login time although it read nothing. A time taken afresh would skip that
    // minute.
    const QString blockedAt = core::DateTime::nowUtc().toIso8601String();
    EXPECT_FALSE(pass());
    EXPECT_TRUE(logs.contains("🚫 Sync blocked for user " + kOwnerA));
    EXPECT_TRUE(backend.asked.empty());
    clock.clock.advance(60000);
    chat::SyncPreventionManager::unblockSyncForUser(kOwnerA);
    EXPECT_TRUE(pass());
    ASSERT_EQ(backend.asked.size(), 1u);
    EXPECT_EQ(backend.asked.front().lowerBound, blockedAt);
}

// A backlog wider than a page: the pass reads on while its pages come back full and passed
// whole, and stops at a page it could not pass whole or when its processing budget is used.
TEST_F(CatchUpSyncTest, ABacklogWiderThanAPageIsReadInOnePassWithinItsBudget) {
    // The page limit is 200, so 450 rows come as 200, 200 and 50, and the short page ends the
    // pass. Exactly 200 rows fill a page, so a second, empty read is needed to find the end. With
    // row 150 in flight, the other 199 rows are ingested but the cursor stays at 149. At 100 ms a
    // row the first page takes 20 s, and the pass stops after 161 rows of the second, 36.1 s in.
    struct Backlog {
        const char* name;
        int rows;
        int inFlight;     // a row of the first page another ingest holds, 0 for none
        qint64 msPerRow;  // the time each row's ingest takes
        std::size_t pages;
        int ingested;
        int cursorAt;  // the row the cursor is left at
    };
    const std::vector<Backlog> cases{
        {"450 rows: three pages in one pass", 450, 0, 0, 3, 450, 450},
        {"exactly a page: the empty page after it ends the pass", 200, 0, 0, 2, 200, 200},
        {"a row in flight holds the cursor: the pass does not read past its page", 450, 150, 0, 1, 199, 149},
        {"the budget ends the pass within its second page", 450, 0, 100, 2, 361, 361},
    };
    // Microseconds give hundreds of rows distinct, ordered times, where t() has room for 60:
    // at(150) is 09:00:00.000150.
    const auto at = [](int n) { return QStringLiteral("2025-03-01T09:00:00.%1+00:00").arg(n, 6, 10, QLatin1Char('0')); };
    for (const Backlog& c : cases) {
        SCOPED_TRACE(c.name);
        prefs.sync.clear();
        db().execute("DELETE FROM messages");
        ingest = {};
        backend.asked.clear();
        backend.table = QJsonArray();
        for (int n = 1; n <= c.rows; ++n) backend.table->append(serverRow(n, at(n), kChat1));
        if (c.inFlight) ingest.inFlight << idOf(c.inFlight);
        // Nothing else in this test moves the clock, so the row at which the budget runs out is
        // exact.
        ingest.store = [this, &c](const QJsonObject& row) {
            storeRow(row);
            clock.clock.advance(c.msPerRow);
        };
        prefs.sync.setValue("last_synced_cursor_" + kOwnerA, at(0) + "|" + idOf(0));

        EXPECT_TRUE(pass());
        EXPECT_EQ(backend.asked.size(), c.pages);
        EXPECT_EQ(ingest.ingested.size(), c.ingested);
        EXPECT_EQ(cursor(), at(c.cursorAt) + "|" + idOf(c.cursorAt));
    }
}

// Both texts are already stored, one and two minutes old by the current clock, and the page is
// empty, so the edit can be found only by asking for stored ids again. Row 2 comes back without
// the edited mark and must be left alone.
TEST_F(CatchUpSyncTest, RecentReceivedTextsPickUpTheirEdits) {
    for (int n : {1, 2}) storeRow(serverRow(n, core::DateTime::nowUtc().addSeconds(-60 * n).toIso8601String()));
    QJsonObject edited = serverRow(1, t(0));
    edited["is_edited"] = true;
    backend.rows.insert(idOf(1), edited);
    backend.rows.insert(idOf(2), serverRow(2, t(0)));
    EXPECT_TRUE(pass());
    EXPECT_EQ(merge.merged, QStringList{idOf(1)}) << "only rows the server marks edited are merged";
    EXPECT_TRUE(logs.contains("✏️ PART 1b: applied 1 edit(s) from catch-up"));
}

}  // namespace

namespace {

class SentStatusRefreshTest : public CatchUpSyncTest {
protected:
    // front() needs a result, so the id must exist in the messages table.
    QString statusOfId(const QString& id) {
        return db().select("SELECT status FROM messages WHERE id = ?", {id}).front().value("status").toText();
    }
};

// The chunks are 650 to 551, 550 to 451, 450 to 351, 350 to 251 and 250 to 151. The second fails
// and the third hangs, which leaves 300 of the 500 ids to apply. Even numbers turn read and odd
// ones delivered; 549 and 400 lie in the two lost chunks.
TEST_F(SentStatusRefreshTest, TheNewest500AreAskedInChunksAndAFailedChunkCostsOnlyItsIds) {
    for (int n = 1; n <= 650; ++n) addMessage(n, kOwnerA, "sent");
    for (int n = 1; n <= 650; ++n) backend.statuses.insert(idOf(n), n % 2 ? "delivered" : "read");
    backend.failingChunk = 2;
    backend.hangingChunk = 3;

    const int applied = run(sentStatus.refresh(kOwnerA));

    ASSERT_EQ(backend.statusChunks.size(), 5u) << "the hung request did not stop the later ones";
    QStringList asked;
    for (const auto& chunk : backend.statusChunks) {
        EXPECT_EQ(chunk.size(), 100);
        asked += chunk;
    }
    EXPECT_EQ(asked.first(), idOf(650)) << "newest first";
    EXPECT_EQ(asked.last(), idOf(151));
    EXPECT_EQ(applied, 300);
    EXPECT_EQ(statusOfId(idOf(650)), "read");
    EXPECT_EQ(statusOfId(idOf(551)), "delivered");
    for (int n : {549, 400}) EXPECT_EQ(statusOfId(idOf(n)), "sent") << "ids of the failed and the hung chunk";
    EXPECT_EQ(statusOfId(idOf(151)), "delivered");
    EXPECT_EQ(statusOfId(idOf(150)), "sent") << "beyond the newest 500";
    EXPECT_TRUE(logs.contains("status check of 100 messages failed: SocketException: connection reset"));
    EXPECT_TRUE(logs.contains("TimeoutException after 20000 ms"));
}

// Message 1 moves from sent to decryption_failed and is the one update counted, message 2 is equal
// on both sides, and message 3 would go backwards. Only the first drops keys, recorded once as
// peer@conversation.
TEST_F(SentStatusRefreshTest, ARecipientThatCouldNotDecryptDropsThePairwiseKeys) {
    addMessage(1, kOwnerA, "sent");
    addMessage(2, kOwnerA, "delivered");
    addMessage(3, kOwnerA, "delivered");
    backend.statuses.insert(idOf(1), "decryption_failed");
    backend.statuses.insert(idOf(2), "delivered");
    backend.statuses.insert(idOf(3), "sent");
    QStringList invalidated;
    chat::SentStatusRefresh::Hooks hooks{
        [](QString conversationId, QString) { return peerOf(conversationId); },
        [&invalidated](QString peer, QString conversationId) { return record(&invalidated, peer + "@" + conversationId); }};
    // The fixture's own refresh has no hooks, so this test builds one; the list its second hook
    // writes to must outlive it.
    chat::SentStatusRefresh refresh{backend, statusManager, hooks};
    EXPECT_EQ(run(refresh.refresh(kOwnerA)), 1);
    EXPECT_EQ(invalidated, QStringList{kOwnerB + "@" + kChat1});
    EXPECT_EQ(statusOfId(idOf(1)), "decryption_failed");
    EXPECT_EQ(statusOfId(idOf(2)), "delivered");
    EXPECT_EQ(statusOfId(idOf(3)), "delivered") << "a server status behind the local one is no update";
}

}  // namespace
