/*
 * Checks how opening a chat database file brings it to the current schema. A new file gets its
 * tables, default settings and indexes; an older one is upgraded step by step from its
 * user_version. Opening also converts integer date-times, stamps messages with their origin
 * device, both remembered by flags in the settings table, and makes indexes that are missing or
 * outdated. The file is opened by the first query, so a test prepares the file, the secure store
 * and the log capture before it, and then looks at tables, flags and log lines.
 */
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/db_flags.h"
#include "velm_chat/database/device_key_id.h"
#include "velm_chat/database/direct_chat_merge.h"
#include "velm_chat/database/chat_lookup_indexes.h"
#include "velm_chat/database/order_indexes.h"
#include "velm_chat/database/transfer_indexes.h"
#include "velm_chat/database/performance_indexes.h"
#include "velm_chat/database/schema_history.h"
#include "velm_chat/database/schema_steps.h"
#include "platform/secure_store.h"
#include "core/thread_poster.h"
#include "tests/support/later_turn.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <QFile>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace velm;
namespace sqlite = chat::sqlite;

namespace {

// What each upgrade step adds, as the test knows it: tables and table.column entries.
const std::map<int, QStringList> kAddedAt{
    {2, {"messages.reply_media_path", "messages.reply_message_type"}},
    {3, {"messages.voice_local_max_position_ms", "messages.voice_local_fully_played"}},
    {4, {"messages.is_starred"}},
    {5, {"chats.admin_ids"}},
    {6, {"sticker_packs", "stickers", "recent_stickers"}},
    {7, {"messages.is_announcement"}},
    {8, {"friendships"}},
    {9, {"group_invites"}},
    {10, {"deleted_message_tombstones"}},
    {11, {"message_retention"}},
    {12, {"message_retention.chat_scope_json"}},
    {13, {"messages.caption_encrypted", "messages.caption_iv"}},
    {14, {"messages.origin_device_id"}},
};

// Just these four tables get integer date-times in an old file; none of the tables that a later
// step creates is among them.
const QSet<QString> legacyIntegerTables{"messages", "chats", "users", "settings"};

// The schema of an older version: the version-14 tables minus what later steps add.
void writeOldFile(const QString& path, int version) {
    // Gathers what a file of this version cannot have yet. For version 11 that is chat_scope_json
    // from step 12, the two caption columns from step 13 and origin_device_id from step 14.
    QSet<QString> missing;
    for (const auto& [target, items] : kAddedAt) {
        if (target > version) {
            for (const auto& item : items) missing.insert(item);
        }
    }
    sqlite::Connection raw(path);
    for (const chat::TableSchema* t : chat::chatTableSchemas()) {
        if (missing.contains(t->name)) continue;
        // Columns are cut from a copy, because the declared schema must stay whole for the
        // database under test.
        chat::TableSchema old = *t;
        std::erase_if(old.columns, [&](const chat::ColumnDesc& c) {
            return missing.contains(t->name + "." + QString::fromUtf8(c.name));
        });
        // Older files kept date-times as integer seconds in INTEGER columns.
        if (legacyIntegerTables.contains(t->name)) {
            for (auto& c : old.columns) {
                if (c.type == chat::SqlType::DateTime) c.type = chat::SqlType::Integer;
            }
        }
        raw.exec(old.createTableSql());
    }
    raw.exec(QString("PRAGMA user_version = %1").arg(version));
}

// An unknown table gives an empty list and no error, which the upgrade test uses to see whether a
// table exists.
QStringList columnsOf(chat::ChatDatabase& db, const QString& table) {
    QStringList out;
    for (const auto& r : db.select("SELECT name FROM pragma_table_info(?)", {table})) out << r.at(0).toText();
    return out;
}

class SchemaHistoryTest : public ::testing::Test, public test::ChatDbFixture {
protected:
    // The store is installed by pointer, and the opening reads the device key from it. The
    // destructor's body runs before the members are destroyed, so the pointer is withdrawn while
    // the store still exists.
    SchemaHistoryTest() { platform::SecureStore::install(&store); }
    ~SchemaHistoryTest() override { platform::SecureStore::install(nullptr); }

