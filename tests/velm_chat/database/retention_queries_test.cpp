/*
 * Checks the stored retention rules, one for each chat and one global, and the live queries that
 * watch them. An upsert replaces the earlier rule of its scope with a new row, while a sweep just
 * stamps a row by its id. A live query reruns when the fixture's clock is flushed after a change
 * to the table, so the order is write, flush, then look at the value or the signals. Raw SQL is
 * used to make states that the upserts would not leave behind, such as two rules in one scope.
 */
#include "velm_chat/database/retention_queries.h"

#include "velm_chat/database/chat_database.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <gtest/gtest.h>

using namespace velm;
using core::DateTime;

namespace {

class RetentionQueriesTest : public ::testing::Test, public test::ChatDbFixture {};

TEST_F(RetentionQueriesTest, UpsertsKeepOneRowPerScope) {
    db->upsertChatRetentionRule(test::kChat1, "clear", 7, QString(R"({"media":true})"));
    db->upsertChatRetentionRule(test::kChat2, "off", 0);
    db->upsertGlobalRetentionRule("clear", 30, std::nullopt, std::nullopt);
    // Kept to show that the next upsert for this chat makes a new row: its id is greater, and the
    // sweep mark and the filter of the old row are gone.
    const qint64 firstId = db->getChatRetentionRule(test::kChat1)->id;
    db->markRetentionSwept(firstId);
    EXPECT_TRUE(db->getChatRetentionRule(test::kChat1)->lastSweptAt);

    db->upsertChatRetentionRule(test::kChat1, "delete", 14);
    db->upsertGlobalRetentionRule("clear", 60, QString("{}"), QString(R"({"kind":"groups"})"));
    auto rules = db->getAllRetentionRules();
    // Five upserts over three scopes leave three rows.
    EXPECT_EQ(rules.size(), 3u);
    auto chat1 = *db->getChatRetentionRule(test::kChat1);
    EXPECT_GT(chat1.id, firstId);
    EXPECT_EQ(chat1.action, "delete");
    EXPECT_FALSE(chat1.lastSweptAt);
    EXPECT_FALSE(chat1.filterJson) << "not given: NULL";
    EXPECT_FALSE(chat1.chatScopeJson);
    EXPECT_FALSE(chat1.updatedAt.isUtc()) << "now, in local time";
    auto off = *db->getChatRetentionRule(test::kChat2);
    EXPECT_EQ(off.cutoffDays, 0);
    auto global = *db->getGlobalRetentionRule();
    EXPECT_FALSE(global.chatId);
    EXPECT_EQ(global.cutoffDays, 60);
    EXPECT_EQ(global.chatScopeJson, R"({"kind":"groups"})");

    db->removeGlobalRetentionRule();
    EXPECT_FALSE(db->getGlobalRetentionRule());
    EXPECT_EQ(db->getAllRetentionRules().size(), 2u) << "chat rules stay";
    db->removeChatRetentionRule(test::kChat2);
    EXPECT_FALSE(db->getChatRetentionRule(test::kChat2));
    EXPECT_TRUE(db->getChatRetentionRule(test::kChat1));
}

TEST_F(RetentionQueriesTest, WatchedRulesFollowTheTableAndReportDuplicates) {
    auto global = db->watchGlobalRetentionRule();
    auto chat = db->watchChatRetentionRule(test::kChat1);
    EXPECT_FALSE(global->value());
    db->upsertGlobalRetentionRule("clear", 30, std::nullopt, std::nullopt);
    db->upsertChatRetentionRule(test::kChat1, "off", 0);
    // Until this flush the watched queries still hold the empty result of their first run.
    clock.clock.flush();
    ASSERT_TRUE(global->value());
    EXPECT_EQ(global->value()->cutoffDays, 30);
    // Another rule's sweep re-runs the chat rule's query; its value is unchanged.
    int signals_ = 0;
    QObject::connect(chat.get(), &chat::LiveQueryBase::changed, [&] { ++signals_; });
    db->markRetentionSwept(global->value()->id);
    EXPECT_TRUE(chat->rerunPending());
    clock.clock.flush();
    EXPECT_EQ(signals_, 0);
    // An unknown id changes nothing and tells nobody.
    db->markRetentionSwept(9999);
    EXPECT_FALSE(chat->rerunPending());
    // Two global rules make the single-row reads fail, naming the count.
    db->execute("INSERT INTO message_retention (scope, action, cutoff_days) VALUES ('global', 'clear', 1)");
    EXPECT_THROW(db->getGlobalRetentionRule(), std::runtime_error);
    QString error;
    QObject::connect(global.get(), &chat::LiveQueryBase::failed, [&](const QString& e) { error = e; });
    // Marks the table as changed, so the watching query runs again and meets the two rows.
    db->markTablesUpdated({"message_retention"});
    clock.clock.flush();
    EXPECT_TRUE(error.contains("found 2")) << error.toStdString();
}

TEST_F(RetentionQueriesTest, AWatchWhoseFirstRunFailsReportsAnErrorEvent) {
    // Two rules for one chat, so the single-row query fails in its very first run, before anyone
    // can connect to its signals.
    for (int i = 0; i < 2; ++i) {
        db->execute("INSERT INTO message_retention (scope, chat_id, action, cutoff_days) VALUES ('chat', ?, 'clear', 1)",
                    {test::kChat1});
    }
    std::shared_ptr<chat::LiveQuery<std::optional<chat::MessageRetentionRow>>> watched;
    ASSERT_NO_THROW(watched = db->watchChatRetentionRule(test::kChat1));
    EXPECT_FALSE(watched->value());
    // The failure is held here for a caller that has no connection yet; the failed signal follows
    // at the flush.
    ASSERT_TRUE(watched->lastError());
    QStringList errors;
    int changes = 0;
    QObject::connect(watched.get(), &chat::LiveQueryBase::failed, [&](const QString& e) { errors << e; });
    QObject::connect(watched.get(), &chat::LiveQueryBase::changed, [&] { ++changes; });
    // A change before the error was told is not lost: the query runs again after it.
    db->execute("DELETE FROM message_retention WHERE id = (SELECT MAX(id) FROM message_retention)");
    db->markTablesUpdated({"message_retention"});
    clock.clock.flush();
    // One flush brings both events: the first run's error is told once, then the rerun finds the
    // one row left, emits changed once and clears lastError.
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.first().contains("found 2")) << errors.first().toStdString();
    EXPECT_EQ(changes, 1);
    ASSERT_TRUE(watched->value());
    EXPECT_FALSE(watched->lastError());
}

TEST_F(RetentionQueriesTest, AFailedUpsertKeepsThePreviousRule) {
    db->upsertChatRetentionRule(test::kChat1, "clear", 7);
    const auto before = *db->getChatRetentionRule(test::kChat1);
    // A local time whose offset has seconds cannot be stored: the delete rolls back too.
    test::ScopedTimeZone zone("Africa/Monrovia");
    // In 1971 this zone was 44 minutes and 30 seconds behind UTC, an offset that hours and minutes
    // cannot express.
    clock.clock.setNowMicros(DateTime::utc(1971, 1, 1).microsecondsSinceEpoch());
    EXPECT_ANY_THROW(db->upsertChatRetentionRule(test::kChat1, "delete", 3));
    // Compares the whole row with its id, so a rule that was deleted and written anew would not
    // pass.
    EXPECT_EQ(*db->getChatRetentionRule(test::kChat1), before);
}

}  // namespace
