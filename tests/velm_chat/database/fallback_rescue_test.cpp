/*
 * Checks how a stranded fallback file is scanned, attributed to one account, fingerprinted and put
 * into words. The fixture runs detect() and fingerprint() on a fake clock and captures the log.
 * Its tests write a file, or put something else in its place, and compare the outcome with a
 * report built by hand. The summary test needs no file and fills in the reports directly.
 */
#include "velm_chat/database/fallback_rescue.h"

#include "velm_chat/database/account_id.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/chat_db_fixture.h"
#include "tests/velm_chat/database/fallback_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace velm::chat {
// googletest prints a report through this when a comparison fails, and finds it by
// argument-dependent lookup, so it must stay in the report's own namespace. The numbers are added
// because summary() rounds the size and leaves out some counts.
void PrintTo(const FallbackRescueReport& r, std::ostream* os) {
    *os << r.summary().toStdString() << " (size " << r.sizeBytes << ", total " << r.totalMessages << ", undecidable "
        << r.undecidableCount << ", multi " << r.multiAccount << ")";
}
}  // namespace velm::chat

using namespace velm;
using chat::AccountId;
using chat::FallbackRescue;
using chat::FallbackRescueReport;

namespace {

const QString a = test::kOwnerA;
const QString b = test::kOwnerB;
const QString c = QStringLiteral("33333333-3333-4333-8333-333333333333");
const QString group1 = test::testId('g', 1);
const QString group2 = test::testId('g', 2);
const QString group3 = test::testId('g', 3);
const QString direct1 = test::testId('d', 1);
const QString direct2 = test::testId('d', 2);

// The report's size covers the database and both side files, while the fingerprint leaves out
// "-shm". A file that does not exist adds nothing.
qint64 fallbackSize() {
    qint64 size = 0;
    for (const char* side : {"", "-wal", "-shm"}) {
        QFileInfo f(test::fallbackPath() + side);
        if (f.exists()) size += f.size();
    }
    return size;
}

// The arguments follow the order of the assignments below, which is the key to the bare numbers in
// the cases. The error stays unset, so this describes a file that could be read.
FallbackRescueReport report(qint64 size, qint64 total, qint64 recoverable, bool notes, qint64 groups, qint64 directs,
                            qint64 undecidable, bool multi) {
    FallbackRescueReport r;
    r.exists = true;
    r.sizeBytes = size;
    r.totalMessages = total;
    r.recoverableMessages = recoverable;
    r.hasNoteToSelf = notes;
    r.groupCount = groups;
    r.directCount = directs;
    r.undecidableCount = undecidable;
    r.multiAccount = multi;
    return r;
}

class FallbackRescueTest : public ::testing::Test {
protected:
    FallbackRescueReport detect() { return test::runTask(FallbackRescue::detect(AccountId(a)), &clock.clock); }
    std::optional<QString> fingerprint() { return test::runTask(FallbackRescue::fingerprint(), &clock.clock); }