    std::shared_ptr<chat::ChatDatabase> reopen() {
        // The old database lets go of the file before a new one is made for the same account. That
        // new one does not touch the file until its first query, which is where upgrades and
        // repairs run.
        db->close();
        db = std::make_shared<chat::ChatDatabase>(chat::AccountId(test::kOwnerA));
        return db;
    }
    std::set<QString> indexNames() {
        std::set<QString> out;
        // Indexes that SQLite makes itself for primary keys have names of another form and stay
        // out of the set.
        for (const auto& r : db->select("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'")) {
            out.insert(r.at(0).toText());
        }
        return out;
    }
    // An absent flag gives an empty string, so callers compare with the text 1 or with an empty
    // text.
    QString flag(const QString& name) {
        auto rows = db->select("SELECT value FROM settings WHERE key = ? AND category = 'internal'", {name});
        return rows.empty() ? QString() : rows.front().at(0).toText();
    }
    // A file of version 13 with the origin column already added: two own messages (one from
    // another device) and one of a peer.
    void writeFileAwaitingTheBackfill() {
        writeOldFile(dbPath(), 13);
        sqlite::Connection raw(dbPath());
        // Adding the column ahead of step 14 lets the third row carry another device's id before
        // the upgrade runs; the step itself then meets a column that is already there.
        raw.execute("ALTER TABLE messages ADD COLUMN origin_device_id TEXT");
        struct Row { int n; QString sender; std::optional<QString> origin; };
        for (const Row& r : {Row{1, test::kOwnerA, std::nullopt}, Row{2, test::kOwnerB, std::nullopt},
                             Row{3, test::kOwnerA, QString("other-device")}}) {
            raw.execute("INSERT INTO messages (id, conversation_id, sender_id, type, status, reactions, mentions, "
                        "link_previews, origin_device_id) VALUES (?, ?, ?, 'text', 'sent', '{}', '[]', '[]', ?)",
                        {test::testId('m', r.n), test::kChat1, r.sender,
                         r.origin ? sqlite::SqlValue(*r.origin) : sqlite::SqlValue()});
        }
    }
    // Ordered by id, so the list follows the message numbers. NULL is spelled out as null to keep
    // it apart from an empty text.
    QStringList origins(sqlite::Connection& connection) {
        QStringList out;
        for (const auto& r : connection.select("SELECT origin_device_id FROM messages ORDER BY id")) {
            out << (r.at(0).isNull() ? QString("null") : r.at(0).toText());
        }
        return out;
    }
    QStringList origins() { return origins(db->connection()); }
    void setDeviceKey(const QString& keyId) {
        // The entry's name ends in the account id, so a key belongs to one account. write is a
        // task, which is run to its end here before the next opening can ask for the key.
        test::runTask(store.write("device_key_id_" + test::kOwnerA, keyId));
    }

