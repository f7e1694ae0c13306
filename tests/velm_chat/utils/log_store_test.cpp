/*
 * Runs the log store against a fake clock and a real temporary folder. A line given to append is
 * filtered, sanitised and queued; a later drain writes the queue to the file of the current label
 * and, where needed, rolls or sweeps old files first. Tests therefore append, move or flush the
 * clock, and then look at the disk. Flushing the clock runs what is already due without moving
 * time, whereas LogStore::flush writes the queue at once.
 */
#include "velm_chat/utils/log_store.h"

#include "tests/support/qt_printers.h"
#include "tests/support/task_runner.h"
#include "tests/velm_chat/utils/log_folder_fixture.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace velm;
using chat::LogStore;

namespace {

constexpr qint64 kDay = 86400;
constexpr qint64 kEightMiB = 8388608;

}  // namespace

class LogStoreTest : public test::LogFolderTest {
protected:
    // Ages are counted back from the fake clock, not from the real time. Call this after the last
    // write to the file, since writing sets the modification time anew.
    void setAge(const QString& file, qint64 seconds) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        const auto when = QDateTime::fromMSecsSinceEpoch(clock.nowMs() - seconds * 1000, Qt::UTC);
        ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
    }
    // A missing file counts as 0 lines, so this also serves before the first drain.
    int fileLines(const QString& file) const { return int(read(file).count('\n')); }
    // Forgets the store's state and deletes every file of the log folder.
    void startOver() {
        // Tests that loop over cases share one fixture, so a round that needs a clean start calls
        // this first; otherwise queued lines and files of the round before would leak in.
        LogStore::resetThreadState();
        QDir d(folder());
        for (const QString& name : d.entryList(QDir::Files)) d.remove(name);
    }
    // Turns the log folder into a plain file, so that the store cannot prepare it.
    void blockFolder() {
        ASSERT_TRUE(QDir(folder()).removeRecursively());
        write(folder(), "not a folder");
    }
    void unblockFolder() {
        // The plain file has to go first, because a folder cannot be created at a path that is
        // taken.
        ASSERT_TRUE(QFile::remove(folder()));
        ASSERT_TRUE(QDir().mkpath(folder()));
    }
};

TEST_F(LogStoreTest, WritesTheLineFormat) {
    clock.advance(123);
    LogStore::append("WARN", "disk nearly full", "velm_chat");
    clock.flush();
    EXPECT_EQ(read(current()), "[2025-03-01T10:00:00.123Z] [main] [WARN] [velm_chat] disk nearly full\n");
}

// Logs hold what the user did: owner-only, also a file an older start left wider.
TEST_F(LogStoreTest, TheLogFileAndItsFolderAreOwnerOnly) {
    const auto modeOf = [](const QString& p) {
        struct stat st {};
        // The mask keeps the permission bits and drops the file type. A missing path gives 0,
        // which equals none of the expected modes.
        return ::stat(QFile::encodeName(p).constData(), &st) == 0 ? mode_t(st.st_mode & 07777) : mode_t(0);
    };
    LogStore::append("WARN", "first", "velm_chat");
    clock.flush();
    EXPECT_EQ(modeOf(current()), mode_t(0600));
    EXPECT_EQ(modeOf(folder()), mode_t(0700));

    startOver();
    write(current(), "an older line\n");
    ::chmod(QFile::encodeName(current()).constData(), 0644);
    LogStore::append("WARN", "second", "velm_chat");
    clock.flush();
    // The mode is narrowed on the existing file, and the next check shows that its old content
    // survives.
    EXPECT_EQ(modeOf(current()), mode_t(0600));
    EXPECT_TRUE(read(current()).startsWith("an older line\n"));
}

