/*
 * Checks how the message list of one chat keeps a window of rows, newest first and in pages of 50,
 * in step with its database. Rows are numbered so that sequence, id and creation time all follow
 * from n, and the sequence at either end of the list tells which stretch is loaded. A test fills
 * the table, calls open() for a notifier with its first page, and then loads, refreshes or writes.
 * Database changes reach the list through a live query whose snapshots are merged after a short
 * wait, so settle() must come between a write and its check. Where the state in mid-operation
 * matters, the task is left pending instead of run to its end.
 */
#include "velm_chat/providers/paginated_messages_provider.h"

#include "velm_chat/database/chat_database.h"
#include "velm_chat/providers/message_list_model.h"
#include "tests/support/event_wait.h"
#include "tests/velm_chat/providers/provider_fixture.h"

#include <QAbstractItemModelTester>

#include <gtest/gtest.h>

using namespace velm;
using chat::PaginatedMessagesNotifier;
using test::ChatDbFixture;

namespace {

// A fixed UTC time keeps creation times, and with them the order of rows, independent of the
// machine's clock and time zone.
const core::DateTime kBase = core::DateTime::utc(2025, 3, 1, 9, 0, 0);

// Message n of chat 1: sequence n, created n seconds after the base.
chat::MessagesCompanion row(int n, std::optional<qint64> seq = std::nullopt,
                            std::optional<core::DateTime> createdAt = std::nullopt) {
    // The id comes from n, while sequence and creation time can be overridden. That lets a test
    // place a new id at an existing sequence, where creation time decides the order.
    auto m = ChatDbFixture::message(n);
    m.sequenceNumber = seq.value_or(n);
    m.createdAt = createdAt.value_or(kBase.addSeconds(n));
    return m;
}

class PaginatedMessagesTest : public test::ProviderTest {
protected:
    // Inserts rows from to from + count - 1, so fill(60) gives sequences 1 to 60 with 60 the
    // newest.
    void fill(int count, int from = 1) {
        db().transaction([&] {
            for (int n = from; n < from + count; ++n) db().insert(row(n));
        });
    }
    // The notifier of chat 1, its first page read and merged.
    std::shared_ptr<PaginatedMessagesNotifier> open() {
        // Listening builds the notifier and starts its first read; settle() then completes the
        // read and the merge. Calling this again replaces the held subscription, and after an
        // invalidation it yields a new notifier.
        list = scope.listen(chat::paginatedMessagesProvider(test::kChat1));
        auto notifier = list.value();
        settle();
        return notifier;
    }
    // Loads pages until count rows are on screen.
    void loadTo(PaginatedMessagesNotifier& n, size_t count) {
        // Ten rounds are the limit, so a list that stops growing ends in the failed check below
        // and not in an endless loop. The settle() after each page lets the read-ahead finish
        // before the next call. A failed ASSERT leaves this helper but not the test that called
        // it.
        for (int i = 0; i < 10 && n.state().messages->size() < count; ++i) {
            test::runTask(n.loadMore(), &clock.clock);
            settle();
        }
        ASSERT_EQ(n.state().messages->size(), count);
    }
    // Index 0 is the newest row, and the last index is the tail where older pages are added.
    static qint64 seqAt(const PaginatedMessagesNotifier& n, size_t i) { return (*n.state().messages)[i].sequenceNumber; }
    void setStatus(int n, const QString& status) {
        // Just the status is set on the companion, so the update leaves the row's other columns as
        // they are.
        chat::MessagesCompanion u;
        u.status = status;
        db().update(u, chat::Filter::raw("id = ?", {test::testId('m', n)}));
    }