    test::LogCapture logs;
    platform::InMemorySecureStore store;
};

TEST_F(SchemaHistoryTest, ANewFileHasEveryTableTheDefaultsAndTheIndexes) {
    // The key is there before the first opening, so the stamping can finish and set its flag even
    // though a new file has no messages.
    setDeviceKey("device-key-1");
    // Any query opens the file; the result of this one does not matter.
    db->select("SELECT 1");
    QStringList tables;
    for (const chat::TableSchema* t : chat::chatTableSchemas()) tables << t->name;
    // Compared as a list, so the order of the declared tables counts too.
    EXPECT_EQ(tables, QStringList({"users", "chats", "messages", "settings", "user_public_keys", "status_retry_queue",
                                   "outgoing_ack_queue", "sticker_packs", "stickers", "recent_stickers", "friendships",
                                   "group_invites", "deleted_message_tombstones", "message_retention"}));
    for (const auto& t : tables) {
        EXPECT_EQ(db->select("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {t}).front().at(0),
                  qint64(1)) << t.toStdString();
    }
    // The flags are kept in the same table under the category internal and are left out here.
    // Ordering by rowid gives the defaults in the order they were inserted.
    auto defaults = db->selectRows<chat::Setting>("SELECT * FROM settings WHERE category != 'internal' ORDER BY rowid");
    struct Row { const char* key; const char* value; const char* type; const char* category; };
    const Row expected[] = {
        {"theme_mode", "system", "string", "appearance"},       {"read_receipts_enabled", "true", "bool", "privacy"},
        {"typing_indicators_enabled", "true", "bool", "privacy"}, {"notifications_enabled", "true", "bool", "notifications"},
        {"auto_download_photos", "true", "bool", "media"},      {"auto_download_videos", "false", "bool", "media"},
        {"media_compression_level", "medium", "string", "media"},
    };
    ASSERT_EQ(defaults.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        const auto& s = defaults[i];
        EXPECT_EQ(s.key, expected[i].key);
        EXPECT_EQ(s.value, expected[i].value);
        EXPECT_EQ(s.dataType, expected[i].type);
        EXPECT_EQ(s.category, expected[i].category);
        EXPECT_FALSE(s.requiresRestart);
        EXPECT_TRUE(s.isUserConfigurable);
        EXPECT_FALSE(s.createdAt.isUtc()) << "stored in the local form";
        EXPECT_FALSE(s.displayName || s.defaultValue || s.validOptions);
    }
    // Collects the declared names from the four index lists and the single direct peer index.
    // Comparing whole sets shows an index that is missing from the file as well as one too many.
    std::set<QString> all;
    for (const auto& i : chat::performanceIndexes()) all.insert(i.name);
    EXPECT_EQ(all.size(), 32u);
    for (const auto& i : chat::instantOrderIndexes()) all.insert(i.name);
    for (const auto& i : chat::transferIndexes()) all.insert(i.name);
    for (const auto& i : chat::chatLookupIndexes()) all.insert(i.name);
    all.insert(chat::kDirectPeerIndex);
    EXPECT_EQ(indexNames(), all);
    // Both flags are set on a new file although neither repair logs any work, as the log checks
    // below show. With the flags in place later openings have nothing to repeat.
    EXPECT_EQ(flag(chat::kLegacyIntDateTimeConvertedFlag), "1");
    EXPECT_EQ(flag(chat::kOriginDeviceIdBackfilledFlag), "1");
    EXPECT_EQ(db->select("PRAGMA user_version").front().at(0), qint64(14));
    EXPECT_TRUE(logs.contains("Performance indexes ready (32/32)"));
    EXPECT_FALSE(logs.contains("One-shot repair: converting integer timestamps"));
    EXPECT_FALSE(logs.contains("Backfilled messages.origin_device_id"));
    // The next opening finds everything in place and repeats nothing.
    logs.reset();
    reopen()->select("SELECT 1");
    EXPECT_FALSE(logs.contains("Performance indexes ready"));
    EXPECT_FALSE(logs.contains("Migration v"));
}

TEST_F(SchemaHistoryTest, OlderFilesUpgradeAndKeepTheirRows) {
    const qint64 june2021 = 1622548800;  // 2021-06-01T12:00:00Z
    // logged holds pieces of log lines that an upgrade from this version has to write, notLogged
    // pieces of steps that lie before it and must not run.
    struct Case { int version; QStringList logged; QStringList notLogged; };
    // From version 10, step 11 creates message_retention in its present shape, with
    // chat_scope_json in it, so step 12 meets a duplicate column, logs that and goes on. From
    // version 11 the table exists without the column, and step 12 really adds it. Version 1 passes
    // through the first of these two paths.
    const Case cases[] = {
        {1,
         {"Migration v1->v2: Added reply_media_path column", "Migration v2->v3: Added voice_local_fully_played",
          "Migration v4->v5: Added admin_ids", "Migration v5->v6: Created sticker_packs",
          "Migration v5->v6: Created recent_stickers", "Migration v7->v8: Created friendships",
          "Migration v8->v9: Created group_invites", "Migration v9->v10: created deleted_message_tombstones",
          "Migration v10->v11: created message_retention", "Migration v11->v12: chat_scope_json may already exist: ",
          "Migration v12->v13: added messages.caption_iv", "Migration v13->v14: added messages.origin_device_id"},
         {}},
        {5, {"Migration v5->v6: Created stickers", "Migration v13->v14: added messages.origin_device_id"},
         {"Migration v4->v5", "Migration v1->v2"}},
        {10,
         {"Migration v10->v11: created message_retention",
          "Migration v11->v12: chat_scope_json may already exist: SqliteException(1): duplicate column name: chat_scope_json"},
         {"Migration v9->v10"}},
        {11, {"Migration v11->v12: added message_retention.chat_scope_json"}, {"Migration v10->v11"}},
        {13, {"Migration v13->v14: added messages.origin_device_id"}, {"Migration v12->v13"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        db->close();
        // The side files go as well: a write-ahead log left by the last case would not belong to
        // the file written next.
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(dbPath() + suffix);
        writeOldFile(dbPath(), c.version);
        {
            // The block closes this connection before the database opens the same file.
            sqlite::Connection raw(dbPath());
            // created_at gets integer seconds as in older files, updated_at a text. The INTEGER
            // column keeps that text as it is, since it does not look like a number, so the
            // conversion has to change one value and leave the other alone.
            raw.execute("INSERT INTO messages (id, conversation_id, sender_id, type, status, reactions, mentions, "
                        "link_previews, content, created_at, updated_at) VALUES (?, ?, ?, 'text', 'sent', '{}', '[]', "
                        "'[]', 'old', ?, '2021-06-01T12:00:00.000Z')",
                        {test::testId('m', 1), test::kChat1, test::kOwnerA, june2021});
            raw.execute("INSERT INTO settings (key, value, data_type, category) VALUES ('theme_mode', 'dark', 'string', "
                        "'appearance')");
        }
        logs.reset();
        reopen();
        // This query opens the file, so the upgrade is over and its log lines are written before
        // they are looked for.
        EXPECT_EQ(db->select("PRAGMA user_version").front().at(0), qint64(14));
        for (const auto& line : c.logged) EXPECT_TRUE(logs.contains(line)) << line.toStdString();
        for (const auto& line : c.notLogged) EXPECT_FALSE(logs.contains(line)) << line.toStdString();
        // Goes through the whole table whatever the starting version, so items the old file
        // already had are checked to have survived along with those the steps added.
        for (const auto& [target, items] : kAddedAt) {
            for (const auto& item : items) {
                // An entry without a dot names a table, one with a dot a column of a table.
                QStringList parts = item.split('.');
                if (parts.size() == 1) {
                    EXPECT_FALSE(columnsOf(*db, parts[0]).isEmpty()) << item.toStdString();
                } else {
                    EXPECT_TRUE(columnsOf(*db, parts[0]).contains(parts[1])) << item.toStdString();
                }
            }
        }
        // The rows are kept; the integer date-time became text that reads as UTC.
        auto m = db->selectSingleOrNull<chat::Message>("SELECT * FROM messages");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->content, "old");
        // 1622548800 seconds is 12:00 UTC on 1 June 2021. The converted text carries no zone mark
        // and is read as UTC, while the text that was there before keeps its milliseconds and its
        // Z.
        EXPECT_EQ(db->select("SELECT created_at FROM messages").front().at(0), "2021-06-01T12:00:00");
        EXPECT_EQ(m->createdAt, core::DateTime::utc(2021, 6, 1, 12));
        EXPECT_EQ(db->select("SELECT updated_at FROM messages").front().at(0), "2021-06-01T12:00:00.000Z");
        EXPECT_EQ(db->select("SELECT value FROM settings WHERE key = 'theme_mode'").front().at(0), "dark");
        EXPECT_EQ(db->select("SELECT COUNT(*) FROM settings WHERE category != 'internal'").front().at(0), qint64(1))
            << "an upgrade inserts no defaults";
        EXPECT_TRUE(logs.contains("One-shot repair: converting integer timestamps to ISO-8601 text"));
        EXPECT_EQ(flag(chat::kLegacyIntDateTimeConvertedFlag), "1");
        // The 32 performance indexes and the order, transfer, chat lookup and direct peer ones
        // make 44 together.
        EXPECT_EQ(indexNames().size(), 44u);
        EXPECT_TRUE(logs.contains("Performance indexes ready (32/32)"));

        // The old row and new ones in the other stored forms page in instant order, by index.
        test::ScopedTimeZone zone("Europe/Berlin");
        // In UTC these are 12:30 and 11:00, on either side of the old row's 12:00, so a page with
        // the newest first has to give 2, 1, 3.
        const std::pair<int, const char*> later[] = {{2, "2021-06-01T14:30:00.000 +02:00"}, {3, "2021-06-01T11:00:00.000Z"}};
        for (const auto& [n, createdAt] : later) {
            auto row = message(n);
            row.sequenceNumber = qint64(0);
            db->sendMessage(row);
            // Set by raw SQL, so the column holds exactly this text, whatever form sendMessage
            // stored.
            db->execute("UPDATE messages SET created_at = ? WHERE id = ?", {createdAt, test::testId('m', n)});
        }
        QStringList paged;
        for (const auto& row : db->getMessagesForChat(test::kChat1, 10)) paged << row.id;
        EXPECT_EQ(paged, (QStringList{test::testId('m', 2), test::testId('m', 1), test::testId('m', 3)}));
        QString plan;
        // Explains the very SQL of the page read. The right order alone would not show that the
        // index was used, since a sort of the chat's rows gives it too.
        for (const auto& r : db->select("EXPLAIN QUERY PLAN " + chat::MessageQueries::pageSql(), {test::kChat1, 10, 0})) {
            plan += r.value("detail").toText();
        }
        EXPECT_TRUE(plan.contains("USING INDEX idx_messages_conversation_instant")) << plan.toStdString();
    }
}

TEST_F(SchemaHistoryTest, AColumnAlreadyThereIsLoggedAndAnyOtherFailureStopsTheUpgrade) {
    // Just enough of a schema to reach a failure: step 2 finds reply_media_path and adds the other
    // column, steps 3 and 4 add theirs to messages, and step 5 fails for lack of chats.
    sqlite::Connection raw(":memory:");
    raw.exec("CREATE TABLE messages (id TEXT, reply_media_path TEXT)");
    // chats is missing: its step fails, and the steps after it do not run.
    try {
        chat::upgradeChatSchema(raw, 1);
        ADD_FAILURE() << "no error";
    } catch (const sqlite::SqliteError& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("Chat database upgrade from v1 failed at v4->v5, the file stays at v1: SqliteException(1): no such table: chats"))
            << e.what();
    }
    EXPECT_TRUE(logs.contains("Migration v1->v2: reply_media_path column already exists"));
    // With the colon the line would go on with SQLite's message; for a column that already exists
    // this step logs the plain line.
    EXPECT_FALSE(logs.contains("Migration v1->v2: reply_media_path column already exists: "));
    EXPECT_TRUE(logs.contains("Migration v1->v2: Added reply_message_type column"));
    EXPECT_TRUE(logs.contains("Chat database upgrade from v1 failed at v4->v5, the file stays at v1: "));
    EXPECT_FALSE(logs.contains("Migration v6->v7"));
    // Steps log at INFO, an existing column included, since that is an expected outcome; the
    // upgrade that stops is an ERROR.
    for (const auto& e : logs.entries()) {
        if (e.text.startsWith("Migration v")) {
            EXPECT_EQ(e.level, "INFO") << e.text.toStdString();
        }
        if (e.text.startsWith("Chat database upgrade")) {
            EXPECT_EQ(e.level, "ERROR") << e.text.toStdString();
        }
    }
}

namespace {
// The upgrade on a disk that refuses writes: each statement meets SQLite's read-only error,
// as it would a full disk or an I/O error. The disk writes again once the upgrade returns.
class RefusingDiskSteps : public chat::SchemaSteps {
public:
    void upgrade(sqlite::Connection& connection, const chat::AccountId& account, int fromVersion) override {
        connection.exec("PRAGMA query_only = ON");
        // The guard also runs when the upgrade throws, so the connection takes writes again by the
        // time the error reaches the opening.
        const auto writable = qScopeGuard([&] { connection.exec("PRAGMA query_only = OFF"); });
        chat::SchemaSteps::upgrade(connection, account, fromVersion);
    }
};
}  // namespace

// A failed upgrade step keeps the file at its old version, so the next opening adds the
// missing column instead of taking the file as current.
TEST_F(SchemaHistoryTest, AnUpgradeStepThatFailsLeavesTheVersionForTheNextOpening) {
    writeOldFile(dbPath(), 13);
    {
        // The object lives in this block and is installed by pointer, so it is taken out again
        // before the block ends. Closing the database makes the later reopening start from the
        // file as the failure left it.
        RefusingDiskSteps refusing;
        chat::SchemaSteps::install(&refusing);
        EXPECT_THROW(db->select("SELECT 1"), sqlite::SqliteError);
        chat::SchemaSteps::install(nullptr);
        db->close();
    }
    EXPECT_TRUE(logs.contains("Chat database upgrade from v13 failed at v13->v14, the file stays at v13: "));
    {
        sqlite::Connection raw(dbPath());
        // Read through a raw connection, because a query through the database would open the file
        // and upgrade it first.
        EXPECT_EQ(raw.select("PRAGMA user_version").front().at(0), qint64(13));
    }
    reopen();
    EXPECT_TRUE(columnsOf(*db, "messages").contains("origin_device_id"));
    EXPECT_EQ(db->select("PRAGMA user_version").front().at(0), qint64(chat::kChatSchemaVersion));
}

TEST_F(SchemaHistoryTest, FlagsCountOnlyAsTheTextOne) {
    db->select("SELECT 1");
    struct Case { const char* stored; bool set; };
    const Case cases[] = {{"1", true}, {"true", false}, {"0", false}, {nullptr, false}};
    for (const auto& c : cases) {
        // Removing the row first makes the null case test an absent flag, and keeps the other
        // cases from meeting a row that already has the key.
        db->execute("DELETE FROM settings WHERE key = ?", {chat::kLegacyIntDateTimeConvertedFlag});
        if (c.stored) {
            db->execute("INSERT INTO settings (key, value, data_type, category) VALUES (?, ?, 'bool', 'internal')",
                        {chat::kLegacyIntDateTimeConvertedFlag, c.stored});
        }
        EXPECT_EQ(chat::readDbFlag(db->connection(), chat::kLegacyIntDateTimeConvertedFlag), c.set) << c.stored;
    }
    // A flag of "true" lets the conversion run again at the next opening.
    db->execute("UPDATE settings SET value = 'true' WHERE key = ?", {chat::kLegacyIntDateTimeConvertedFlag});
    logs.reset();
    reopen()->select("SELECT 1");
    EXPECT_TRUE(logs.contains("One-shot repair: converting integer timestamps to ISO-8601 text"));
    EXPECT_EQ(flag(chat::kLegacyIntDateTimeConvertedFlag), "1");
    // Without the settings table the read answers false with a warning.
    sqlite::Connection bare(":memory:");
    EXPECT_FALSE(chat::readDbFlag(bare, "x"));
    EXPECT_TRUE(logs.contains("Could not read db flag x: "));
    // Writing a flag without the table ends in a warning as well and throws nothing.
    chat::writeDbFlag(bare, "x");
    EXPECT_TRUE(logs.contains("Could not persist db flag x: "));
}

TEST_F(SchemaHistoryTest, ADroppedIndexMakesTheNextOpeningCreateThemAll) {
    db->select("SELECT 1");
    // One missing index is enough to make the check fail for the whole set. The next opening then
    // goes through the full list again, so the log says 32 of 32 and not 1.
    db->execute("DROP INDEX idx_messages_sender");
    logs.reset();
    reopen()->select("SELECT 1");
    EXPECT_TRUE(logs.contains("Performance indexes ready (32/32)"));
    EXPECT_EQ(indexNames().size(), 44u);
}

// A file whose pending-status index has the IN form of earlier builds gets the current form
// at its next opening, holding the same rows, and the outbox's reads of one status use it.
TEST_F(SchemaHistoryTest, AnIndexInAnOlderFormIsMadeAgainAndServesTheOutboxReads) {
    db->select("SELECT 1");
    // The older form keeps the index's name, so a check by name alone would take it as present;
    // just the stored SQL tells the two forms apart.
    db->execute("DROP INDEX idx_messages_pending_status");
    db->execute("CREATE INDEX idx_messages_pending_status ON messages(status) "
                "WHERE status IN ('pending', 'sending', 'failed')");
    // Of the seven rows, numbers 1, 2, 4 and 7 have a status that the partial index covers; 3, 5
    // and 6 lie outside it.
    const char* statuses[] = {"pending", "sending", "sent", "failed", "delivered", "read", "sending"};
    int n = 0;
    for (const char* status : statuses) {
        auto m = message(++n);
        m.status = QString(status);
        db->insert(m);
    }
    // sqlite_master keeps the text of the CREATE INDEX statement, which is where the form of an
    // index can be seen.
    const auto storedForm = [&] {
        return db->select("SELECT sql FROM sqlite_master WHERE name = 'idx_messages_pending_status'").front().at(0).toText();
    };
    const auto pendingIds = [&] {
        QStringList out;
        // INDEXED BY makes SQLite use this index or refuse the statement, so the ids come from
        // what the index holds. The WHERE clause repeats the index's condition because a partial
        // index can serve just a query that implies it.
        for (const auto& r : db->select("SELECT id FROM messages INDEXED BY idx_messages_pending_status "
                                        "WHERE status = 'pending' OR status = 'sending' OR status = 'failed' ORDER BY id")) {
            out << r.at(0).toText();
        }
        return out;
    };
    logs.reset();
    reopen()->select("SELECT 1");
    EXPECT_TRUE(logs.contains("Performance indexes ready (32/32)"));
    EXPECT_EQ(storedForm(), "CREATE INDEX idx_messages_pending_status ON messages(status) "
                            "WHERE status = 'pending' OR status = 'sending' OR status = 'failed'");
    EXPECT_EQ(pendingIds(), (QStringList{test::testId('m', 1), test::testId('m', 2), test::testId('m', 4),
                                         test::testId('m', 7)}));
    // A new row is indexed by the new form as well.
    auto late = message(8);
    late.status = QString("failed");
    db->insert(late);
    // The four rows from before and the failed row 8 make five.
    EXPECT_EQ(pendingIds().size(), 5);
    // The outbox's reads: the stuck and the failed ones, and each status alone.
    struct Read { QString sql; sqlite::SqlParams params; };
    // Each read tests one status with an equals sign, the same form as one term of the index's OR
    // condition. That is how SQLite can tell that the index covers all the rows the read wants.
    const Read reads[] = {
        {"SELECT * FROM messages WHERE status = 'sending' AND JULIANDAY(created_at) < JULIANDAY(?) "
         "AND JULIANDAY(created_at) > JULIANDAY(?) ORDER BY JULIANDAY(created_at) ASC",
         {QString("2030-01-01"), QString("2020-01-01")}},
        {"SELECT * FROM messages WHERE status = 'failed' AND type = 'text' "
         "AND JULIANDAY(created_at) > JULIANDAY(?) ORDER BY JULIANDAY(created_at) ASC",
         {QString("2020-01-01")}},
        {"SELECT id FROM messages WHERE status = 'pending'", {}},
    };
    for (const Read& read : reads) {
        QString plan;
        // EXPLAIN QUERY PLAN returns a row for each step of the plan instead of running the query;
        // the details are joined to be searched and to be printed on failure.
        for (const auto& row : db->select("EXPLAIN QUERY PLAN " + read.sql, read.params)) {
            plan += row.value("detail").toText() + "\n";
        }
        EXPECT_TRUE(plan.contains("USING INDEX idx_messages_pending_status"))
            << read.sql.toStdString() << "\n" << plan.toStdString();
    }
    // Once made again, later openings leave it.
    logs.reset();
    reopen()->select("SELECT 1");
    EXPECT_FALSE(logs.contains("Performance indexes ready"));
}

TEST_F(SchemaHistoryTest, IndexFailuresAreCountedNotThrown) {
    sqlite::Connection raw(":memory:");
    // All tables but users are created, so the indexes on users cannot be built: 27 of the 32
    // succeed and 5 do not.
    for (const chat::TableSchema* t : chat::chatTableSchemas()) {
        if (t->name != "users") raw.exec(t->createTableSql());
    }
    EXPECT_FALSE(chat::performanceIndexesArePresent(raw));
    // Goes on after an index that fails and throws nothing. Stopping at the first failure would
    // leave out indexes that could have been made.
    chat::createPerformanceIndexes(raw);
    EXPECT_TRUE(logs.contains("Failed to create index idx_users_username"));
    EXPECT_TRUE(logs.contains("Performance indexes ready (27/32)"));
    EXPECT_FALSE(chat::performanceIndexesArePresent(raw));
}

TEST_F(SchemaHistoryTest, TheOriginDeviceBackfillWaitsForAKeyAndStampsOnlyOwnEmptyRows) {
    writeFileAwaitingTheBackfill();
    // No key on this device yet (and an empty entry counts as none): every opening tries.
    for (const QString& stored : {QString(), QString("")}) {
        // A null string leaves the store without an entry, an empty one writes an entry with no
        // text in it.
        if (!stored.isNull()) setDeviceKey(stored);
        reopen()->select("SELECT 1");
        EXPECT_EQ(origins(), QStringList({"null", "null", "other-device"}));
        EXPECT_EQ(flag(chat::kOriginDeviceIdBackfilledFlag), "");
    }
    // A failing store is a warning and no key.
    store.setFailing(true);
    logs.reset();
    // The query still succeeds: a key that cannot be read puts off the stamping but does not keep
    // the database from opening.
    reopen()->select("SELECT 1");
    EXPECT_TRUE(logs.contains("Could not read device key id for " + test::kOwnerA + ": secure store unavailable"));
    store.setFailing(false);

    setDeviceKey("device-key-1");
    logs.reset();
    reopen()->select("SELECT 1");
    // Row 1 is the account's own and empty, so it gets the key. Row 2 is a peer's message and row
    // 3 already names another device, and overwriting either would record a false origin.
    EXPECT_EQ(origins(), QStringList({"device-key-1", "null", "other-device"}));
    EXPECT_EQ(flag(chat::kOriginDeviceIdBackfilledFlag), "1");
    EXPECT_TRUE(logs.contains("Backfilled messages.origin_device_id for " + test::kOwnerA));

    // An installed reader takes the place of the secure store.
    chat::DeviceKeyId::install([](QString) -> QCoro::Task<std::optional<QString>> { co_return QString("installed"); });
    EXPECT_EQ(test::runTask(chat::DeviceKeyId::read(test::kOwnerA)), "installed");
    // An empty function takes the reader out, and from here the secure store answers again.
    chat::DeviceKeyId::install({});
    // Reading leaves the entry in place.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(test::runTask(chat::DeviceKeyId::read(test::kOwnerA)), "device-key-1");
}

// The desktop keychain answers on a later turn of the event loop; whatever arrives on the
// turns between must find the database opened once, or closed for good.
TEST_F(SchemaHistoryTest, WhatArrivesWhileTheBackfillWaitsForTheKeychainSeesOneOpening) {
    struct Case {
        const char* name;
        bool closes;  // else queries
        QStringList origins;
    };
    // After a query that arrives during the wait, the stamping still has to finish. A sign-out
    // closes the database during the wait, so row 1 must stay unstamped.
    const Case cases[] = {
        {"a query", false, {"device-key-1", "null", "other-device"}},
        {"a sign-out", true, {"null", "null", "other-device"}},
    };
    test::LaterTurnSecureStore keychain;
    // Takes the place of the fixture's in-memory store, which lets the opening wait for its answer
    // while other posted work gets its turn.
    platform::SecureStore::install(&keychain);
    test::runTask(keychain.write("device_key_id_" + test::kOwnerA, "device-key-1"));
    for (const auto& c : cases) {
        db->close();
        QFile::remove(dbPath());
        writeFileAwaitingTheBackfill();
        db = std::make_shared<chat::ChatDatabase>(chat::AccountId(test::kOwnerA));
        logs.reset();
        bool arrived = false;
        // Posted before the select below, so it is already queued when that select starts the
        // opening and comes up while the key is awaited.
        core::ThreadPoster::current().post([&] {
            if (c.closes) {
                db->close();
            } else {
                db->select("SELECT COUNT(*) FROM messages");
            }
            arrived = true;
        });
        db->select("SELECT 1");
        // Runs what is left in the event loop, so the checks see the final state and not one in
        // between.
        test::drainEvents();
        ASSERT_TRUE(arrived) << c.name;
        // This line is logged once for an opening, so a single one means that the posted call did
        // not start a second opening beside the first.
        EXPECT_EQ(logs.texts().filter("Opening chat database file: ").size(), 1) << c.name;
        EXPECT_EQ(db->isOpened(), !c.closes) << c.name;
        EXPECT_FALSE(logs.contains("Could not backfill")) << c.name;
        // Looks at the file through its own connection, since the database is closed in the
        // sign-out case.
        sqlite::Connection raw(dbPath());
        EXPECT_EQ(origins(raw), c.origins) << c.name;
    }
}

TEST_F(SchemaHistoryTest, AFailingConversionFailsTheOpeningAndKeepsTheVersion) {
    writeOldFile(dbPath(), 13);
    {
        sqlite::Connection raw(dbPath());
        // The conversion of integer date-times needs this column of chats and fails without it.
        // Neither the new version nor the flag may be stored then: with them in place a later
        // opening would take the unconverted dates as done.
        raw.exec("ALTER TABLE chats DROP COLUMN mute_expires_at");
    }
    EXPECT_THROW(db->select("SELECT 1"), sqlite::SqliteError);
    sqlite::Connection raw(dbPath());
    EXPECT_EQ(raw.select("PRAGMA user_version").front().at(0), qint64(13));
    EXPECT_TRUE(raw.select("SELECT value FROM settings WHERE key = ?", {chat::kLegacyIntDateTimeConvertedFlag}).empty());
}

}  // namespace
