/*
 * Checks when live queries run again and when they tell their listeners. A typed write that
 * changes rows marks the queries on its table, the rerun waits until the clock is flushed, and the
 * signal follows only if the result differs. Raw SQL goes unnoticed until notifyTablesChanged() is
 * called. The shared pointer held by the caller is what keeps a query registered.
 */
#include "velm_chat/database/chat_database.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <gtest/gtest.h>

using namespace velm;
using chat::Message;

namespace {

class LiveQueryTest : public ::testing::Test, public test::ChatDbFixture {
protected:
    // A live count of chat 1's messages, counting its runs and its change signals.
    std::shared_ptr<chat::LiveQuery<qint64>> watchCount() {
        auto q = db->watch<qint64>({"messages"}, [this](chat::ChatDatabase& d) {
            ++runs;
            return d.select("SELECT COUNT(*) FROM messages WHERE conversation_id = ?", {test::kChat1}).front().at(0).toInteger();
        });
        QObject::connect(q.get(), &chat::LiveQueryBase::changed, [this] { ++signals_; });
        return q;
    }
    int runs = 0;
    int signals_ = 0;
};

TEST_F(LiveQueryTest, TypedWritesReRunOncePerTurnAndSignalOnlyChanges) {
    auto q = watchCount();
    EXPECT_EQ(q->value(), 0);
    EXPECT_EQ(runs, 1);
    struct Case { const char* what; std::function<void()> write; qint64 value; int runs; int signals_; };
    // The cases share one database, so the values carry over. The raw delete leaves a stale 2 in
    // place until the notice turns it into 1, and the transaction's two inserts then make 3. The
    // insert into the other chat reruns the count because watching is per table, but gives 2 again
    // and no signal. A rollback and an update whose filter matches no row cause no rerun at all.
    const Case cases[] = {
        {"two inserts in one turn", [&] { db->insert(message(1)); db->insert(message(2)); }, 2, 1, 1},
        {"a write to another chat", [&] { db->insert(message(3, test::kChat2)); }, 2, 1, 0},
        {"a raw write", [&] { db->execute("DELETE FROM messages WHERE id = ?", {test::testId('m', 1)}); }, 2, 0, 0},
        {"the notice after it", [&] { db->notifyTablesChanged(); }, 1, 1, 1},
        {"a transaction", [&] { db->transaction([&] { db->insert(message(4)); db->insert(message(5)); }); }, 3, 1, 1},
        {"a rolled back transaction", [&] {
             try {
                 db->transaction([&] { db->insert(message(6)); throw std::runtime_error("no"); });
             } catch (const std::runtime_error&) {
             }
         }, 3, 0, 0},
        {"an update that changes no row", [&] {
             chat::MessagesCompanion u;
             u.status = QStringLiteral("read");
             db->update(u, chat::Filter::raw("0"));
         }, 3, 0, 0},
    };
    for (const auto& c : cases) {
        runs = 0;
        signals_ = 0;
        c.write();
        EXPECT_EQ(runs, 0) << "nothing runs before the turn ends: " << c.what;
        clock.clock.flush();
        EXPECT_EQ(q->value(), c.value) << c.what;
        EXPECT_EQ(runs, c.runs) << c.what;
        EXPECT_EQ(signals_, c.signals_) << c.what;
    }
}

TEST_F(LiveQueryTest, TheNoticeWakesOnlyMessagesAndChatsWatchers) {
    db->select("SELECT 1");
    std::map<QString, int> runsOf;
    std::vector<std::shared_ptr<chat::LiveQuery<int>>> queries;
    for (const char* table : {"messages", "chats", "users", "settings"}) {
        // The table name is copied into the lambda, since the loop variable is gone when the query
        // runs again.
        queries.push_back(db->watch<int>({table}, [&runsOf, t = QString(table)](chat::ChatDatabase&) { return ++runsOf[t]; }));
    }
    db->notifyTablesChanged();
    clock.clock.flush();
    // The first run is counted too, so 2 means one rerun and 1 means none.
    EXPECT_EQ(runsOf["messages"], 2);
    EXPECT_EQ(runsOf["chats"], 2);
    EXPECT_EQ(runsOf["users"], 1);
    EXPECT_EQ(runsOf["settings"], 1);
    // A dropped query is no longer told.
    EXPECT_EQ(db->liveQueryCount(), 4);
    queries.clear();
    EXPECT_EQ(db->liveQueryCount(), 0);
}

TEST_F(LiveQueryTest, AWatchedPageFollowsTheTable) {
    auto page = db->watch<std::vector<Message>>({"messages"}, [](chat::ChatDatabase& d) {
        return d.selectRows<Message>("SELECT * FROM messages ORDER BY sequence_number DESC");
    });
    db->insert(message(1));
    db->insert(message(2));
    clock.clock.flush();
    ASSERT_EQ(page->value().size(), 2u);
    EXPECT_EQ(page->value().front().id, test::testId('m', 2));
    // A closed database leaves the last result in place.
    db->close();
    db->notifyTablesChanged();
    clock.clock.flush();
    EXPECT_EQ(page->value().size(), 2u);
}

}  // namespace