    // Held by the fixture because open() returns the notifier alone: with no subscription left,
    // the provider is dropped once its keep-alive runs out.
    core::Subscription<core::NotifierElement<PaginatedMessagesNotifier>> list;
};

TEST_F(PaginatedMessagesTest, TheWindowIsTheLoadedCountRoundedUpToPages) {
    // The edges are what count here: no rows still watch a full page, 50 rows stay at 50, and one
    // row more opens the next page, 51 becoming 100.
    const std::pair<int, int> cases[] = {{0, 50}, {1, 50}, {50, 50}, {51, 100}, {100, 100}, {101, 150}};
    for (auto [loaded, window] : cases) {
        EXPECT_EQ(PaginatedMessagesNotifier::windowSize(loaded), window) << loaded;
    }
}

TEST_F(PaginatedMessagesTest, AnEmptyChatAndAChatOfExactlyOnePage) {
    auto empty = open();
    EXPECT_FALSE(empty->state().isLoading);
    EXPECT_FALSE(empty->state().hasMore);
    EXPECT_TRUE(empty->state().messages->empty());
    EXPECT_EQ(empty->watchWindow(), 50);
    EXPECT_FALSE(empty->isPreloading());
    // With no further rows to expect, the read-ahead is not even started.
    EXPECT_FALSE(logs.contains("PRELOAD: Starting preload"));

    fill(50);
    // The notifier built on the empty chat is thrown away, so the 50 rows arrive as a first page
    // and not as new rows merged into an empty list.
    scope.invalidateAll(chat::paginatedMessagesProvider.definition());
    auto page = list.value();
    settle();
    EXPECT_EQ(page->state().messages->size(), 50u);
    // A full page cannot tell whether older rows follow, so hasMore stays true for a chat of
    // exactly 50. The read-ahead finds nothing but leaves the flag alone; the loadMore() below has
    // no batch to take, reads the database, gets no rows and clears it.
    EXPECT_TRUE(page->state().hasMore);
    EXPECT_TRUE(logs.contains("PRELOAD: No more messages to preload"));
    EXPECT_FALSE(page->hasPreloadedBatch());
    test::runTask(page->loadMore(), &clock.clock);
    EXPECT_TRUE(logs.contains("path=fallback(isLoadingMore=true)"));
    EXPECT_TRUE(logs.contains("📜 FALLBACK: No more messages, hasMore=false"));
    EXPECT_FALSE(page->state().hasMore);
    EXPECT_EQ(page->state().messages->size(), 50u);
    // Nothing more to load: only the skip is logged.
    logs.reset();
    test::runTask(page->loadMore(), &clock.clock);
    EXPECT_TRUE(logs.contains("📜 loadMore() SKIPPED - already loading or no more"));
    EXPECT_FALSE(logs.contains("BLINK_DEBUG_LOADMORE"));
}

TEST_F(PaginatedMessagesTest, ANewRowSurfacesAtTheHeadAndWidensTheWindow) {
    fill(60);
    auto n = open();
    ASSERT_EQ(n->state().messages->size(), 50u);
    EXPECT_EQ(n->watchWindow(), 50);
    db().insert(row(61));
    settle();
    ASSERT_EQ(n->state().messages->size(), 51u);
    EXPECT_EQ(seqAt(*n, 0), 61);
    // The surfaced row counts towards the offset. Rows 61 to 11 are loaded now, and an older page
    // read at offset 50 would bring row 11 a second time.
    EXPECT_EQ(n->offset(), 51);
    EXPECT_EQ(n->watchWindow(), 100) << "resubscribed for 51 rows";
    EXPECT_TRUE(logs.contains("WATCH_SNAPSHOT: surfaced 1 new rows for chat " + test::kChat1 + " — ids=m0000000"));
}

TEST_F(PaginatedMessagesTest, SnapshotsWithinOneFrameAreMergedOnceWithTheLatest) {
    fill(10);
    auto n = open();
    const auto before = n->state().messages;
    int changes = 0;
    QObject::connect(n.get(), &core::NotifierBase::stateChanged, [&] { ++changes; });
    // Three changes at 5 ms apart give the live query three results within 15 ms, and none is
    // merged yet. After the wait a single merge takes the latest, so listeners never see "sending"
    // or "delivered".
    for (const char* status : {"sending", "delivered", "read"}) {
        setStatus(10, status);
        clock.clock.advance(5);  // the live query re-runs, the merge waits
    }
    EXPECT_EQ(changes, 0);
    settle();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(n->state().messages->front().status, "read");
    EXPECT_EQ(n->state().messages->front().id, test::testId('m', 10)) << "a status change does not re-sort";

    // A field the list does not show leaves the loaded row as it was.
    chat::MessagesCompanion delivered;
    delivered.deliveredAt = kBase;
    db().update(delivered, chat::Filter::raw("id = ?", {test::testId('m', 9)}));
    settle();
    EXPECT_EQ(changes, 1);
    // Index 1 is message 9, right below message 10. Its row in the database has the delivery time,
    // but the loaded copy keeps its old contents and listeners are not told.
    EXPECT_FALSE((*n->state().messages)[1].deliveredAt.has_value());
}

TEST_F(PaginatedMessagesTest, RowsBelowTheTailAreNotSurfaced) {
    fill(60);
    auto n = open();
    // Everything is loaded down to row 1, so the inserted rows are measured against the true end
    // of the history and not against a page boundary.
    loadTo(*n, 60);
    // A copy, not a reference: rows that surface below change the list, and each case must be
    // offset from the original tail's creation time.
    const auto tail = n->state().messages->back();
    ASSERT_EQ(tail.sequenceNumber, 1);
    struct Case {
        const char* what;
        qint64 offsetMs;
        size_t size;
    };
    // Sizes are running totals over 60 rows. The row one second older than the tail stays out,
    // also in the later cases; the one created at the same moment makes 61, and the later one 62.
    const Case cases[] = {
        {"same sequence, created earlier: older than everything loaded", -1000, 60},
        {"same sequence, created at the same time", 0, 61},
        {"same sequence, created later", 1000, 62},
    };
    int id = 100;
    for (const auto& c : cases) {
        db().insert(row(id++, 1, tail.createdAt.addMilliseconds(c.offsetMs)));
        settle();
        EXPECT_EQ(n->state().messages->size(), c.size) << c.what;
    }
}

TEST_F(PaginatedMessagesTest, LoadMoreTakesTheReadAheadOrFallsBackToTheDatabase) {
    fill(120);
    auto n = open();
    // Rows 120 to 71 are on screen and the read-ahead holds the next 50, which are 70 to 21.
    ASSERT_TRUE(n->hasPreloadedBatch());
    // The fast path appends the read-ahead at once, without a read.
    auto fast = test::PendingTask<void>(n->loadMore());
    EXPECT_TRUE(fast.done());
    EXPECT_EQ(n->state().messages->size(), 100u);
    EXPECT_TRUE(logs.contains("path=fast(preload)"));
    EXPECT_EQ(n->watchWindow(), 100);
    // The next read-ahead is in flight; a second call cannot wait for it.
    ASSERT_TRUE(n->isPreloading());
    // This call reads at offset 100 itself and gets the last 20 rows. That moves the offset to
    // 120, so the read-ahead begun at 100 finds it changed and drops its result; kept, it would
    // offer those 20 rows again. A page of 20 is short of 50, so hasMore turns false.
    auto fallback = test::PendingTask<void>(n->loadMore());
    EXPECT_TRUE(n->state().isLoadingMore);
    settle();
    ASSERT_TRUE(fallback.done());
    EXPECT_TRUE(logs.contains("PRELOAD: Offset changed during preload, discarding results"));
    EXPECT_TRUE(logs.contains("📜 FALLBACK: Fetching from DB at offset=100"));
    EXPECT_EQ(n->state().messages->size(), 120u);
    EXPECT_FALSE(n->state().isLoadingMore);
    EXPECT_FALSE(n->state().hasMore);
    EXPECT_EQ(seqAt(*n, 119), 1);
    EXPECT_EQ(n->watchWindow(), 150);
}

// A window read around a row deep in the history: its rows follow their changes, arrivals
// stay out of it, it grows older and newer by pages sought from its ends, never past its
// cap, and the page that reaches the newest row joins the live window again. A row near the
// newest is read with every row above it, as the live window.
TEST_F(PaginatedMessagesTest, AWindowReadAroundARowGrowsBothWaysAndJoinsTheNewestRows) {
    fill(1000);
    auto n = open();
    // 200 rows below the newest: the live window down to it and 50 past it.
    EXPECT_TRUE(test::runTask(n->loadAround(test::testId('m', 800)), &clock.clock));
    EXPECT_FALSE(n->state().hasNewer);
    EXPECT_EQ(seqAt(*n, 0), 1000);
    EXPECT_EQ(n->state().messages->back().sequenceNumber, 750);

    // Row 500 is too deep for that, so 50 rows on each side of it are read: 550 to 450, 101 rows
    // with the target in the middle. Both flags are true because history goes on at either end.
    EXPECT_TRUE(test::runTask(n->loadAround(test::testId('m', 500)), &clock.clock));
    settle();
    ASSERT_EQ(n->state().messages->size(), 101u);
    EXPECT_EQ(seqAt(*n, 0), 550);
    EXPECT_EQ(seqAt(*n, 100), 450);
    EXPECT_TRUE(n->state().hasNewer);
    EXPECT_TRUE(n->state().hasMore);

    setStatus(520, "failed");
    db().insert(row(1001));
    settle();
    // The window starts at 550, so message 520 stands at index 550 - 520 = 30.
    EXPECT_EQ((*n->state().messages)[30].status, QStringLiteral("failed")) << "a row of the window follows its change";
    EXPECT_EQ(seqAt(*n, 0), 550) << "an arrival is not surfaced in a window away from the newest rows";
    // A refresh that keeps the window reads the same stretch again.
    test::runTask(n->refreshPreservingLoadedWindow(), &clock.clock);
    settle();
    ASSERT_EQ(n->state().messages->size(), 101u);
    EXPECT_EQ(seqAt(*n, 0), 550);
    EXPECT_TRUE(n->state().hasNewer);

    test::runTask(n->loadMore(), &clock.clock);
    settle();
    ASSERT_EQ(n->state().messages->size(), 151u);
    EXPECT_EQ(seqAt(*n, 150), 400);

    test::runTask(n->loadNewer(), &clock.clock);
    EXPECT_EQ(seqAt(*n, 0), 600);
    // From 600 up to 1001 are 401 rows, nine pages of 50 with the last holding one row. The limit
    // of 20 rounds keeps the test from hanging if hasNewer never turns false.
    for (int i = 0; i < 20 && n->state().hasNewer; ++i) {
        test::runTask(n->loadNewer(), &clock.clock);
        ASSERT_LE(int(n->state().messages->size()), PaginatedMessagesNotifier::kMaxRows);
    }
    settle();
    EXPECT_FALSE(n->state().hasNewer);
    // Row 1001 was kept out when it arrived and comes in now with the last newer page.
    EXPECT_EQ(seqAt(*n, 0), 1001);
    EXPECT_EQ(int(n->state().messages->size()), PaginatedMessagesNotifier::kMaxRows) << "the oldest rows went";
    // Rows let go at the old end are still in the database, so there is more to load again.
    EXPECT_TRUE(n->state().hasMore);
    db().insert(row(1002));
    settle();
    EXPECT_EQ(seqAt(*n, 0), 1002) << "back at the newest rows, arrivals surface again";

    // A row already in the window leaves it as it is; one of no row of the chat reads nothing.
    const auto before = n->state().messages;
    EXPECT_TRUE(test::runTask(n->loadAround(test::testId('m', 990)), &clock.clock));
    // Compares the shared list itself: a target already in the window must not even produce an
    // equal copy.
    EXPECT_EQ(n->state().messages, before);
    EXPECT_FALSE(test::runTask(n->loadAround(test::testId('x', 1)), &clock.clock));
    EXPECT_EQ(n->state().messages, before);

}

// Scrolling far up keeps the window at its cap: each older page lets as many of the newest go.
TEST_F(PaginatedMessagesTest, OlderPagesPastTheCapLetTheNewestRowsGo) {
    fill(1000);
    auto n = open();
    // The first page and 14 more make 15 pages, 750 rows in total, which is past the cap.
    for (int i = 0; i < 14; ++i) {
        test::runTask(n->loadMore(), &clock.clock);
        settle();
        ASSERT_LE(int(n->state().messages->size()), PaginatedMessagesNotifier::kMaxRows);
    }
    // The oldest loaded row is 1000 - 750 + 1 = 251. A full window of kMaxRows rows starting there
    // ends at 250 + kMaxRows, which is the newest sequence checked below.
    EXPECT_EQ(seqAt(*n, int(n->state().messages->size()) - 1), 1000 - 15 * 50 + 1);
    EXPECT_TRUE(n->state().hasNewer);
    EXPECT_EQ(seqAt(*n, 0), 1000 - 15 * 50 + PaginatedMessagesNotifier::kMaxRows);
}

TEST_F(PaginatedMessagesTest, LoadUpToCountReplacesTheListWithTheNewestRows) {
    fill(80);
    auto n = open();
    // The chat has 80 rows where 120 are asked for, so the read comes back short: hasMore is
    // false, and the watched window is 80 rounded up to 100.
    test::runTask(n->loadUpToCount(120), &clock.clock);
    EXPECT_EQ(n->state().messages->size(), 80u);
    EXPECT_FALSE(n->state().hasMore);
    EXPECT_EQ(n->watchWindow(), 100);
}

TEST_F(PaginatedMessagesTest, ADeletedRowStaysUntilARefresh) {
    fill(60);
    auto n = open();
    // The row is removed by plain SQL, and the notification by hand makes the live query run
    // again.
    db().execute("DELETE FROM messages WHERE id = ?", {test::testId('m', 60)});
    db().notifyTablesChanged();
    settle();
    ASSERT_EQ(n->state().messages->size(), 50u);
    // The new snapshot covers 59 to 10. Row 60 missing from it is not taken as a deletion, and row
    // 10 lies below the loaded tail 11, so the list stays at 60 to 11.
    EXPECT_EQ(seqAt(*n, 0), 60) << "the merge never removes a row";
    test::runTask(n->refreshPreservingLoadedWindow(), &clock.clock);
    ASSERT_EQ(n->state().messages->size(), 50u);
    EXPECT_EQ(seqAt(*n, 0), 59);
    EXPECT_TRUE(n->state().hasMore);
    EXPECT_EQ(seqAt(*n, 49), 10) << "the row below the old tail came in with the re-read";
}

TEST_F(PaginatedMessagesTest, APreservingRefreshKeepsTheLoadedCountAndTellsWhetherMoreExist) {
    for (const auto& [rows, hasMore] : {std::pair{100, false}, std::pair{101, true}}) {
        // The second pass inserts the same ids from 1 again, so the first pass's rows have to go
        // before it.
        db().execute("DELETE FROM messages");
        fill(rows);
        // The notifier of the pass before still holds 100 rows; invalidating makes open() start
        // from a new first page.
        scope.invalidateAll(chat::paginatedMessagesProvider.definition());
        auto n = open();
        loadTo(*n, 100);
        test::runTask(n->refreshPreservingLoadedWindow(), &clock.clock);
        EXPECT_EQ(n->state().messages->size(), 100u) << rows;
        // 100 and 101 rows look alike from a window of 100. The refresh has to find out whether at
        // least one row lies beyond the count it keeps.
        EXPECT_EQ(n->state().hasMore, hasMore) << rows;
        EXPECT_EQ(n->offset(), 100) << rows;
        EXPECT_EQ(n->watchWindow(), 100) << rows;
        EXPECT_EQ(n->hasPreloadedBatch(), hasMore) << "the read-ahead runs only when more exist: " << rows;
    }
}

TEST_F(PaginatedMessagesTest, ARefreshShowsTheLoadedRowsUntilTheFirstPageArrives) {
    fill(200);
    auto n = open();
    loadTo(*n, 200);
    // Left pending so that the state between the call and the arrival of the page can be seen: 200
    // rows still shown and no loading flag. After it completes, the list is back to one page of
    // 50.
    auto refreshing = test::PendingTask<void>(n->refresh());
    EXPECT_FALSE(n->state().isLoading);
    EXPECT_EQ(n->state().messages->size(), 200u);
    settle();
    ASSERT_TRUE(refreshing.done());
    EXPECT_EQ(n->state().messages->size(), 50u);
    EXPECT_EQ(n->watchWindow(), 50);
}

TEST_F(PaginatedMessagesTest, TheListIsKeptFor300SecondsFromItsBuild) {
    fill(5);
    auto first = open();
    // This drops the one listener. The 250 s and 50 s that follow add up to the keep-alive, and
    // the list goes at its end, not 300 s after the listener left.
    list.reset();
    clock.clock.advance(250 * 1000);
    EXPECT_TRUE(scope.contains(chat::paginatedMessagesProvider(test::kChat1)));
    clock.clock.advance(50 * 1000);
    EXPECT_FALSE(scope.contains(chat::paginatedMessagesProvider(test::kChat1)));
    // The test's pointer still owns the object, so it can be asked; it has been disposed all the
    // same.
    EXPECT_FALSE(first->mounted());
    // A listener keeps it past the keep-alive.
    auto again = open();
    EXPECT_NE(again, first);
    clock.clock.advance(400 * 1000);
    EXPECT_TRUE(scope.contains(chat::paginatedMessagesProvider(test::kChat1)));
}

TEST_F(PaginatedMessagesTest, AnAccountSwitchRebuildsTheWindowAndAReInstallDoesNot) {
    fill(3);
    auto ofA = open();
    ASSERT_EQ(ofA->state().messages->size(), 3u);
    reinstall(test::kOwnerA);
    settle();
    // Same notifier, not just same rows: anything the user had loaded survives a re-install of the
    // account.
    EXPECT_EQ(list.value(), ofA);
    EXPECT_TRUE(ofA->mounted());

    switchTo(test::kOwnerB);
    EXPECT_FALSE(ofA->mounted()) << "the old account's window is disposed";
    auto ofB = list.value();
    EXPECT_NE(ofB, ofA);
    settle();
    EXPECT_TRUE(ofB->state().messages->empty());
    db().insert(row(7));
    settle();
    ASSERT_EQ(ofB->state().messages->size(), 1u) << "live on the new account's database";
    // The old notifier is kept alive by the test and still holds its three rows. Message 7,
    // written to the other database, does not reach it.
    EXPECT_EQ(ofA->state().messages->size(), 3u);
}

TEST_F(PaginatedMessagesTest, LateReadsOfADisposedListTouchNothing) {
    fill(120);
    // Each operation is left with its read in flight, then the list is thrown away.
    const std::function<void(PaginatedMessagesNotifier&)> operations[] = {
        [](PaginatedMessagesNotifier&) {},  // the first page
        [](PaginatedMessagesNotifier& n) { core::start(n.loadMore(), "test"); },
        [](PaginatedMessagesNotifier& n) { core::start(n.loadUpToCount(110), "test"); },
        [](PaginatedMessagesNotifier& n) { core::start(n.refreshPreservingLoadedWindow(), "test"); },
        [](PaginatedMessagesNotifier& n) { core::start(n.refreshDownloadStatus(), "test"); },
    };
    int i = 0;
    for (const auto& operation : operations) {
        list = scope.listen(chat::paginatedMessagesProvider(test::kChat1));
        // Held weakly, so the test itself does not keep the notifier alive. That makes the
        // expired() check below meaningful: a read in flight must not own the list.
        std::weak_ptr<PaginatedMessagesNotifier> weak = list.value();
        // The first operation skips this block, which leaves the first page itself in flight. For
        // the others the first page and its read-ahead are completed first.
        if (i++ > 0) {
            settle();
            // Uses up the read-ahead, so 100 of 120 rows are loaded and no batch is ready. A
            // loadMore() as the operation then has to go to the database, and its read is pending
            // when the list is dropped.
            core::start(weak.lock()->loadMore(), "test");  // the fast path: no read
            operation(*weak.lock());
        }
        // The subscription goes first: with a listener left, an invalidation rebuilds the list for
        // it instead of just throwing it away.
        list.reset();
        scope.invalidateAll(chat::paginatedMessagesProvider.definition());
        EXPECT_TRUE(weak.expired()) << "operation " << i;
        // The pending reads finish here, after the notifier is gone, and must end without touching
        // it.
        settle();
    }
}

TEST_F(PaginatedMessagesTest, WithoutASessionTheFirstPageFails) {
    signOut();
    auto n = open();
    EXPECT_FALSE(n->state().isLoading);
    // The missing session ends up as error text in the state, with loading finished, and is not
    // thrown at the listener.
    EXPECT_EQ(n->state().error, "NoChatSession: the chat database was accessed with no account installed");
    EXPECT_FALSE(n->watchWindow().has_value()) << "no live query after a failed first page";
}

TEST_F(PaginatedMessagesTest, TheListModelFollowsTheWindow) {
    chat::MessageListModel model;
    // Qt's tester listens to the model's signals and checks its consistency at every change; Fatal
    // turns a violation, such as rows changed without matching insert signals, into an abort. It
    // is attached while the model is empty, so the first fill is checked too.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    fill(60);
    auto n = open();
    model.setMessages(n->state().messages);
    EXPECT_EQ(model.rowCount(), 50);
    // The model is the context object, so the connection ends with it. The notifier is captured as
    // a plain pointer because it is also the sender: a shared pointer stored in its own connection
    // would keep it alive for good.
    QObject::connect(n.get(), &core::NotifierBase::stateChanged, &model,
                     [&model, n = n.get()] { model.setMessages(n->state().messages); });
    loadTo(*n, 60);  // an older page at the tail
    db().insert(row(61));  // a new row at the head
    settle();
    setStatus(30, "read");  // a change in place
    settle();
    ASSERT_EQ(model.rowCount(), 61);
    EXPECT_EQ(model.data(model.index(0), chat::MessageListModel::IdRole).toString(), test::testId('m', 61));
    // With 61 at the head, message 30 stands at index 61 - 30 = 31.
    EXPECT_EQ(model.data(model.index(31), chat::MessageListModel::StatusRole).toString(), "read");
    test::runTask(n->refresh(), &clock.clock);  // anything else resets
    EXPECT_EQ(model.rowCount(), 50);
    // Emptying the model is a change of its own for the tester, from 50 rows to none.
    model.setMessages(core::emptySharedList<chat::Message>());
    EXPECT_EQ(model.rowCount(), 0);
}

}  // namespace
