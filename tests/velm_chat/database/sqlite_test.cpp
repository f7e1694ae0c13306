#include "velm_chat/database/sqlite.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <QCoreApplication>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <thread>

using namespace velm;
using chat::sqlite::Connection;
using chat::sqlite::SqlValue;

namespace {

class SqliteStatementCacheTest : public ::testing::Test {
protected:
    SqliteStatementCacheTest() : conn(dir.file("t.db")) {
        conn.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x INTEGER NOT NULL, label TEXT)");
        for (int x = 1; x <= 3; ++x) conn.execute("INSERT INTO t (x, label) VALUES (?, ?)", {x, QString("n%1").arg(x)});
    }
    test::TempDir dir{false};
    Connection conn;
};

TEST_F(SqliteStatementCacheTest, AStatementIsPreparedOnceAndARunInsideARunGetsItsOwn) {
    const QString sql = "SELECT x FROM t ORDER BY x";
    conn.select(sql);
    const int cached = conn.cachedStatementCount();
    auto outer = conn.prepared(sql);
    ASSERT_TRUE(outer->step());
    EXPECT_EQ(outer->column(0), SqlValue(1));
    // The same text while the first run is under way: a separate statement, both complete.
    EXPECT_EQ(conn.select(sql).size(), 3u);
    ASSERT_TRUE(outer->step());
    EXPECT_EQ(outer->column(0), SqlValue(2));
    EXPECT_EQ(conn.cachedStatementCount(), cached);
}

TEST_F(SqliteStatementCacheTest, SelectStarFollowsASchemaChange) {
    EXPECT_FALSE(conn.select("SELECT * FROM t").front().has("extra"));
    conn.exec("ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'e'");
    const auto rows = conn.select("SELECT * FROM t");
    ASSERT_TRUE(rows.front().has("extra"));
    EXPECT_EQ(rows.front().value("extra"), SqlValue("e"));
    auto st = conn.prepared("SELECT * FROM t");
    EXPECT_EQ(st->indexOf("extra"), 2);
}

// A run that ends early (an error while reading its rows) must not keep its read open: the
// connection would go on seeing the file as it was.
TEST_F(SqliteStatementCacheTest, ARunEndedByAnErrorLeavesNoReadOpen) {
    try {
        auto st = conn.prepared("SELECT x FROM t ORDER BY x");
        ASSERT_TRUE(st->step());
        throw std::runtime_error("reader gave up");
    } catch (const std::runtime_error&) {
    }
    Connection other(dir.file("t.db"));
    other.execute("INSERT INTO t (x) VALUES (4)");
    EXPECT_EQ(conn.select("SELECT COUNT(*) FROM t").front().at(0), SqlValue(4));
    EXPECT_THROW(conn.execute("INSERT INTO t (x) VALUES (NULL)"), chat::sqlite::SqliteError);
    other.execute("INSERT INTO t (x) VALUES (5)");
    EXPECT_EQ(conn.select("SELECT COUNT(*) FROM t").front().at(0), SqlValue(5));
}

TEST_F(SqliteStatementCacheTest, TextsOfVaryingListsDoNotGrowTheCacheWithoutBound) {
    for (int n = 1; n <= 500; ++n) {
        QStringList marks(n, "?");
        chat::sqlite::SqlParams params(size_t(n), SqlValue(1));
        EXPECT_EQ(conn.select("SELECT x FROM t WHERE x IN (" + marks.join(", ") + ")", params).size(), 1u);
    }
    EXPECT_LE(conn.cachedStatementCount(), 200);
}

}  // namespace

// A write that no connection of this process makes: what another program does to the file.
void writeFromOutside(const QString& path, int x) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, QStringLiteral("INSERT INTO t (x) VALUES (%1)").arg(x).toUtf8().constData(), nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