    test::TempDir dirs;
    test::FakeClockScope clock;
    test::LogCapture logs;
};

// The account asked about is a in each case. A message counts towards the total even without a
// chats row, as direct1's does in the last case, where group1's two messages are recoverable
// because a is a listed member.
TEST_F(FallbackRescueTest, AttributesWhatItCanToTheAccount) {
    struct Case {
        const char* name;
        QStringList currentUsers;
        std::vector<test::FallbackChat> chats;
        std::vector<test::FallbackMessage> messages;
        // Filled with the file's size after it is written.
        std::function<FallbackRescueReport(qint64)> expected;
    };
    // In the first case a is listed in group1, wrote in direct1 and has a chat whose id is a
    // itself, the note to self. The list of group2 is not JSON, so it is not counted as a group,
    // yet a's own message there is recoverable. That makes 1 + 2 + 1 + 1 = 5 of 7 messages; group3
    // and direct2 hold the other two. Nothing in direct2 points to a, so it is the undecidable
    // chat, and two current users make the file multi-account.
    const Case cases[] = {
        {"several accounts",
         {a, b},
         {{group1, "group", "[\"" + a + "\",\"" + b + "\"]"},
          {group2, "group", "not json [" + a},
          {group3, "group", "[\"" + b + "\",\"" + c + "\"]"},
          {direct1, "direct", "[\"" + b + "\"]"},
          {direct2, "direct", "[\"" + c + "\"]"},
          {a, "direct", "[\"" + a + "\"]"}},
         {{group1, b}, {direct1, a}, {direct1, b}, {direct2, c}, {a, a}, {group3, c}, {group2, a}},
         [](qint64 size) { return report(size, 7, 5, true, 1, 1, 1, true); }},
        {"only other accounts' direct chats",
         {b},
         {{direct2, "direct", "[\"" + c + "\"]"}},
         {{direct2, b}, {direct2, c}},
         [](qint64 size) { return report(size, 2, 0, false, 0, 0, 1, false); }},
        {"a group member that never wrote",
         {a},
         {{group1, "group", "[\"" + b + "\",\"" + a + "\"]"}, {group2, "group", ""}},
         {{group1, b}, {group1, c}, {direct1, b}},
         [](qint64 size) { return report(size, 3, 2, false, 1, 0, 0, false); }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // writeFallback() creates its tables afresh, so the previous case's file has to go first.
        QFile::remove(test::fallbackPath());
        logs.reset();
        test::writeFallback(tc.currentUsers, tc.chats, tc.messages);
        const FallbackRescueReport expected = tc.expected(fallbackSize());

        EXPECT_EQ(detect(), expected);
        // The bad member list is skipped without a word; the summary is the only line.
        EXPECT_EQ(logs.summaries(), QStringList{"WARN velm_chat [RESCUE] " + expected.summary()});
    }
}

TEST_F(FallbackRescueTest, WithoutAFileOrAReadableFileTheReportSaysSo) {
    EXPECT_EQ(detect(), FallbackRescueReport{});
    EXPECT_EQ(fingerprint(), std::nullopt);
    EXPECT_TRUE(logs.summaries().isEmpty());

    // A folder in the file's place cannot be opened.
    ASSERT_TRUE(QDir().mkpath(test::fallbackPath()));
    const FallbackRescueReport r = detect();
    EXPECT_TRUE(r.exists);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.summary().startsWith("Fallback file present but unreadable: " + *r.error));
    EXPECT_EQ(r.totalMessages, 0);
    ASSERT_EQ(logs.summaries().size(), 1);
    EXPECT_TRUE(logs.summaries().front().startsWith("ERROR velm_chat [RESCUE] detect failed: "));
}

TEST_F(FallbackRescueTest, ATableItLacksCountsAsZero) {
    QDir().mkpath(dirs.folders()->applicationSupport());
    // The connection is a temporary that ends with this statement, before detect() opens the file.
    // The messages table exists but is empty, so its total is a true zero, while the scans that
    // need chats or users fail and are logged one by one.
    chat::sqlite::Connection(test::fallbackPath()).exec("CREATE TABLE messages (id INTEGER, conversation_id TEXT, sender_id TEXT)");

    const FallbackRescueReport r = detect();

    EXPECT_EQ(r, report(fallbackSize(), 0, 0, false, 0, 0, 0, false));
    EXPECT_EQ(logs.summaries().filter("[RESCUE] query failed (").size(), 2);  // notes, current users
    EXPECT_EQ(logs.summaries().filter("[RESCUE] group scan failed: ").size(), 1);
    EXPECT_EQ(logs.summaries().filter("[RESCUE] direct scan failed: ").size(), 1);
}

TEST_F(FallbackRescueTest, TheFingerprintIsSizeAndLatestTimeOfTheFileAndItsWal) {
    test::writeFallback({a}, {}, {});
    const QDateTime older = QDateTime::fromMSecsSinceEpoch(1700000000123);
    const QDateTime newer = QDateTime::fromMSecsSinceEpoch(1700000005456);
    struct Case {
        const char* name;
        bool wal;
        QDateTime walTime;
        qint64 time;
    };
    // The sizes are added and the later of the two times is taken. A newer WAL gives the file's
    // size + 100 and 1700000005456; an older one still adds its 100 bytes but leaves the time at
    // 1700000000123.
    const Case cases[] = {
        {"file alone", false, {}, 1700000000123},
        {"newer WAL", true, newer, 1700000005456},
        {"older WAL", true, QDateTime::fromMSecsSinceEpoch(1600000000000), 1700000000123},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        QFile::remove(test::fallbackPath() + "-wal");
        if (tc.wal) {
            QFile wal(test::fallbackPath() + "-wal");
            ASSERT_TRUE(wal.open(QIODevice::WriteOnly));
            wal.write(QByteArray(100, 'w'));
            // The bytes must reach the file before its time is set, or the write on close would
            // move the time to now.
            wal.flush();
            wal.setFileTime(tc.walTime, QFileDevice::FileModificationTime);
        }
        // The "-shm" file is not looked at.
        QFile shm(test::fallbackPath() + "-shm");
        ASSERT_TRUE(shm.open(QIODevice::WriteOnly));
        shm.write("s");
        shm.close();
        QFile file(test::fallbackPath());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.setFileTime(older, QFileDevice::FileModificationTime);
        const qint64 size = file.size() + (tc.wal ? 100 : 0);
        file.close();

        EXPECT_EQ(fingerprint(), QString::number(size) + ":" + QString::number(tc.time));
    }
}

TEST(FallbackRescueReportTest, SummaryTexts) {
    FallbackRescueReport failed;
    failed.exists = true;
    failed.error = QStringLiteral("disk I/O error");
    struct Case {
        const char* name;
        FallbackRescueReport report;
        QString summary;
        bool hasData;
    };
    // Sizes are rounded to the nearest KB of 1024 bytes: 512 gives 1KB, 511 gives 0KB and 1536
    // gives 2KB. Groups or notes alone make account data even with no recoverable message.
    // Undecidable chats and the multi-account mark do not: the 512-byte case has both, and its
    // text mentions neither.
    const Case cases[] = {
        {"no file", {}, "No stranded fallback file.", false},
        {"unreadable", failed, "Fallback file present but unreadable: disk I/O error", false},
        {"half a KB rounds up", report(512, 4, 0, false, 0, 0, 3, true),
         "Fallback file present (1KB, 4 msgs) — nothing attributable to this account.", false},
        {"under half a KB rounds down", report(511, 0, 0, false, 0, 0, 0, false),
         "Fallback file present (0KB, 0 msgs) — nothing attributable to this account.", false},
        {"groups only", report(1536, 9, 0, false, 2, 0, 0, false),
         "Fallback file present (2KB): 0 recoverable messages, 2 group(s), 0 DM(s)", true},
        {"everything", report(10240, 20, 12, true, 1, 2, 3, true),
         "Fallback file present (10KB): 12 recoverable messages, 1 group(s), 2 DM(s), Note-to-Self, "
         "3 undecidable offline [multi-account file]",
         true},
        {"notes alone", report(2048, 1, 0, true, 0, 0, 0, false),
         "Fallback file present (2KB): 0 recoverable messages, 0 group(s), 0 DM(s), Note-to-Self", true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(tc.report.summary(), tc.summary);
        EXPECT_EQ(tc.report.hasAccountData(), tc.hasData);
    }
}

}  // namespace
