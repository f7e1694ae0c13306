/*
 * Covers reading log files back: the lines of several labels are merged by the time at their
 * start, a rolled file comes before its current one, and only the tail of a large file is read.
 * One test writes through the log store, another places files by hand to control line ends and
 * sizes exactly, and the last checks the time parser that the merge depends on.
 */
#include "velm_chat/utils/log_reader.h"

#include "velm_chat/utils/log_store.h"

#include "tests/support/qt_printers.h"
#include "tests/support/task_runner.h"
#include "tests/velm_chat/utils/log_folder_fixture.h"

#include <QFile>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace velm;
using chat::LogStore;
namespace log_reader = chat::log_reader;

using LogReaderTest = test::LogFolderTest;

TEST_F(LogReaderTest, ReadsAllLabelsBackMergedByTime) {
    LogStore::setIsolateLabel("main");
    LogStore::append("WARN", "m1", "velm");
    clock.advance(1);
    LogStore::setIsolateLabel("dl");
    LogStore::append("WARN", "d1", "velm");
    // Puts d1 into the file first, so that the raw line below lands right after it.
    test::runTask(LogStore::flush());
    QFile raw(current("dl"));
    ASSERT_TRUE(raw.open(QIODevice::Append));
    raw.write("continuation without a time\n");
    raw.close();
    clock.advance(1);
    LogStore::setIsolateLabel("main");
    LogStore::append("WARN", "m2", "velm");
    clock.advance(1);
    LogStore::setIsolateLabel("dl");
    LogStore::append("WARN", "d2", "velm");

    QStringList order;
    for (const QString& line : logs.lines()) order.append(line.section(QLatin1Char(' '), -1));
    // "time" is the last word of the raw line. Having no time of its own, it stays behind d1, the
    // line before it in its file, and m2 does not slip between them.
    EXPECT_EQ(order, (QStringList{"m1", "d1", "time", "m2", "d2"}));
}

TEST_F(LogReaderTest, ReadsRolledBeforeCurrentAndOnlyTheTail) {
    const qint64 t = clock.nowMicros();
    write(rolled("bg"), (timedLine(t, "r1") + "\n" + timedLine(t + 1000, "r2") + "\n").toUtf8());
    // The two current lines end in "\r\n" and in a lone "\r"; both must count as line ends.
    const QByteArray currentText = (timedLine(t + 2000, "c1") + "\r\n" + timedLine(t + 3000, "c2") + "\r").toUtf8();
    write(current("bg"), currentText);
    write(path("velm_app_logs.txt"), "legacy is not read\n");

    auto texts = [](const QStringList& lines) {
        QStringList out;
        for (const QString& l : lines) out.append(l.section(QLatin1Char(' '), -1));
        return out;
    };
    EXPECT_EQ(texts(log_reader::readAllLines(folder(), 1 << 20)), (QStringList{"r1", "r2", "c1", "c2"}));
    // A tail that starts inside a line drops that partial line.
    const qint64 lastLine = timedLine(t + 3000, "c2").size() + 1;
    // The limit holds for each file separately. It covers the last line and 5 bytes of the line
    // before, so r1 and c1 are cut and dropped while r2 and c2 remain whole.
    EXPECT_EQ(texts(log_reader::readAllLines(folder(), lastLine + 5)), (QStringList{"r2", "c2"}));
}

TEST_F(LogReaderTest, ParsesTheTimeOfAStoredLine) {
    struct Case {
        QString line;
        std::optional<qint64> micros;
    };
    const qint64 base = core::DateTime::utc(2025, 3, 1, 10, 20, 30, 123).microsecondsSinceEpoch();
    // A time counts only if the bracket is the very first character, is closed, and holds a valid
    // time up to the first closing bracket.
    const std::vector<Case> cases = {
        {"[2025-03-01T10:20:30.123Z] [main] [INFO] [velm] x", base},
        {"[2025-03-01T10:20:30.123456Z] x", base + 456},
        {"[]2025-03-01T10:20:30.123Z]", std::nullopt},
        {"x[2025-03-01T10:20:30.123Z]", std::nullopt},
        {"[2025-03-01T10:20:30.123Z", std::nullopt},
        {"[not a time] x", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto t = log_reader::parseTimestamp(c.line);
        // Must be an assertion that ends the test, since a mismatch would let the code below
        // dereference an empty optional.
        ASSERT_EQ(t.has_value(), c.micros.has_value()) << c.line.toStdString();
        if (t) {
            EXPECT_EQ(t->microsecondsSinceEpoch(), *c.micros);
        }
    }
}
