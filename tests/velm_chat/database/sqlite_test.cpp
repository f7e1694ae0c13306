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