// The time is kept per second; a line in another second, earlier or later, or with
// microseconds must still carry its own.
TEST_F(LogStoreTest, EachLineCarriesItsOwnTime) {
    const qint64 base = clock.nowMicros();
    struct Case { qint64 offsetMicros; const char* stamp; };
    // The offsets all count from the same base and jump back as well as forward: -1 lands in the
    // second before the base, and 999000 returns to the first second after a later one was used.
    // Microseconds are printed only when they are not zero, so 123000 ends in ".123" and 123456 in
    // ".123456".
    const Case cases[] = {
        {123000, "2025-03-01T10:00:00.123"},  {123456, "2025-03-01T10:00:00.123456"},
        {1000000, "2025-03-01T10:00:01.000"}, {-1, "2025-03-01T09:59:59.999999"},
        {999000, "2025-03-01T10:00:00.999"},  {86400000001, "2025-03-02T10:00:00.000001"},
    };
    QString expected;
    for (const auto& c : cases) {
        clock.setNowMicros(base + c.offsetMicros);
        LogStore::append("WARN", "tick", "velm_chat");
        expected += QStringLiteral("[%1Z] [main] [WARN] [velm_chat] tick\n").arg(QLatin1String(c.stamp));
    }
    clock.flush();
    EXPECT_EQ(QString::fromUtf8(read(current())), expected);
}

