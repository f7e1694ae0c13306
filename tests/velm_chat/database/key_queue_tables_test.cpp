/*
 * Checks table definitions by what SQLite does with them: column defaults, key and CHECK
 * constraints, the index behind the retry queue's due query, and the generated SQL text. Rows go
 * in through raw SQL that leaves columns out and come back as typed records, whose equality, hash,
 * JSON and text forms are then tested. The last test needs no database and works on schemas and
 * partial rows alone.
 */
#include "velm_chat/database/chat_database.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <gtest/gtest.h>

using namespace velm;

namespace {

class KeyQueueTablesTest : public ::testing::Test, public test::ChatDbFixture {};

TEST_F(KeyQueueTablesTest, TheRetryQueueComparesMillisecondsAsItsWriterBindsThem) {
    // The column reads back as text, and SQLite applies a text column's affinity to the bound
    // number too, so the queue compares digits as text. That agrees with numeric order only while
    // both sides have the same number of digits: as text, 999 sorts after 1740823200000.
    const qint64 base = 1740823200000;  // 13 digits
    for (int n = 0; n < 4; ++n) {
        db->execute("INSERT INTO status_retry_queue (id, message_id, target_status, target_timestamp, retry_count, "
                    "next_retry_at, source, metadata, created_at, updated_at) VALUES (?, ?, 'read', ?, 0, ?, 'test', "
                    "NULL, ?, ?)",
                    {test::testId('q', n), test::testId('m', n), base, base + n * 1000, base, base});
    }
    EXPECT_EQ(db->select("SELECT next_retry_at, typeof(next_retry_at) FROM status_retry_queue WHERE id = ?",
                         {test::testId('q', 1)}).front().at(0),
              QString::number(base + 1000));
    struct Case { qint64 bound; int due; };
    // The rows are due at base, base + 1000, base + 2000 and base + 3000. The bound is inclusive:
    // base + 1999 finds 2 rows, base + 2000 finds the third.
    const Case cases[] = {{base - 1, 0}, {base, 1}, {base + 1999, 2}, {base + 2000, 3}, {base + 9000, 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(db->select("SELECT COUNT(*) FROM status_retry_queue WHERE next_retry_at <= ?", {c.bound}).front().at(0),
                  qint64(c.due)) << c.bound;
    }
    // The index must serve this comparison as it is written, or each look at the queue would scan
    // the whole table.
    EXPECT_EQ(db->select("EXPLAIN QUERY PLAN SELECT * FROM status_retry_queue WHERE next_retry_at <= ?", {base})
                  .front().value("detail").toText().contains("idx_status_retry_queue_next_retry"),
              true);
}

TEST_F(KeyQueueTablesTest, DefaultsAndRowRecords) {
    db->execute("INSERT INTO user_public_keys (key_id, user_id, public_key, key_version) VALUES (?, ?, 'pk', 1)",
                {test::testId('k', 1), test::kOwnerA});
    // The insert gave four columns; what is checked below comes from the table's defaults or is
    // null.
    auto key = *db->selectSingleOrNull<chat::UserPublicKey>("SELECT * FROM user_public_keys");
    EXPECT_EQ(key.algorithm, "ECDH_P256");
    EXPECT_TRUE(key.isActive);
    EXPECT_EQ(key.keyType, "master");
    EXPECT_TRUE(key.createdAt.isUtc());
    EXPECT_FALSE(key.expiresAt);
    // A missing value is written to JSON as null, whereas toColumns() further down leaves its
    // column out.
    EXPECT_TRUE(key.toJson().contains(R"("expiresAt":null)"));
    EXPECT_TRUE(key.toString().startsWith("UserPublicKey(keyId: " + test::testId('k', 1) + ", userId: "));
    auto again = *db->selectSingleOrNull<chat::UserPublicKey>("SELECT * FROM user_public_keys");
    EXPECT_EQ(again, key);
    EXPECT_EQ(again.hash(), key.hash());
    again.isActive = false;
    EXPECT_NE(again, key);
    EXPECT_THROW(db->execute("UPDATE user_public_keys SET is_active = 2"), chat::sqlite::SqliteError);

    db->execute("INSERT INTO outgoing_ack_queue (message_ids, type, idempotency_key, payload, next_try_at) "
                "VALUES ('[]', 'delivered', 'k1', '{}', '2025-03-01T10:00:00.000Z')");
    auto ack = *db->selectSingleOrNull<chat::OutgoingAck>("SELECT * FROM outgoing_ack_queue");
    EXPECT_EQ(ack.id, "") << "the key defaults to empty text";
    EXPECT_EQ(ack.attempts, 0);
    EXPECT_EQ(ack.statusVersion, 0);
    EXPECT_FALSE(ack.deviceId);
    for (const auto& c : ack.toColumns()) EXPECT_NE(chat::columnName(chat::OutgoingAck::schema(), c.column), "device_id");
    // The id is left out as in the first insert, so both rows take the same default key and the
    // second is refused.
    EXPECT_THROW(db->execute("INSERT INTO outgoing_ack_queue (message_ids, type, idempotency_key, payload, next_try_at) "
                             "VALUES ('[]', 'read', 'k2', '{}', '2025-03-01T10:00:00.000Z')"),
                 chat::sqlite::SqliteError);

    struct Case { core::DateTime at; qint64 ms; };
    const Case cases[] = {{core::DateTime::utc(1970, 1, 1, 0, 0, 0, 1), 1},
                          {core::DateTime::utc(1970, 1, 1).addMilliseconds(-1), -1}};
    for (const auto& c : cases) {
        chat::OutgoingAck a = ack;
        a.createdAt = c.at;
        // The comma ends the number, so an expected 1 cannot be met by 10 or 1000.
        EXPECT_TRUE(a.toJson().contains(QString(R"("createdAt":%1,)").arg(c.ms).toUtf8())) << c.ms;
    }
}

TEST(TableDefinitions, KeysAndConstraintsAsDeclared) {
    struct Case { const chat::TableSchema& schema; const char* fragment; };
    // A fragment that ends in two closing brackets also shows that the key clause comes last,
    // because the second bracket closes the table definition.
    const Case cases[] = {
        {chat::MessageRetentionRow::schema(), R"("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "scope" TEXT NOT NULL)"},
        {chat::Sticker::schema(), R"("pack_id" TEXT NOT NULL REFERENCES sticker_packs (id) ON DELETE CASCADE)"},
        {chat::RecentSticker::schema(), R"(PRIMARY KEY ("sticker_id")))"},
        {chat::Friendship::schema(), R"(PRIMARY KEY ("user_a", "user_b")))"},
        {chat::GroupInvite::schema(), R"("invited_at" TEXT NOT NULL DEFAULT (CURRENT_TIMESTAMP), PRIMARY KEY ("conversation_id", "invitee_user_id")))"},
        {chat::UserPublicKey::schema(), R"("is_active" INTEGER NOT NULL DEFAULT 1 CHECK ("is_active" IN (0, 1)))"},
        {chat::OutgoingAck::schema(), R"(CREATE TABLE IF NOT EXISTS "outgoing_ack_queue" ("id" TEXT NOT NULL DEFAULT '', )"},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.schema.createTableSql().contains(c.fragment)) << c.schema.createTableSql().toStdString();
    // SQLite allows AUTOINCREMENT only in the column's own definition and refuses a second primary
    // key in a table.
    EXPECT_FALSE(chat::MessageRetentionRow::schema().createTableSql().contains("PRIMARY KEY (\"id\")"));
    // The rule's partial row has no rowid, and its id is never required.
    auto rule = chat::MessageRetentionCompanion::insert("global", "clear", 30);
    EXPECT_TRUE(chat::MessageRetentionTable().validateIntegrity(rule, true).empty());
    EXPECT_TRUE(rule.toString().startsWith("MessageRetentionCompanion(id: Value.absent(), scope: Value(global), "));
    EXPECT_TRUE(rule.toString().endsWith("updatedAt: Value.absent())"));
    chat::MessageRetentionCompanion noScope;
    // The 3 problems match the three values that insert() asks for above.
    EXPECT_EQ(chat::MessageRetentionTable().validateIntegrity(noScope, true).size(), 3u);
}

}  // namespace
