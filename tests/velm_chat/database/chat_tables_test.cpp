/*
 * Checks the chats, users and settings tables from their SQL text to the rows read back.
 * Companions carry the values to write; validateIntegrity judges them in C++ first, and only what
 * passes reaches SQLite, which then applies its column defaults and unique constraints. The two
 * stages fail differently: InvalidDataException for the first, SqliteError for the second. The
 * last test covers the rows themselves, which compare, hash and print by value.
 */
#include "velm_chat/database/chat_database.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <gtest/gtest.h>

using namespace velm;
using chat::Value;

namespace {

// Reported when an insert leaves out a column that has to be given, whereas the next message is
// for a column explicitly set to null.
const QString kRequired = "This value was required, but isn't present";
const QString kNotNull = "This column is not nullable and doesn't have a default value. Null fields thus can't be inserted.";

class ChatTablesTest : public ::testing::Test, public test::ChatDbFixture {};

TEST(ChatTablesSchema, DeclareTheirColumnsOnce) {
    // The parts are pieces of the CREATE TABLE text and not the whole of it, so a column outside
    // them is covered only by the count.
    struct Case { const chat::TableSchema& schema; size_t columns; std::vector<const char*> parts; };
    const Case cases[] = {
        {chat::Chat::schema(), 28,
         {R"(CREATE TABLE IF NOT EXISTS "chats" ("id" TEXT NOT NULL, "type" TEXT NOT NULL, "name" TEXT NULL, )",
          R"("is_pinned" INTEGER NOT NULL DEFAULT 0 CHECK ("is_pinned" IN (0, 1)))",
          R"("max_participants" INTEGER NOT NULL DEFAULT 256, "admin_ids" TEXT NOT NULL, "permissions" TEXT NOT NULL, PRIMARY KEY ("id"));)"}},
        {chat::User::schema(), 20,
         {R"("username" TEXT NOT NULL UNIQUE, "display_name" TEXT NOT NULL, )", R"("email" TEXT NULL UNIQUE, )",
          R"("is_current_user" INTEGER NOT NULL DEFAULT 0 CHECK ("is_current_user" IN (0, 1)))"}},
        {chat::Setting::schema(), 14,
         {R"(CREATE TABLE IF NOT EXISTS "settings" ("key" TEXT NOT NULL, "value" TEXT NOT NULL, )",
          R"("is_user_configurable" INTEGER NOT NULL DEFAULT 1 CHECK ("is_user_configurable" IN (0, 1)))",
          R"(PRIMARY KEY ("key"));)"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.schema.columns.size(), c.columns) << c.schema.name.toStdString();
        // Each piece must match exactly, spacing and quoting included, so a reworded constraint
        // fails here even if SQLite would treat it alike.
        for (const char* part : c.parts) EXPECT_TRUE(c.schema.createTableSql().contains(part)) << part;
    }
}

TEST_F(ChatTablesTest, InsertsWithOnlyTheRequiredValuesTakeTheDefaults) {
    // Only the id, the type and the four JSON texts are given. The values checked below come from
    // column defaults, or are empty because the column allows null.
    db->insert(chat::ChatsCompanion::insert(test::kChat1, "direct", "[]", "{}", "[]", "{}"));
    auto chat = *db->getChatById(test::kChat1);
    // The flags are joined into one condition, so a single wrong default is enough to fail the
    // line.
    EXPECT_EQ(chat.unreadCount, 0);
    EXPECT_FALSE(chat.isPinned || chat.isArchived || chat.isMuted || chat.isPublic);
    EXPECT_TRUE(chat.typingIndicatorsEnabled && chat.readReceiptsEnabled);
    EXPECT_EQ(chat.maxParticipants, 256);
    EXPECT_FALSE(chat.name || chat.lastMessageAt || chat.participantId);
    // The creation times were filled in by the database, whose text carries no offset, and such
    // text reads as UTC.
    EXPECT_TRUE(chat.createdAt.isUtc() && chat.updatedAt.isUtc());

    db->insert(user(1, "alice"));
    auto u = *db->getUserById(test::testId('u', 1));
    EXPECT_FALSE(u.isCurrentUser || u.isOnline || u.isContact || u.isBlocked || u.isArchived);
    EXPECT_TRUE(u.readReceiptsEnabled && u.typingIndicatorsEnabled);
    EXPECT_FALSE(u.email || u.nickname || u.lastSeen);

    db->insert(chat::SettingsCompanion::insert("theme", "dark", "string", "appearance"));
    auto s = db->selectRows<chat::Setting>("SELECT * FROM settings").front();
    EXPECT_FALSE(s.requiresRestart);
    // Unlike the other flag of a setting, this one defaults to true, as its DEFAULT 1 in the
    // schema says.
    EXPECT_TRUE(s.isUserConfigurable);
    EXPECT_TRUE(s.createdAt.isUtc());
    EXPECT_TRUE(s.toString().startsWith("Setting(key: theme, value: dark, "));
}

// Lengths are tried on both sides of a limit: a name of 100 characters passes and one of 101
// fails. The failures name the field as the C++ member is spelled, such as lastMessageText, and
// not as the SQL column.
TEST_F(ChatTablesTest, WriteChecksRefuseBeforeAnySql) {
    // The check is kept as a function, so it runs in the loop below, where a failure is labelled
    // with the case's name.
    struct Case { const char* what; std::function<std::vector<chat::ValidationFailure>()> check; std::vector<chat::ValidationFailure> expected; };
    // Starts from a valid chat, applies one change and validates it as an insert. The rows that
    // expect no failure also show that the starting values are accepted, so a reported failure can
    // only stem from the change.
    auto chatWith = [](auto change) {
        auto c = chat::ChatsCompanion::insert(test::kChat1, "group", "[]", "{}", "[]", "{}");
        change(c);
        return chat::ChatsTable().validateIntegrity(c, true);
    };
    auto userWith = [](auto change) {
        auto u = chat::UsersCompanion::insert(test::testId('u', 1), "alice", "Alice", "system");
        change(u);
        return chat::UsersTable().validateIntegrity(u, true);
    };
    const Case cases[] = {
        {"chat name 100", [&] { return chatWith([](auto& c) { c.name = QString(100, 'n'); }); }, {}},
        {"chat name 101", [&] { return chatWith([](auto& c) { c.name = QString(101, 'n'); }); },
         {{"name", "Must at most be 100 characters long."}}},
        {"preview 200", [&] { return chatWith([](auto& c) { c.lastMessageText = QString(200, 't'); }); }, {}},
        {"preview 201", [&] { return chatWith([](auto& c) { c.lastMessageText = QString(201, 't'); }); },
         {{"lastMessageText", "Must at most be 200 characters long."}}},
        {"description 501", [&] { return chatWith([](auto& c) { c.description = QString(501, 'd'); }); },
         {{"description", "Must at most be 500 characters long."}}},
        {"no participant ids", [&] { return chatWith([](auto& c) { c.participantIds = {}; }); },
         {{"participantIds", kRequired}}},
        {"participant ids null on update", [] {
             // Validated without the insert flag. The id and type are absent here and not
             // reported, since an update may leave columns alone; setting one to null is still
             // refused.
             chat::ChatsCompanion c;
             c.participantIds = Value<QString>::null();
             return chat::ChatsTable().validateIntegrity(c);
         }, {{"participantIds", kNotNull}}},
        {"username 2", [&] { return userWith([](auto& u) { u.username = QStringLiteral("ab"); }); },
         {{"username", "Must at least be 3 characters long."}}},
        {"username 31", [&] { return userWith([](auto& u) { u.username = QString(31, 'u'); }); },
         {{"username", "Must at most be 30 characters long."}}},
        {"empty display name", [&] { return userWith([](auto& u) { u.displayName = QString(); }); },
         {{"displayName", "Must at least be 1 characters long."}}},
        {"display name 51", [&] { return userWith([](auto& u) { u.displayName = QString(51, 'd'); }); },
         {{"displayName", "Must at most be 50 characters long."}}},
        {"nickname 50", [&] { return userWith([](auto& u) { u.nickname = QString(50, 'k'); }); }, {}},
        {"no theme", [&] { return userWith([](auto& u) { u.preferredTheme = {}; }); }, {{"preferredTheme", kRequired}}},
        {"settings key 101", [] {
             return chat::SettingsTable().validateIntegrity(
                 chat::SettingsCompanion::insert(QString(101, 'k'), "v", "string", "c"), true);
         }, {{"key", "Must at most be 100 characters long."}}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.check(), c.expected) << c.what;
    // An id of the wrong length is refused as well, this time through insert, which turns the
    // failures into an exception.
    EXPECT_THROW(db->insert(chat::ChatsCompanion::insert("short", "direct", "[]", "{}", "[]", "{}")), chat::InvalidDataException);
    // The database opens at its first statement, so its still being closed proves that no SQL was
    // run for the refused insert.
    EXPECT_FALSE(db->isOpened());
}

TEST_F(ChatTablesTest, UsernamesAndEmailsAreUnique) {
    db->insert(user(1, "alice"));
    db->insert(user(2, "bob"));  // both e-mails NULL
    // The name passes the length checks and is turned down by the UNIQUE constraint, hence the
    // SQLite error type.
    EXPECT_THROW(db->insert(user(3, "alice")), chat::sqlite::SqliteError);
    auto withMail = [&](int n, const char* name) {
        auto u = user(n, name);
        u.email = QStringLiteral("same@example.org");
        return u;
    };
    db->insert(withMail(4, "carol"));
    // Two users without an e-mail were accepted above because SQLite treats NULLs as distinct in a
    // unique column; two equal addresses collide.
    EXPECT_THROW(db->insert(withMail(5, "dave")), chat::sqlite::SqliteError);
    // The upsert resolves only a conflict on the id.
    auto renamed = user(2, "alice");
    // User 2 exists, so the id conflict alone would become an update, but the new name belongs to
    // user 1 and that second conflict remains an error.
    EXPECT_THROW(db->upsertUser(renamed), chat::sqlite::SqliteError);
    auto again = user(2, "bobby");
    db->upsertUser(again);
    // The name is free this time, so the existing row was updated under its id.
    EXPECT_EQ(db->getUserById(test::testId('u', 2))->username, "bobby");
}

TEST_F(ChatTablesTest, RowsReadAlikeAreEqualAndHashAlike) {
    test::ScopedTimeZone zone("Europe/Berlin");
    db->insert(direct(test::kChat1, test::kOwnerB));
    // Written as raw SQL to store a form with an offset: 14:07:09.120 at +01:00 is 13:07:09.120 in
    // UTC, which Berlin shows as local time in March.
    db->execute("UPDATE chats SET updated_at = '2024-03-05T14:07:09.120 +01:00'");
    auto a = *db->getChatById(test::kChat1);
    auto b = *db->getChatById(test::kChat1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_FALSE(a.updatedAt.isUtc());
    EXPECT_EQ(a.updatedAt, core::DateTime::utc(2024, 3, 5, 13, 7, 9, 120).toLocal());
    // One microsecond is enough to make the rows differ, so equality does not round to the
    // milliseconds.
    b.updatedAt = b.updatedAt.addMicroseconds(1);
    EXPECT_NE(a, b);
    // Fields come in column order, and a chat without a name is written as null and not left out.
    EXPECT_TRUE(a.toJson().startsWith(R"({"id":")" + test::kChat1.toUtf8() + R"(","type":"direct","name":null,)"));
}

}  // namespace