TEST_F(SqliteStatementCacheTest, TheReadStampMovesWithEveryCommitItCanSee) {
    const auto first = conn.readStamp();
    ASSERT_TRUE(first);
    EXPECT_EQ(conn.readStamp(), first);

    // Own writes, and commits by another connection of the process, show at once.
    conn.execute("INSERT INTO t (x) VALUES (10)");
    const auto afterOwn = conn.readStamp();
    EXPECT_NE(afterOwn, first);
    {
        Connection other(dir.file("t.db"));
        other.execute("INSERT INTO t (x) VALUES (11)");
    }
    const auto afterOther = conn.readStamp();
    EXPECT_NE(afterOther, afterOwn);

    // Another program's commit shows once the application's event loop has turned.
    writeFromOutside(dir.file("t.db"), 12);
    QCoreApplication::processEvents();
    const auto afterOutside = conn.readStamp();
    EXPECT_NE(afterOutside, afterOther);

    // None inside a transaction.
    conn.exec("BEGIN");
    EXPECT_FALSE(conn.readStamp());
    conn.exec("COMMIT");
}

TEST_F(SqliteStatementCacheTest, AWorkerThreadSeesAnotherProgramsCommitAtOnce) {
    std::optional<Connection::ReadStamp> before, after;
    std::thread worker([&] {
        Connection own(dir.file("t.db"));
        before = own.readStamp();
        writeFromOutside(dir.file("t.db"), 20);
        after = own.readStamp();
    });
    worker.join();
    ASSERT_TRUE(before);
    ASSERT_TRUE(after);
    EXPECT_NE(before, after);
}

TEST_F(SqliteStatementCacheTest, BoundTextsReachTheFileAsTheirUtf8AcrossReusedRuns) {
    const char16_t loneSurrogate[] = {u'a', 0xD800, u'b', 0};
    const QString cases[] = {
        QStringLiteral("a longer text first, to leave a large buffer behind"),
        QStringLiteral("short"),
        QString(),
        QStringLiteral("ünïcödé 😀 and ✓"),
        QStringLiteral("\u0141\u0100A"),  // units whose low byte alone would read as ASCII
        QString::fromUtf16(loneSurrogate),
        QString(20000, QLatin1Char('x')),
        QStringLiteral("after the long one"),
        // Read sixteen units at a time: a unit that is not ASCII in a full group, in the
        // tail after one, and a unit above 0xff that would saturate to a byte.
        QStringLiteral("abc\u00e9defghijklmnopqrstuvwxyz"),
        QString(17, QLatin1Char('a')) + QChar(u'\u00e9'),
        QString(15, QLatin1Char('a')) + QChar(u'\u0141'),
        QString(32, QLatin1Char('z')),
    };
    conn.exec("CREATE TABLE texts (n INTEGER, body TEXT)");
    int n = 0;
    for (const QString& text : cases) {
        conn.execute("INSERT INTO texts (n, body) VALUES (?, ?)", {++n, text});
        const auto rows = conn.select("SELECT hex(body) FROM texts WHERE n = ?", {n});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows.front().at(0).toText(), QString::fromLatin1(text.toUtf8().toHex().toUpper())) << n;
    }
}

