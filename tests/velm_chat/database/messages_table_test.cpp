/*
 * Checks how rows of the messages table are declared, validated, written and read back. Partial
 * rows, held as companions, pass a validation that runs before the database file is even opened,
 * and then go into insert, update or upsert. Rows come back by two paths, through a generic result
 * row or straight from the statement, and both have to give the same Message or the same refusal.
 * The fixture supplies the database, fixed ids and a ready companion for a numbered message; a
 * test inserts what it later reads. The schema declaration and the equality of companions are
 * checked without the fixture.
 */
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/tables/messages_table.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <gtest/gtest.h>

using namespace velm;
using chat::Message;
using chat::MessagesCompanion;
using chat::ValidationFailure;
using chat::Value;

namespace {

// Texts the validator answers with: the first for a column that an insert has to supply but leaves
// absent, the second for a null put into a NOT NULL column. They are compared literally, so a new
// wording has to be entered here as well.
const QString kRequired = "This value was required, but isn't present";
const QString kNotNull = "This column is not nullable and doesn't have a default value. Null fields thus can't be inserted.";

class MessagesTableTest : public ::testing::Test, public test::ChatDbFixture {
protected:
    Message read(int n) {
        // Dereferences the optional unchecked, so message n must have been inserted before.
        return *db->selectSingleOrNull<Message>("SELECT * FROM messages WHERE id = ?", {test::testId('m', n)});
    }
    chat::sqlite::SqlValue column(int n, const QString& name) {
        // The column name is spliced into the SQL because a bound parameter can take the place of
        // a value but not of a name. What comes back is the raw stored value, without the
        // conversion a Message field goes through, and front() needs a matching row.
        return db->select("SELECT " + name + " FROM messages WHERE id = ?", {test::testId('m', n)}).front().at(0);
    }
};

TEST(MessagesSchema, DeclaresEveryColumnOnce) {
    const auto& s = Message::schema();
    // These counts change with any column added or removed. The 8 required columns are the 8
    // arguments that MessagesCompanion::insert takes further down; the other NOT NULL columns have
    // defaults, so an insert may leave them out.
    ASSERT_EQ(s.columns.size(), 68u);
    int notNull = 0, required = 0;
    for (const auto& c : s.columns) {
        // A bool adds 1 when true, so one pass over the columns gives both totals.
        notNull += !c.nullable;
        required += c.requiredOnInsert();
    }
    EXPECT_EQ(notNull, 23);
    EXPECT_EQ(required, 8);
    const QString ddl = s.createTableSql();
    // Both ends of the statement are compared exactly, which pins the order of the outermost
    // columns and the primary key. The loop then looks for samples of the column kinds wherever
    // they are: boolean with its CHECK, defaulted text, real and integer, and nullable ones.
    EXPECT_TRUE(ddl.startsWith(R"(CREATE TABLE IF NOT EXISTS "messages" ("id" TEXT NOT NULL, "conversation_id" TEXT NOT NULL, )"));
    EXPECT_TRUE(ddl.endsWith(R"("voice_local_fully_played" INTEGER NOT NULL DEFAULT 0 CHECK ("voice_local_fully_played" IN (0, 1)), "origin_device_id" TEXT NULL, PRIMARY KEY ("id"));)"));
    for (const char* part : {R"("is_edited" INTEGER NOT NULL DEFAULT 0 CHECK ("is_edited" IN (0, 1)))",
                             R"("created_at" TEXT NOT NULL DEFAULT (CURRENT_TIMESTAMP))",
                             R"("encryption_status" TEXT NOT NULL DEFAULT 'none')",
                             R"("upload_progress" REAL NOT NULL DEFAULT 0.0)", R"("download_progress" REAL NULL)",
                             R"("media_size" INTEGER NULL)", R"("forward_count" INTEGER NOT NULL DEFAULT 0)"}) {
        EXPECT_TRUE(ddl.contains(part)) << part;
    }
    chat::MessagesTable table;
    EXPECT_EQ(table.actualTableName(), "messages");
    EXPECT_EQ(table.createAlias("excluded").aliasedName(), "excluded");
    // The alias takes part in equality, so the same table under another name counts as a different
    // one.
    EXPECT_FALSE(table == table.createAlias("excluded"));
}

TEST_F(MessagesTableTest, ValidationRefusesBadWritesBeforeAnySql) {
    // change edits a companion that passes as it is, so an expected failure comes from that edit
    // alone. inserting picks the rules: an insert also demands the required columns, an update
    // looks just at what is present.
    struct Case {
        const char* what;
        std::function<void(MessagesCompanion&)> change;
        bool inserting;
        std::vector<ValidationFailure> expected;
    };
    const QString emoji = QString::fromUtf8("😀");  // two UTF-16 units
    // Assigning {} makes a field absent, while Value::null() makes it present and null, and the
    // two are refused with different texts. Lengths count UTF-16 units: 99 letters and one emoji
    // are 101 units, over the limit of 100, although they show as 100 characters. Failures have a
    // fixed order: status is reported before linkPreviews although the case clears them the other
    // way round.
    const Case cases[] = {
        {"complete", [](auto&) {}, true, {}},
        {"id of 35", [](auto& m) { m.id = QString(35, 'a'); }, true, {{"id", "Must at least be 36 characters long."}}},
        {"id of 37", [](auto& m) { m.id = QString(37, 'a'); }, true, {{"id", "Must at most be 36 characters long."}}},
        {"sender of 37 on update", [](auto& m) { m.senderId = QString(37, 'a'); }, false,
         {{"senderId", "Must at most be 36 characters long."}}},
        {"preview of 100", [](auto& m) { m.replyPreview = QString(100, 'x'); }, true, {}},
        {"preview of 101", [](auto& m) { m.replyPreview = QString(101, 'x'); }, true,
         {{"replyPreview", "Must at most be 100 characters long."}}},
        {"preview of 99 units and an emoji", [&](auto& m) { m.replyPreview = QString(99, 'x') + emoji; }, true,
         {{"replyPreview", "Must at most be 100 characters long."}}},
        {"preview null", [](auto& m) { m.replyPreview = Value<QString>::null(); }, true, {}},
        {"no mentions", [](auto& m) { m.mentions = {}; }, true, {{"mentions", kRequired}}},
        {"no link previews nor status", [](auto& m) { m.linkPreviews = {}; m.status = {}; }, true,
         {{"status", kRequired}, {"linkPreviews", kRequired}}},
        {"status null on update", [](auto& m) { m.status = Value<QString>::null(); }, false, {{"status", kNotNull}}},
        {"defaulted column set to null", [](auto& m) { m.isStarred = Value<bool>::null(); }, false,
         {{"isStarred", kNotNull}}},
    };
    for (const auto& c : cases) {
        // A new database for each case that nothing has opened yet; otherwise isOpened() at the
        // end could not show that the refusal came before the file was touched.
        auto fresh = std::make_shared<chat::ChatDatabase>(chat::AccountId(test::kOwnerA));
        auto m = message(1);
        c.change(m);
        EXPECT_EQ(chat::MessagesTable().validateIntegrity(m, c.inserting), c.expected) << c.what;
        // A valid case ends here, since writing it would open the file.
        if (c.expected.empty()) continue;
        if (c.inserting) {
            EXPECT_THROW(fresh->insert(m), chat::InvalidDataException) << c.what;
        } else {
            // The filter 1 matches every row, so nothing but the validation can keep this update
            // from running.
            EXPECT_THROW(fresh->update(m, chat::Filter::raw("1")), chat::InvalidDataException) << c.what;
        }
        EXPECT_FALSE(fresh->isOpened()) << c.what;
    }
    // An update that leaves id alone is not tested on it.
    MessagesCompanion onlyStatus;
    // Without its second argument validateIntegrity checks as for an update: id, senderId and the
    // other required columns are absent here and raise no failure.
    onlyStatus.status = QStringLiteral("read");
    EXPECT_TRUE(chat::MessagesTable().validateIntegrity(onlyStatus).empty());
}

TEST_F(MessagesTableTest, TheRefusalNamesEachFailingField) {
    // The id has 5 characters instead of 36 and mentions is taken away again, so two fields fail
    // for different reasons and one exception has to list both.
    auto m = MessagesCompanion::insert("short", test::kChat1, test::kOwnerA, "text", "sent", "{}", "[]", "[]");
    m.mentions = {};
    try {
        db->insert(m);
        FAIL();
    } catch (const chat::InvalidDataException& e) {
        const QString text = QString::fromUtf8(e.what());
        // The refused companion is printed field by field, as Value(...) when present and
        // Value.absent() when not. Just the two ends are compared, so a column added in the middle
        // does not break this test.
        EXPECT_TRUE(text.startsWith("Sorry, MessagesCompanion(id: Value(short), conversationId: Value(" + test::kChat1 + ")"));
        EXPECT_TRUE(text.endsWith(", rowid: Value.absent()) cannot be used for that because: \n"
                                  "• id: Must at least be 36 characters long.\n"
                                  "• mentions: " + kRequired + "\n"))
            << text.toStdString();
    }
}

TEST_F(MessagesTableTest, AbsentAndPresentNullDifferInInsertsAndUpdates) {
    auto m = message(1);
    m.mediaPath = QStringLiteral("/media/a.jpg");
    // Present but null, which an insert stores as NULL. The last three checks of this block expect
    // the values the schema declares as defaults for columns that were not given.
    m.mediaSize = Value<qint64>::null();
    db->insert(m);
    EXPECT_EQ(column(1, "media_path"), "/media/a.jpg");
    EXPECT_TRUE(column(1, "media_size").isNull());
    EXPECT_EQ(column(1, "encryption_status"), "none");
    EXPECT_EQ(column(1, "upload_progress"), 0.0);
    // Booleans are stored as integers, so the raw value is compared with a qint64 and not with
    // false.
    EXPECT_EQ(column(1, "is_starred"), qint64(0));

    // The cases run in order on one stored row and build on each other: the first sets content to
    // edited, and the other two leave content absent, so it has to stay edited.
    struct Case { const char* what; std::function<void(MessagesCompanion&)> change; std::optional<QString> mediaPath; QString content; };
    const Case cases[] = {
        {"absent leaves it", [](auto& u) { u.content = QStringLiteral("edited"); }, "/media/a.jpg", "edited"},
        {"present null clears it", [](auto& u) { u.mediaPath = Value<QString>::null(); }, std::nullopt, "edited"},
        {"present sets it", [](auto& u) { u.mediaPath = QStringLiteral("/b"); }, "/b", "edited"},
    };
    for (const auto& c : cases) {
        MessagesCompanion u;
        c.change(u);
        // update answers the number of rows it changed, which is 1 because the filter names the
        // primary key.
        EXPECT_EQ(db->update(u, chat::Filter::equals(Message::schema().column("id"), test::testId('m', 1))), 1) << c.what;
        Message row = read(1);
        EXPECT_EQ(row.mediaPath, c.mediaPath) << c.what;
        EXPECT_EQ(row.content, c.content) << c.what;
    }
    // Nothing present: no SQL runs, not even the opening.
    auto fresh = std::make_shared<chat::ChatDatabase>(chat::AccountId(test::kOwnerB));
    EXPECT_EQ(fresh->update(MessagesCompanion{}, chat::Filter::raw("1")), 0);
    EXPECT_FALSE(fresh->isOpened());
}

TEST_F(MessagesTableTest, UpsertChangesOnlyThePresentColumns) {
    auto m = message(1);
    m.isStarred = true;
    db->insert(m);
    // insert() fills the eight required columns and leaves the others absent, so this companion
    // says nothing about is_starred or content.
    auto again = MessagesCompanion::insert(test::testId('m', 1), test::kChat1, test::kOwnerA, "text", "read", "{}", "[]", "[]");
    // The id is already stored, so this becomes an update with the present columns: status turns
    // to read, while is_starred and content keep what the first insert gave them. Writing defaults
    // for the absent columns would clear the star.
    db->insertOnConflictUpdate(again);
    Message row = read(1);
    EXPECT_EQ(row.status, "read");
    EXPECT_TRUE(row.isStarred);
    EXPECT_EQ(row.content, "message 1");
    // A plain insert of the same id runs into the primary key. The values themselves are valid, so
    // the error is SQLite's and not the validator's.
    EXPECT_THROW(db->insert(again), chat::sqlite::SqliteError);
}

TEST_F(MessagesTableTest, WholeRowsRoundTripAndCompareByValue) {
    // Fixes the local zone, so that the result does not hang on the machine's setting. In Berlin
    // 10:00 on 1 March is 09:00 UTC: createdAt and updatedAt below are one instant in two kinds,
    // local and UTC, and each has to come back in its own kind.
    test::ScopedTimeZone zone("Europe/Berlin");
    Message m;
    m.id = test::testId('m', 7);
    m.conversationId = test::kChat1;
    m.senderId = test::kOwnerA;
    m.type = "text";
    m.status = "sent";
    m.reactions = "{}";
    m.mentions = "[]";
    m.linkPreviews = "[]";
    m.createdAt = core::DateTime::local(2024, 3, 1, 10);
    m.updatedAt = core::DateTime::utc(2024, 3, 1, 9);
    m.uploadProgress = 0.5;
    m.encryptionStatus = "none";
    m.content = QStringLiteral("hi");
    // insertRow takes a whole Message instead of a companion, so an optional left unset, such as
    // deliveredAt, is written as NULL.
    db->insertRow(m);
    Message back = read(7);
    EXPECT_EQ(back, m);
    // Equal rows must hash alike, or a hash container could not find one by the other.
    EXPECT_EQ(back.hash(), m.hash());
    EXPECT_TRUE(column(7, "delivered_at").isNull());

    Message utc = back;
    utc.createdAt = back.createdAt.toUtc();  // same instant, other zone kind
    EXPECT_NE(utc, back);
    Message progress = back;
    progress.uploadProgress = 0.75;
    EXPECT_NE(progress, back);

    EXPECT_TRUE(m.toString().startsWith("Message(id: " + m.id + ", conversationId: "));
    EXPECT_TRUE(m.toString().contains("deliveredAt: null, readAt: null"));
    const QJsonObject json = QJsonDocument::fromJson(m.toJson()).object();
    EXPECT_EQ(json.size(), 68);
    EXPECT_TRUE(json.value("deliveredAt").isNull());
    // In JSON createdAt is a number of milliseconds since the epoch, not the text form that the
    // database column holds.
    EXPECT_EQ(json.value("createdAt").toInteger(), m.createdAt.millisecondsSinceEpoch());
    // Checked on the raw text because QJsonObject sorts its keys, which would hide whether id is
    // written first.
    EXPECT_TRUE(m.toJson().startsWith(R"({"id":")"));
}

TEST_F(MessagesTableTest, TheRowReaderUsesPrefixesAndRefusesNulls) {
    db->insert(message(1));
    // Raw SQL skips validation, but the schema's CHECK still refuses a boolean out of range.
    EXPECT_THROW(db->execute("UPDATE messages SET is_starred = 7"), chat::sqlite::SqliteError);
    // Names each result column as a join would, with the prefix the reader is told to look for.
    // The 23 NOT NULL columns are all here and the nullable ones are left out. The literal 3
    // reaches the reader as is_starred although the CHECK would refuse it in the table.
    auto prefixed = db->select("SELECT m.id AS \"m.id\", m.conversation_id AS \"m.conversation_id\", m.sender_id AS "
                               "\"m.sender_id\", m.type AS \"m.type\", m.status AS \"m.status\", m.reactions AS "
                               "\"m.reactions\", m.mentions AS \"m.mentions\", m.link_previews AS \"m.link_previews\", "
                               "m.created_at AS \"m.created_at\", m.updated_at AS \"m.updated_at\", 3 AS \"m.is_starred\", "
                               "0 AS \"m.is_forwarded\", 0 AS \"m.forward_count\", 0 AS \"m.is_edited\", 0 AS "
                               "\"m.is_deleted\", 0 AS \"m.deleted_for_everyone\", 0 AS \"m.is_announcement\", 0 AS "
                               "\"m.is_system_message\", 0 AS \"m.sequence_number\", 0.0 AS \"m.upload_progress\", "
                               "'none' AS \"m.encryption_status\", 0 AS \"m.is_encrypted\", 0 AS "
                               "\"m.voice_local_fully_played\" FROM messages m");
    ASSERT_EQ(prefixed.size(), 1u);
    Message row = Message::read(prefixed.front(), "m");
    EXPECT_EQ(row.id, test::testId('m', 1));
    EXPECT_TRUE(row.isStarred);        // any non-zero value is true
    EXPECT_FALSE(row.mediaPath);       // a lacking nullable column reads as null
    EXPECT_THROW(Message::read(prefixed.front()), chat::RowReadError);  // no bare "id"
}

// The page and list readers take each column straight from the statement; a row read so
// must be what the row reader makes of the same result, for every kind raw SQL or an older
// writer may have stored, refusals included.
TEST_F(MessagesTableTest, TheStatementReaderAgreesWithTheRowReaderOnEveryStoredKind) {
    test::ScopedTimeZone zone("Europe/Berlin");
    db->insert(message(1));
    // sql is an expression put into a select under the column's name. Nothing is written, so NOT
    // NULL and CHECK do not get in the way of odd values.
    struct Case {
        const char* column;
        const char* sql;
    };
    // The values mostly do not fit their column: reals, text and blobs for integers, numbers and
    // blobs for text, and for date-times several text forms, a bare date, a trailing space, a
    // character outside ASCII among the digits, and plain numbers.
    const Case cases[] = {
        {"forward_count", "' 12 '"}, {"forward_count", "2.9"}, {"forward_count", "-1e300"}, {"forward_count", "'abc'"},
        {"forward_count", "NULL"}, {"media_size", "NULL"}, {"media_size", "'7'"}, {"media_size", "x'3132'"},
        {"is_starred", "2.5"}, {"is_starred", "'0'"}, {"is_starred", "0.0"}, {"is_starred", "'yes'"}, {"upload_progress", "3"},
        {"upload_progress", "'x'"}, {"download_progress", "NULL"}, {"content", "42"}, {"content", "1.5"},
        {"content", "x'68c3a9'"}, {"content", "''"}, {"type", "NULL"},
        {"delivered_at", "'2024-03-01T09:05:07.250Z'"}, {"delivered_at", "'2024-03-01T10:05:07.250 +01:00'"},
        {"delivered_at", "'2024-03-01 09:05:07'"}, {"delivered_at", "'2024-03-05'"},
        {"delivered_at", "'2024-03-01T09:05:07.2' || char(1635) || 'Z'"}, {"delivered_at", "'2024-03-01T09:05:07Z '"},
        {"delivered_at", "1709283907000"}, {"delivered_at", "2.5"}, {"delivered_at", "'yesterday'"},
        {"delivered_at", "x'323032342d30332d30315430393a30353a30375a'"}, {"created_at", "NULL"},
    };
    // Makes one text of either result: the printed row, or the exception's message behind a
    // marker. Readers that both refuse but with different messages therefore count as disagreeing.
    auto outcome = [](auto read) -> QString {
        try {
            return read().toString();
        } catch (const std::exception& e) {
            return QStringLiteral("threw: ") + QString::fromUtf8(e.what());
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " = " + c.sql);
        // The later of two like-named result columns is the one read.
        const QString sql =
            QStringLiteral("SELECT *, %1 AS %2 FROM messages").arg(QString::fromUtf8(c.sql), QString::fromUtf8(c.column));
        // selectRows builds the Message from the running statement; the next line collects a
        // result row first and reads from that. Both use the same SQL, so a difference can come
        // from the readers alone.
        const QString byStatement = outcome([&] { return db->selectRows<Message>(sql).front(); });
        const QString byRow = outcome([&] { return Message::read(db->select(sql).front()); });
        EXPECT_EQ(byStatement, byRow);
    }
    // The text goes between the quotes as it is, so it must not contain a quote itself.
    const auto read = [&](const char* text) {
        const QString sql = QStringLiteral("SELECT *, '%1' AS delivered_at FROM messages").arg(QString::fromUtf8(text));
        return db->selectRows<Message>(sql).front();
    };
    // Text with an offset is read as a local time: 10:05:07.250 at +01:00 is 09:05:07.250 UTC,
    // which toLocal() turns into the Berlin time the reader has to give.
    EXPECT_EQ(read("2024-03-01T10:05:07.250 +01:00").deliveredAt,
              core::DateTime::utc(2024, 3, 1, 9, 5, 7, 250).toLocal());
    // A date with a time but no zone mark is read as UTC, unlike the bare date below.
    EXPECT_EQ(read("2024-03-01 09:05:07").deliveredAt, core::DateTime::utc(2024, 3, 1, 9, 5, 7));
    // A bare date is local midnight in the zone of each read, never a remembered one.
    EXPECT_EQ(read("2024-03-05").deliveredAt, core::DateTime::local(2024, 3, 5));
    {
        // The same text now means another instant: midnight on 5 March comes six hours later in
        // New York than in Berlin. A reader that kept the first zone would fail here.
        test::ScopedTimeZone other("America/New_York");
        EXPECT_EQ(read("2024-03-05").deliveredAt, core::DateTime::local(2024, 3, 5));
    }
}

}  // namespace

// Companions are equal when the same columns are present with equal values. Absence counts as a
// difference from null, and it matters which column holds a value.
TEST(MessagesCompanionTest, EqualPartialRowsHashAlike) {
    using chat::MessagesCompanion;
    using chat::Value;
    // Sets content first and then applies the change, so both sides of a case share one present
    // column and differ by the change alone.
    auto with = [](auto set) {
        MessagesCompanion c;
        c.content = QStringLiteral("hi");
        set(c);
        return c;
    };
    struct Case {
        const char* what;
        MessagesCompanion a;
        MessagesCompanion b;
        bool equal;
    };
    const Case cases[] = {
        {"same present columns", with([](auto&) {}), with([](auto&) {}), true},
        {"absent and present null", with([](auto&) {}), with([](auto& c) { c.mediaPath = Value<QString>::null(); }),
         false},
        {"present null on both", with([](auto& c) { c.mediaPath = Value<QString>::null(); }),
         with([](auto& c) { c.mediaPath = Value<QString>::null(); }), true},
        {"one value in two columns", with([](auto& c) { c.mediaPath = QStringLiteral("x"); }),
         with([](auto& c) { c.originalFilename = QStringLiteral("x"); }), false},
        {"a rowid", with([](auto& c) { c.rowid = qint64(7); }), with([](auto& c) { c.rowid = qint64(7); }), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a == c.b, c.equal);
        if (c.equal) {
            EXPECT_EQ(c.a.hash(), c.b.hash());
        } else {
            // Unequal values may share a hash in general, but for these fixed pairs a shared one
            // would mean that presence or the column's place is left out of the hash.
            EXPECT_NE(c.a.hash(), c.b.hash());
        }
    }
    QSet<size_t> seen;
    // Fifty numbers in one column have to give fifty hashes; a hash that ignored sequenceNumber
    // would leave a single entry in the set.
    for (int n = 0; n < 50; ++n) seen.insert(with([n](auto& c) { c.sequenceNumber = qint64(n); }).hash());
    EXPECT_EQ(seen.size(), 50);
}

TEST_F(MessagesTableTest, IntegerAndBooleanColumnsReadRealsAndDecimalText) {
    db->insert(message(1));
    // Taken from a real insert, so the columns a case does not replace hold values that the reader
    // accepts.
    const chat::sqlite::SqlRow stored = db->select("SELECT * FROM messages WHERE id = ?", {test::testId('m', 1)}).front();
    // The stored row with some values replaced, as raw SQL or an older writer may leave them.
    auto rowWith = [&](std::map<QString, chat::sqlite::SqlValue> replaced) {
        // A SqlRow needs its values and a map from column name to position. The name is entered
        // before its value is pushed, because size() is then exactly the position the value will
        // get.
        auto index = std::make_shared<QHash<QString, int>>();
        std::vector<chat::sqlite::SqlValue> values;
        for (const auto& c : Message::schema().columns) {
            const QString name = QString::fromUtf8(c.name);
            index->insert(name, int(values.size()));
            values.push_back(replaced.count(name) ? replaced.at(name) : stored.value(name));
        }
        return chat::sqlite::SqlRow(index, std::move(values));
    };
    struct Case {
        const char* what;
        chat::sqlite::SqlValue sequence;
        chat::sqlite::SqlValue starred;
        qint64 expectedSequence;
        bool expectedStarred;
    };
    // Integers are cut toward zero, not rounded down: 7.9 gives 7 and -7.9 gives -7. Booleans are
    // compared with zero before any such cut, so 0.5 is true although it would be 0 as an integer.
    // Text that is a number follows the same rule, so 0 and 0.0 with spaces around it are false.
    const Case cases[] = {
        {"integers", qint64(7), qint64(1), 7, true},
        {"reals truncate toward zero", 7.9, 0.0, 7, false},
        {"negative real", -7.9, 0.5, -7, true},
        {"decimal text", QString("42"), QString("0"), 42, false},
        {"signed decimal text", QString("-3"), QString("2"), -3, true},
        // A boolean reads 0 as false and any other value as true, text that is no number too.
        {"a word in a boolean", qint64(1), QString("yes"), 1, true},
        {"false as text", qint64(1), QString("false"), 1, true},
        {"empty text", qint64(1), QString(""), 1, true},
        {"zero with spaces and a fraction", qint64(1), QString(" 0.0 "), 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Message m = Message::read(rowWith({{"sequence_number", c.sequence}, {"is_starred", c.starred}}));
        EXPECT_EQ(m.sequenceNumber, c.expectedSequence);
        EXPECT_EQ(m.isStarred, c.expectedStarred);
    }
    // Text that is no number is still refused, with the value named.
    try {
        Message::read(rowWith({{"sequence_number", QString("seven")}}));
        ADD_FAILURE() << "text that is no number was read";
    } catch (const std::exception& e) {
        // Looks just for the offending value in the message, so neither the wording nor the
        // exception type is pinned.
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains("seven")) << e.what();
    }
}
