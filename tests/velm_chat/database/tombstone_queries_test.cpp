/*
 * Covers the record of deleted messages in a real database: writing it, looking it up by message
 * or by chat, and pruning it by age. A message has one tombstone, so a second deletion moves it to
 * the newer chat and time. Pruning removes what lies strictly before the cut-off.
 */
#include "velm_chat/database/tombstone_queries.h"

#include "velm_chat/database/chat_database.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <gtest/gtest.h>

using namespace velm;
using core::DateTime;

namespace {

class TombstoneQueriesTest : public ::testing::Test, public test::ChatDbFixture {};

TEST_F(TombstoneQueriesTest, TombstonesKeepTheLatestDeletionAndPruneByInstant) {
    test::ScopedTimeZone zone("Europe/Berlin");
    db->recordDeletedMessageTombstone(test::testId('m', 1), test::kChat1);
    // Without this step both deletions would carry the same time, and the deletedAt check could
    // not tell which one was kept.
    clock.clock.advance(5000);
    db->recordDeletedMessageTombstone(test::testId('m', 1), test::kChat2);
    auto rows = db->selectRows<chat::DeletedMessageTombstone>("SELECT * FROM deleted_message_tombstones");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().conversationId, test::kChat2);
    EXPECT_EQ(rows.front().deletedAt, DateTime::now());
    EXPECT_TRUE(db->isMessageTombstoned(test::testId('m', 1)));
    EXPECT_FALSE(db->isMessageTombstoned(test::testId('m', 2)));
    EXPECT_EQ(db->tombstonedMessageIdsForChat(test::kChat2), QSet<QString>{test::testId('m', 1)});
    EXPECT_TRUE(db->tombstonedMessageIdsForChat(test::kChat1).isEmpty());

    // A tombstone stored with an offset, pruned with cut-offs given in UTC.
    const DateTime at = DateTime::utc(2025, 1, 1, 8, 0, 0, 250);
    // 10:00:00.250 at +02:00 is 08:00:00.250 UTC, exactly `at`. Compared as text, "10:00" sorts
    // after the cut-off's "08:00" and the row would never be pruned.
    db->execute("INSERT INTO deleted_message_tombstones VALUES (?, ?, '2025-01-01T10:00:00.250 +02:00')",
                {test::testId('m', 3), test::kChat1});
    struct Case { const char* what; DateTime cutoff; qint64 removed; };
    const Case cases[] = {
        {"the same instant keeps it", at, 0},
        {"a millisecond later removes it", at.addMilliseconds(1), 1},
        {"nothing left before that", at.addMilliseconds(1), 0},
    };
    // The cases share one row and depend on their order: the third finds nothing because the
    // second removed it.
    for (const auto& c : cases) EXPECT_EQ(db->pruneDeletedMessageTombstones(c.cutoff), c.removed) << c.what;
    EXPECT_TRUE(db->isMessageTombstoned(test::testId('m', 1)));
}

}  // namespace