// A reused statement keeps nothing of its last run: a parameter not bound again is NULL,
// whether its last value was a number, a text or a long text whose buffer was dropped,
// and for a statement of more parameters than are followed one by one.
TEST_F(SqliteStatementCacheTest, AParameterNotBoundAgainAfterAResetIsNull) {
    for (const int count : {4, 64, 70}) {
        SCOPED_TRACE(count);
        QStringList columns;
        for (int i = 0; i < count; ++i) columns << QStringLiteral("c%1").arg(i);
        conn.exec(QStringLiteral("DROP TABLE IF EXISTS wide; CREATE TABLE wide (%1)").arg(columns.join(", ")));
        const QString insert = QStringLiteral("INSERT INTO wide VALUES (%1)").arg(chat::sqlite::placeholders(count));
        {
            auto st = conn.prepared(insert);
            st->bindInteger(1, 1);
            st->bindText(2, QString(20000, QLatin1Char('x')));
            for (int i = 3; i <= count; ++i) st->bindText(i, QStringLiteral("v%1").arg(i));
            st->bindReal(count, 0.5);
            while (st->step()) {
            }
        }
        {
            // Bound and then set to NULL again within one run.
            auto st = conn.prepared(insert);
            st->bindInteger(1, 2);
            st->bindText(3, QStringLiteral("kept"));
            st->bindText(count, QStringLiteral("dropped"));
            st->bindNull(count);
            while (st->step()) {
            }
        }
        const auto rows = conn.select("SELECT * FROM wide ORDER BY c0");
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].at(1).toText().size(), 20000);
        EXPECT_EQ(rows[0].at(count - 1), SqlValue(0.5));
        EXPECT_EQ(rows[1].at(0), SqlValue(2));
        EXPECT_EQ(rows[1].at(2), SqlValue(QStringLiteral("kept")));
        for (int i = 1; i < count; ++i) {
            if (i == 2) continue;
            EXPECT_TRUE(rows[1].at(i).isNull()) << "c" << i << ": " << rows[1].at(i).debugText().toStdString();
        }
    }
}

// folded_contains() is there on every connection, a read-only one too, and folds beyond
// ASCII: each text holds its folded form, and no wildcard matches anything but itself.
TEST_F(SqliteStatementCacheTest, EveryConnectionFoldsCaseOverUnicode) {
    Connection reader(dir.file("t.db"), chat::sqlite::OpenMode::readOnly);
    struct Case { SqlValue given; SqlValue needle; int found; };
    const Case cases[] = {
        {SqlValue(), SqlValue(QStringLiteral("a")), 0},
        {SqlValue(QStringLiteral("a")), SqlValue(), 0},
        {SqlValue(""), SqlValue(""), 1},
        {SqlValue(QStringLiteral("plain")), SqlValue(QStringLiteral("plain")), 1},
        {SqlValue(QStringLiteral("MiXeD 42")), SqlValue(QStringLiteral("mixed 42")), 1},
        {SqlValue(QStringLiteral("ПРИВЕТ Мир")), SqlValue(QStringLiteral("привет мир")), 1},
        {SqlValue(QStringLiteral("ΚΌΣΜΟΣ κόσμος")), SqlValue(QStringLiteral("κόσμοσ κόσμοσ")), 1},
        {SqlValue(QStringLiteral("STRAẞE")), SqlValue(QStringLiteral("straße")), 1},
        {SqlValue(QStringLiteral("İbrahim")), SqlValue(QStringLiteral("ibrahim")), 1},
        {SqlValue(QStringLiteral("Ǆ 𐐀")), SqlValue(QStringLiteral("ǆ 𐐨")), 1},
        {SqlValue(7), SqlValue(QStringLiteral("7")), 1},
        {SqlValue(QStringLiteral("say ПРИВЕТ twice")), SqlValue(QStringLiteral("привет")), 1},
        {SqlValue(QStringLiteral("ПРИВЕТ")), SqlValue(QStringLiteral("ПРИВЕТ")), 0},
        {SqlValue(QStringLiteral("1005")), SqlValue(QStringLiteral("100%")), 0},
        {SqlValue(QStringLiteral("axb")), SqlValue(QStringLiteral("a_b")), 0},
        {SqlValue(QStringLiteral("100% sure")), SqlValue(QStringLiteral("100%")), 1},
        {SqlValue(QStringLiteral("short")), SqlValue(QStringLiteral("shorter")), 0},
    };
    for (Connection* c : {&conn, &reader}) {
        for (const Case& k : cases) {
            const auto rows = c->select("SELECT folded_contains(?, ?)", {k.given, k.needle});
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].at(0), SqlValue(k.found)) << k.given.debugText().toStdString();
        }
    }
}
