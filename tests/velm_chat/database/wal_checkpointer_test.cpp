#include "velm_chat/database/wal_checkpointer.h"
#include "velm_chat/database/sqlite.h"
#include "tests/support/temp_dir.h"

#include <QFileInfo>

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace velm;
using chat::sqlite::Connection;
using chat::sqlite::WalCheckpointer;

namespace {

constexpr int kThreshold = 20;

class WalCheckpointerTest : public ::testing::Test {
protected:
    WalCheckpointerTest() {
        auto conn = std::make_unique<Connection>(path);
        conn->exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x INTEGER NOT NULL, pad TEXT NOT NULL)");
        conn->close();
    }
    // Rows of about a page each, one commit apiece: every commit adds frames to the WAL.
    static void write(Connection& conn, int from, int count) {
        for (int x = from; x < from + count; ++x) conn.execute("INSERT INTO t (x, pad) VALUES (?, ?)", {x, QString(3000, u'p')});
    }
    qint64 fileSize() const { return QFileInfo(path).size(); }
    static qint64 rows(Connection& conn) { return conn.select("SELECT COUNT(*) FROM t").front().at(0).toInteger(); }

    test::TempDir dir{false};
    QString path = dir.file("w.db");
};

// The database file itself only grows when a checkpoint copies pages into it.
TEST_F(WalCheckpointerTest, PagesReachTheFileOnlyOnceTheWalCrossesTheThreshold) {
    Connection conn(path);
    conn.checkpointInBackground(kThreshold);
    const qint64 before = fileSize();

    write(conn, 0, 3);
    conn.checkpointer()->waitIdle();
    EXPECT_EQ(conn.checkpointer()->checkpointsDone(), 0);
    EXPECT_EQ(fileSize(), before);

    write(conn, 3, 30);
    conn.checkpointer()->waitIdle();
    EXPECT_GE(conn.checkpointer()->checkpointsDone(), 1);
    EXPECT_EQ(conn.checkpointer()->inlineCheckpoints(), 0) << "the writer did the copying itself";
    EXPECT_GT(fileSize(), before);
    EXPECT_EQ(rows(conn), 33);
}

// A checkpoint thread that cannot reach the file must not let the WAL grow without bound.
TEST_F(WalCheckpointerTest, AWriterWhoseCheckpointThreadFailsCopiesInlineAtTheCap) {
    Connection conn(path);
    const qint64 before = fileSize();
    {
        WalCheckpointer unreachable(dir.file("missing/w.db"), 5);
        unreachable.attach(conn.handle());
        write(conn, 0, 5 * WalCheckpointer::kInlineFactor);
        unreachable.waitIdle();
        EXPECT_GE(unreachable.checkpointsFailed(), 1);
        EXPECT_EQ(unreachable.checkpointsDone(), 0);
        EXPECT_GE(unreachable.inlineCheckpoints(), 1);
        unreachable.detach(conn.handle());
    }
    EXPECT_GT(fileSize(), before);
    EXPECT_EQ(rows(conn), 5 * WalCheckpointer::kInlineFactor);
}

// Closing stops the thread wherever it is: asked, copying or idle; every commit survives.
TEST_F(WalCheckpointerTest, ClosingWhileACheckpointIsUnderWayLosesNoCommit) {
    int written = 0;
    for (int round = 0; round < 5; ++round) {
        Connection conn(path);
        conn.checkpointInBackground(kThreshold);
        write(conn, written, kThreshold + round * 7);
        written += kThreshold + round * 7;
        conn.close();
    }
    Connection reopened(path);
    EXPECT_EQ(rows(reopened), written);
    EXPECT_EQ(reopened.select("PRAGMA integrity_check").front().at(0).toText(), "ok");
}

}  // namespace
