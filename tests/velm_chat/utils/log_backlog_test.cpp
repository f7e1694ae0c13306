#include "velm_chat/utils/log_backlog.h"

#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

using velm::chat::LogBacklog;

namespace {

// Line i is i's letter repeated to its length, ended by a line break.
QString lineOf(int i, qsizetype chars) {
    QString line(chars - 1, QChar(u'a' + i % 26));
    return line + QLatin1Char('\n');
}

void push(LogBacklog& backlog, const QString& line) {
    QChar* room = backlog.appendLine(line.size());
    std::copy(line.cbegin(), line.cend(), room);
}

// Line i of a text with wide characters and surrogate pairs, of exactly `chars` units.
QString wideLineOf(int i, qsizetype chars) {
    QString line = QString::number(i) + QStringLiteral(" é😀");
    while (line.size() < chars - 1) line += QChar(u'a' + i % 26);
    line.truncate(chars - 1);
    if (line.back().isHighSurrogate()) line.back() = QLatin1Char('~');
    return line + QLatin1Char('\n');
}

}  // namespace

// Dropping moves the start of the buffer forward and the buffer is compacted now and then;
// whatever the lengths, what is left is exactly the newest lines that fit the cap, or the
// newest one alone.
TEST(LogBacklogTest, KeepsTheNewestLinesWithinTheCapAcrossCompaction) {
    struct Case {
        const char* name;
        qsizetype cap;
        std::vector<qsizetype> lengths;
    };
    const std::vector<Case> cases = {
        {"under the cap", 100, {10, 20, 30}},
        {"exactly the cap", 60, {10, 20, 30}},
        {"many equal lines", 30, std::vector<qsizetype>(200, 7)},
        {"mixed lengths", 50, {3, 40, 9, 1, 25, 2, 2, 48, 5, 11, 30, 7, 19, 4, 33, 6, 1, 50, 8, 12}},
        {"line over the cap", 20, {5, 5, 64, 3}},
        {"newest over the cap", 20, {5, 5, 64}},
        {"past the first buffer", 6000, std::vector<qsizetype>(50, 1500)},
    };
    for (const Case& c : cases) {
        LogBacklog backlog(c.cap);
        std::vector<QString> all;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            all.push_back(lineOf(int(i), c.lengths[i]));
            push(backlog, all.back());
        }
        QString kept = all.back();
        size_t first = all.size() - 1;
        while (first > 0 && kept.size() + all[first - 1].size() <= c.cap) kept.prepend(all[--first]);
        EXPECT_EQ(backlog.lines(), kept) << c.name;
        EXPECT_EQ(backlog.chars(), kept.size()) << c.name;
        EXPECT_EQ(backlog.lineCount(), all.size() - first) << c.name;
        EXPECT_EQ(backlog.takeDropped(), qint64(first)) << c.name;
        EXPECT_EQ(backlog.takeDropped(), 0) << c.name;
    }
}

// A drain takes the lines and clears them; the count of dropped lines waits for its own
// report, and the buffer serves the next lines from its start.
TEST(LogBacklogTest, ClearKeepsTheDroppedCountAndStartsOver) {
    LogBacklog backlog(10);
    for (int i = 0; i < 5; ++i) push(backlog, lineOf(i, 4));
    backlog.clear();
    EXPECT_TRUE(backlog.empty());
    EXPECT_TRUE(backlog.lines().isEmpty());
    push(backlog, lineOf(7, 3));
    EXPECT_EQ(backlog.lines(), lineOf(7, 3));
    EXPECT_EQ(backlog.takeDropped(), 3);
}

// The lines live in a ring that wraps, and grows while wrapped when a long line finds no
// room; after every line the kept ones read back whole and in order, as one text and in
// UTF-8, and a clear in any state starts over.
TEST(LogBacklogTest, AWrappingRingReadsBackTheKeptLinesInOrder) {
    struct Case {
        const char* name;
        qsizetype cap;
        std::vector<qsizetype> lengths;
    };
    std::vector<qsizetype> cycling;
    for (int i = 0; i < 3000; ++i) cycling.push_back(13 + (i * 37) % 180);
    std::vector<qsizetype> longWhileWrapped(400, 100);
    longWhileWrapped.insert(longWhileWrapped.begin() + 200, {4500, 30, 4900, 2});
    std::vector<qsizetype> overTheCap(300, 90);
    overTheCap.insert(overTheCap.begin() + 150, {20000, 40, 20000});
    const std::vector<Case> cases = {
        {"cycling lengths", 2000, cycling},
        {"long lines while wrapped", 5000, longWhileWrapped},
        {"lines over the cap", 3000, overTheCap},
    };
    for (const Case& c : cases) {
        LogBacklog backlog(c.cap);
        std::deque<QString> kept;
        qsizetype keptChars = 0;
        qint64 dropped = 0;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            const QString line = wideLineOf(int(i), c.lengths[i]);
            push(backlog, line);
            kept.push_back(line);
            keptChars += line.size();
            while (keptChars > c.cap && kept.size() >= 2) {
                keptChars -= kept.front().size();
                kept.pop_front();
                ++dropped;
            }
            QString expected;
            for (const QString& k : kept) expected += k;
            ASSERT_EQ(backlog.lines(), expected) << c.name << " line " << i;
            ASSERT_EQ(backlog.toUtf8(), expected.toUtf8()) << c.name << " line " << i;
            ASSERT_EQ(backlog.chars(), keptChars) << c.name << " line " << i;
            ASSERT_EQ(backlog.lineCount(), kept.size()) << c.name << " line " << i;
            if (i % 701 == 700) {
                backlog.clear();
                kept.clear();
                keptChars = 0;
                EXPECT_TRUE(backlog.toUtf8().isEmpty()) << c.name;
            }
        }
        EXPECT_EQ(backlog.takeDropped(), dropped) << c.name;
    }
}

// A drained burst keeps its buffer: the next burst of the same
// lines needs no larger one, and no burst makes it larger than twice the cap.
TEST(LogBacklogTest, ADrainedBurstKeepsItsBuffer) {
    constexpr qsizetype kCap = 200000;
    LogBacklog backlog(kCap);
    auto burst = [&] {
        for (int i = 0; i < 3000; ++i) push(backlog, lineOf(i, 120));
    };
    burst();
    const qsizetype grown = backlog.capacity();
    EXPECT_GT(grown, 4096);
    EXPECT_LE(grown, 2 * kCap);
    backlog.clear();
    EXPECT_EQ(backlog.capacity(), grown);
    burst();
    EXPECT_EQ(backlog.capacity(), grown);
    EXPECT_EQ(backlog.lines().size(), backlog.chars());
}