TEST_F(LogStoreTest, NoiseFilterDropsChattyInfoButNeverAuthOrWarnings) {
    struct Case {
        const char* level;
        const char* tag;
        QString text;
        bool stored;
    };
    // A phrase drops a line wherever it stands in the text, but only at INFO and DEBUG, and not
    // under the AUTH tag. Several cases differ in just one of these points.
    const std::vector<Case> cases = {
        {"INFO", "velm_chat", "Found 3 chats", false},
        {"WARN", "velm_chat", "Found 3 chats", true},
        {"ERROR", "velm", "REFRESH: failed", true},
        {"DEBUG", "velm", "REFRESH: started", false},
        {"INFO", "AUTH", "TOKEN_READ access", true},
        {"INFO", "velm", "TOKEN_READ access", false},
        {"INFO", "velm", "found 3 chats", true},  // phrases match case
        {"INFO", "velm", "ok then Sync complete: 4", false},
        {"INFO", "velm", "🚀 Starting engines", false},
        {"INFO", "velm", "done ✅ One-time repair", false},
        {"INFO", "velm", "🌐 NETWORK up", false},
        {"INFO", "velm", "🌐 elsewhere", true},
        {"INFO", "velm", "🚀 launched", true},
        {"INFO", "velm", "CALL: callkit event actionCallCallback", false},
        {"INFO", "velm", "CALL: callkit event actionCallAccept", true},
        {"INFO", "velm", "Opened chat window", true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The number makes each text unique; otherwise the stored WARN line "Found 3 chats" would
        // hide whether the INFO line with the same text was dropped.
        LogStore::append(cases[i].level, cases[i].text + " #" + QString::number(i), cases[i].tag);
    }
    const QStringList texts = logs.texts();
    for (size_t i = 0; i < cases.size(); ++i) {
        const QString text = cases[i].text + " #" + QString::number(i);
        EXPECT_EQ(texts.contains(text), cases[i].stored) << cases[i].level << " " << text.toStdString();
    }
}

TEST_F(LogStoreTest, SanitisesLongTextsAndLineBreaks) {
    const QString pair = QString::fromUtf8("😀");
    struct Case {
        QString text;
        QString stored;
    };
    // The limit is 8000 units, and a surrogate pair is never split. With 7999 letters before it
    // the emoji would straddle the limit, so both its units go and the note says 2; with 7998 it
    // just fits and only the "d" is cut. "\r\n" is one break, while "\n\r" is two.
    const std::vector<Case> cases = {
        {QString(8000, 'a'), QString(8000, 'a')},
        {QString(8001, 'a'), QString(8000, 'a') + "...[truncated 1 chars]"},
        {QString(7999, 'b') + pair, QString(7999, 'b') + "...[truncated 2 chars]"},
        {QString(7998, 'c') + pair + "d", QString(7998, 'c') + pair + "...[truncated 1 chars]"},
        {"one\r\ntwo\nthree\rfour", "one\\ntwo\\nthree\\nfour"},
        {"lf then cr\n\r", "lf then cr\\n\\n"},
    };
    for (const Case& c : cases) LogStore::append("INFO", c.text, "velm");
    const QStringList texts = logs.texts();
    ASSERT_EQ(texts.size(), qsizetype(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(texts[i], cases[i].stored) << i;
    // One file line for each text proves that no raw line break got through.
    EXPECT_EQ(fileLines(current()), int(cases.size()));
}

// Texts are looked through for line breaks many units at a time: a break at any offset,
// across a block's edge or in the last, partial block, is escaped, and other control or
// wide units next to where one would be are kept as they are.
TEST_F(LogStoreTest, FindsALineBreakAtAnyOffset) {
    struct Case {
        QString text;
        QString stored;
    };
    std::vector<Case> cases;
    // The sizes lie just below, at and just above 16 and 32, and the break visits every position
    // in each: 199 texts in all, plus the one added after the loops.
    for (int size : {1, 7, 15, 16, 17, 31, 32, 33, 47}) {
        for (int at = 0; at < size; ++at) {
            const QChar filler = at % 2 ? QChar(u'x') : QChar(u'\u00e9');
            QString text(size, filler);
            QString stored = text;
            text[at] = at % 3 ? QChar(u'\n') : QChar(u'\r');
            // One unit is replaced by two, a backslash and an "n", so the stored text is one unit
            // longer.
            stored.replace(at, 1, QStringLiteral("\\n"));
            cases.push_back({text, stored});
        }
    }
    // Vertical tab and form feed lie between "\n" and "\r" in code order, and tab and 0x0e lie
    // just outside them. A check for the whole range instead of the two values would fail here.
    const QString kept = QStringLiteral("tab\tvt\x0b ff\x0c so\x0e ") + QString::fromUtf8("😀✅") + QString(20, 'y');
    cases.push_back({kept, kept});
    for (const Case& c : cases) LogStore::append("INFO", c.text, "velm");
    const QStringList texts = logs.texts();
    ASSERT_EQ(texts.size(), qsizetype(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(texts[i], cases[i].stored) << i;
}

TEST_F(LogStoreTest, BatchesRoutineLinesForTheDrainDelay) {
    LogStore::append("INFO", "first", "velm");
    clock.advance(100);
    LogStore::append("INFO", "second", "velm");
    clock.advance(100);
    LogStore::append("INFO", "third", "velm");
    // 249 ms have passed since the first line and only 49 since the third. If each new line
    // restarted the delay, the step to 250 ms below would still write nothing.
    clock.advance(49);  // the delay counts from the first queued line
    EXPECT_EQ(fileLines(current()), 0);
    clock.advance(1);
    EXPECT_EQ(fileLines(current()), 3);
}

TEST_F(LogStoreTest, WarningsErrorsAndLargeBacklogsDrainOnTheNextTurnNotInAppend) {
    struct Case {
        const char* name;
        int lineChars;  // of each of the three lines
        const char* lastLevel;
        int linesWritten;
    };
    // In the backlog case a stored line has 8049 characters with its prefix and line break. Two
    // make 16098, still under 16384, and the third takes the queue over it.
    const std::vector<Case> cases = {
        {"warning", 10, "WARN", 3},
        {"error", 10, "ERROR", 3},
        {"small info", 10, "INFO", 0},
        {"backlog reaching 16 Ki", 8000, "INFO", 3},
    };
    for (const Case& c : cases) {
        startOver();
        LogStore::append("INFO", QString(c.lineChars, 'a'), "velm");
        LogStore::append("INFO", QString(c.lineChars, 'b'), "velm");
        EXPECT_EQ(fileLines(current()), 0) << c.name;
        LogStore::append(c.lastLevel, QString(c.lineChars, 'c'), "velm");
        // append itself touches no file, not even to create the folder's log file.
        EXPECT_FALSE(QFile::exists(current())) << c.name;
        // Time does not move here, so the small INFO lines stay queued while work planned for the
        // next turn runs.
        clock.flush();
        EXPECT_EQ(fileLines(current()), c.linesWritten) << c.name;
    }
}

TEST_F(LogStoreTest, FlushWritesWithoutWaitingForTheTimer) {
    LogStore::append("INFO", "queued", "velm");
    // The line is routine and the clock stands still, so the drain delay cannot have written it.
    test::runTask(LogStore::flush());
    EXPECT_EQ(fileLines(current()), 1);
}

TEST_F(LogStoreTest, CapDropsTheOldestAndTheNextBatchSaysHowMany) {
    // With the folder blocked no batch can be written, so the lines pile up until the cap pushes
    // out the oldest.
    blockFolder();
    const int count = 100;
    for (int i = 0; i < count; ++i) {
        LogStore::append("INFO", QStringLiteral("line %1 ").arg(i, 3, 10, QLatin1Char('0')) + QString(6000, 'x'),
                         "velm_chat");
    }
    unblockFolder();
    clock.advance(250);
    const qint64 lineChars = timedLine(clock.nowMicros(), QStringLiteral("line 000 ") + QString(6000, 'x')).size() + 1;
    const int kept = int(524288 / lineChars);
    const QStringList texts = logs.texts();
    // The extra line is the report, which comes ahead of the lines that were kept and carries the
    // store's own tag.
    ASSERT_EQ(texts.size(), kept + 1);
    EXPECT_EQ(texts.first(), QStringLiteral("dropped %1 buffered record(s): writer fell behind").arg(count - kept));
    EXPECT_TRUE(texts[1].startsWith(QStringLiteral("line %1 ").arg(count - kept, 3, 10, QLatin1Char('0'))));
    EXPECT_TRUE(texts.last().startsWith("line 099 "));
    EXPECT_EQ(logs.entries().front().tag, "LogStore");
}

TEST_F(LogStoreTest, GivesUpAfterTwentyAttemptsUntilTheLabelChanges) {
    blockFolder();
    // Each round gives the drain time to run and fail, and 25 rounds go well past the limit of
    // twenty.
    for (int i = 0; i < 25; ++i) {
        LogStore::append("WARN", QStringLiteral("attempt %1").arg(i), "velm");
        clock.advance(250);
    }
    unblockFolder();
    LogStore::append("WARN", "after the folder came back", "velm");
    // A usable folder alone does not bring the store back. After the label changes it writes
    // again, but the lines from before do not reappear.
    EXPECT_TRUE(logs.lines().isEmpty());

    LogStore::setIsolateLabel("bg");
    LogStore::append("WARN", "fresh label", "velm");
    EXPECT_EQ(logs.texts(), QStringList{"fresh label"});
}

TEST_F(LogStoreTest, RollsBySizeAndByAgeOfTheFirstLine) {
    struct Case {
        const char* name;
        qint64 size;
        qint64 firstLineAgeSeconds;
        bool rolls;
    };
    // The size limit is inclusive, since exactly 8 MiB rolls, while the age limit is not: a first
    // line of exactly 3 days stays.
    const std::vector<Case> cases = {
        {"8 MiB", kEightMiB, 60, true},
        {"one byte under 8 MiB", kEightMiB - 1, 60, false},
        {"first line over 3 days old", 1000, 3 * kDay + 1, true},
        {"first line 3 days old", 1000, 3 * kDay, false},
    };
    for (const Case& c : cases) {
        startOver();
        QByteArray existing = (timedLine(clock.nowMicros() - c.firstLineAgeSeconds * 1000000, "old") + "\n").toUtf8();
        // Pads the file to exactly the wanted size, with one byte set aside for the line break.
        // The age is carried only by the time written in the first line.
        existing.append(QByteArray(c.size - existing.size() - 1, 'p')).append('\n');
        write(current(), existing);
        write(rolled(), "previous rolled file\n");

        LogStore::append("WARN", "new line", "velm");
        clock.flush();

        const QByteArray now = read(current());
        if (c.rolls) {
            // Rolling replaces the earlier rolled file, so only one old generation is kept for a
            // label.
            EXPECT_EQ(read(rolled()), existing) << c.name;
            EXPECT_EQ(now.count('\n'), 1) << c.name;
        } else {
            EXPECT_EQ(read(rolled()), "previous rolled file\n") << c.name;
            EXPECT_TRUE(now.startsWith(existing)) << c.name;
        }
        EXPECT_TRUE(now.endsWith("] [main] [WARN] [velm] new line\n")) << c.name;
    }
}

TEST_F(LogStoreTest, RollsWhenItsOwnFirstWriteGrowsOld) {
    LogStore::append("WARN", "day one", "velm");
    // Three days and one second, in milliseconds. The first line is written along the way, and its
    // age then forces the roll before the second line goes in.
    clock.advance(3 * kDay * 1000 + 1000);
    LogStore::append("WARN", "day four", "velm");
    clock.flush();
    EXPECT_TRUE(read(rolled()).endsWith("day one\n"));
    EXPECT_TRUE(read(current()).endsWith("day four\n"));
    EXPECT_EQ(fileLines(current()), 1);
}

TEST_F(LogStoreTest, SweepsStaleLogFilesOfEveryLabel) {
    struct File {
        QString name;
        qint64 ageSeconds;
        bool kept;
    };
    // One second over three days is enough to be removed, whether the file is current, rolled or
    // without a label. A file with a foreign name stays however old it is.
    const std::vector<File> files = {
        {"velm_app_logs.dl.txt", 3 * kDay + 1, false},
        {"velm_app_logs.bg.1.txt", 3 * kDay + 1, false},
        {"velm_app_logs.txt", 3 * kDay + 1, false},
        {"velm_app_logs.dl.1.txt", 3 * kDay - 60, true},
        {"other_notes.txt", 10 * kDay, true},
    };
    for (const File& f : files) {
        write(path(f.name), "x\n");
        setAge(path(f.name), f.ageSeconds);
    }
    // None of the files belongs to this label, so the sweep has to reach beyond the store's own
    // files.
    LogStore::setIsolateLabel("x");
    LogStore::append("WARN", "sweep now", "velm");
    clock.flush();
    for (const File& f : files) EXPECT_EQ(QFile::exists(path(f.name)), f.kept) << f.name.toStdString();
}

TEST_F(LogStoreTest, MainAdoptsOrRemovesTheLegacyFile) {
    struct Case {
        const char* name;
        const char* label;
        qint64 legacySize;
        bool rolledExists;
        bool adopted;
        bool legacyRemains;
    };
    // Adopting means that the file without a label becomes the rolled file. That happens only if
    // no rolled file exists and the size is not over 8 MiB; otherwise main deletes it. Other
    // labels leave it alone.
    const std::vector<Case> cases = {
        {"small, no rolled file", "main", 100, false, true, false},
        {"rolled file exists", "main", 100, true, false, false},
        {"over 8 MiB", "main", kEightMiB + 1, false, false, false},
        {"other label", "bg", 100, false, false, true},
    };
    for (const Case& c : cases) {
        startOver();
        const QByteArray legacy(c.legacySize, 'L');
        write(path("velm_app_logs.txt"), legacy);
        if (c.rolledExists) write(rolled(c.label), "kept\n");
        LogStore::setIsolateLabel(c.label);
        LogStore::append("WARN", "start", "velm");
        clock.flush();
        EXPECT_EQ(QFile::exists(path("velm_app_logs.txt")), c.legacyRemains) << c.name;
        // A rolled file that does not exist reads as empty, so the third value also covers the
        // cases where none may be created.
        const QByteArray expectedRolled = c.adopted ? legacy : c.rolledExists ? QByteArray("kept\n") : QByteArray();
        EXPECT_EQ(read(rolled(c.label)), expectedRolled) << c.name;
    }
}

TEST_F(LogStoreTest, LabelsAreSanitisedInFileNamesOnly) {
    struct Case {
        QString label;
        QString fileLabel;
        QString lineLabel;
    };
    // In file names the slash, colon, blank, dot and accented letter each become an underscore,
    // and the result is cut to 12 characters. The line keeps the label as given, except that an
    // empty one becomes "main" in both places.
    const std::vector<Case> cases = {
        {"dl", "dl", "dl"},
        {"a/b:c", "a_b_c", "a/b:c"},
        {"with space.é", "with_space__", "with space.é"},
        {"abcdefghijklmnop", "abcdefghijkl", "abcdefghijklmnop"},
        {"", "main", "main"},
    };
    for (const Case& c : cases) {
        startOver();
        LogStore::setIsolateLabel(c.label);
        LogStore::append("WARN", "labelled", "velm");
        clock.flush();
        EXPECT_TRUE(QFile::exists(current(c.fileLabel))) << c.label.toStdString();
        const auto entries = logs.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries.front().label, c.lineLabel);
    }
}

TEST_F(LogStoreTest, ThreadDebugNameIsCutToTwelveCharacters) {
    QThread* thread = QThread::create([] {
        LogStore::append("WARN", "from a worker", "velm");
        // The worker waits for its own flush, so its line is on disk before the thread ends and
        // the test reads the file.
        test::runTask(LogStore::flush());
    });
    // Set before the start, so that the worker's first line already finds the name.
    thread->setObjectName("transfer-callbacks-1");  // 20 characters
    thread->start();
    ASSERT_TRUE(thread->wait(30000));
    delete thread;
    const auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.front().label, "transfer-cal");
    EXPECT_TRUE(QFile::exists(current("transfer-cal")));
}

// The label cut from the thread's name is kept between lines; a renamed thread's next
// line carries the new name.
TEST_F(LogStoreTest, ARenamedThreadsNextLineCarriesItsNewName) {
    QThread* thread = QThread::create([] {
        LogStore::append("WARN", "before the rename", "velm");
        QThread::currentThread()->setObjectName("renamed");
        LogStore::append("WARN", "after the rename", "velm");
        // With no name left, the label falls back to "main".
        QThread::currentThread()->setObjectName(QString());
        LogStore::append("WARN", "without a name", "velm");
        test::runTask(LogStore::flush());
    });
    thread->setObjectName("first-name-of-it");
    thread->start();
    ASSERT_TRUE(thread->wait(30000));
    delete thread;
    const auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].label, "first-name-o");
    EXPECT_EQ(entries[1].label, "renamed");
    EXPECT_EQ(entries[2].label, "main");
}

TEST_F(LogStoreTest, ClearDeletesEveryLogFileAndTheNextLineStartsAFreshOne) {
    LogStore::append("WARN", "before", "velm");
    write(path("velm_app_logs.txt"), "legacy\n");
    write(rolled("dl"), "rolled\n");
    write(path("notes.txt"), "not a log\n");
    const qint64 before = test::runTask(LogStore::sizeBytes());
    // The two sevens are the bytes of "legacy\n" and "rolled\n"; notes.txt is not a log file and
    // must not be counted.
    EXPECT_EQ(before, read(current()).size() + 7 + 7);

    test::runTask(LogStore::clear());
    EXPECT_EQ(test::runTask(LogStore::sizeBytes()), 0);
    EXPECT_TRUE(QFile::exists(path("notes.txt")));

    LogStore::append("WARN", "after", "velm");
    EXPECT_EQ(logs.texts(), QStringList{"after"});
}

TEST_F(LogStoreTest, LogFolderIsTheApplicationSupportFolder) {
    // Despite its name, the method returns the application-support folder, the same one the log
    // files are written to.
    EXPECT_EQ(test::runTask(LogStore::appDocumentsDirectory()), folder());
}
