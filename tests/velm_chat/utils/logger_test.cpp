/*
 * Checks how severity decides which captured sinks a chat log message reaches, and how the
 * diagnostic buffer stamps and evicts its lines under a fake clock. Whole lists are compared, so a
 * surplus entry fails as well as a missing one. The buffer's state outlives a single test, so it
 * is reset around each test and again between the cases of a loop.
 */
#include "velm_chat/utils/logger.h"

#include "core/async.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/utils/diagnostic_log_buffer.h"

#include <gtest/gtest.h>

#include <functional>

using namespace velm;

namespace {

// Adds no trailing newline, so stackOf(8) is exactly the first eight lines of stackOf(10).
QString stackOf(int lines) {
    QStringList frames;
    for (int i = 1; i <= lines; ++i) frames.append(QStringLiteral("#%1 frame").arg(i));
    return frames.join(QLatin1Char('\n'));
}

}  // namespace

class ChatLoggerTest : public ::testing::Test {
protected:
    test::FakeClockScope fake;
    test::TempDir dir;
    test::LogCapture logs;
};

TEST_F(ChatLoggerTest, RoutesEachLevelToItsSinks) {
    struct Case {
        const char* name;
        std::function<void()> call;
        QStringList ring;
        QStringList stored;  // "LEVEL tag text"
    };
    const QString ten = stackOf(10);
    // Debug reaches neither list, info only the stored one, warnings and errors both. The ring
    // takes detail and stack as separate entries and cuts ten frames to eight plus "...". The
    // stored entry stays on one line: it keeps all ten frames, with each newline escaped.
    const std::vector<Case> cases = {
        {"debug", [] { chat::Logger::debug("quiet"); }, {}, {}},
        {"info", [] { chat::Logger::info("hello"); }, {}, {"INFO velm_chat hello"}},
        {"warning", [] { chat::Logger::warning("careful"); }, {"[velm_chat] WARNING: careful"}, {"WARN velm_chat careful"}},
        {"error alone", [] { chat::Logger::error("broken"); }, {"[velm_chat] ERROR: broken"}, {"ERROR velm_chat broken"}},
        {"error with details",
         [ten] { chat::Logger::error("broken", QStringLiteral("boom"), ten); },
         {"[velm_chat] ERROR: broken", "[velm_chat] ERROR detail: boom",
          "[velm_chat] ERROR stack: " + stackOf(8) + "\n..."},
         {"ERROR velm_chat broken  | error: boom  | stack: " + QString(ten).replace("\n", "\\n")}},
        {"error with a short stack",
         [] { chat::Logger::error("broken", std::nullopt, stackOf(8)); },
         {"[velm_chat] ERROR: broken", "[velm_chat] ERROR stack: " + stackOf(8)},
         {"ERROR velm_chat broken  | stack: " + stackOf(8).replace("\n", "\\n")}},
    };
    for (const Case& c : cases) {
        logs.reset();
        c.call();
        EXPECT_EQ(logs.ring(), c.ring) << c.name;
        EXPECT_EQ(logs.summaries(), c.stored) << c.name;
    }
}

TEST_F(ChatLoggerTest, EscapedTaskFailuresAreLoggedAsErrors) {
    chat::installLogEscapeReporter();
    core::reportEscape("sync", "SocketFailure: gone");
    // Takes the installed hook out again, or it would stay in place for later tests.
    core::setEscapeReporter(nullptr);
    EXPECT_EQ(logs.texts(), QStringList{"Unawaited task sync failed  | error: SocketFailure: gone"});
}

class DiagnosticLogBufferTest : public ::testing::Test {
protected:
    void SetUp() override { chat::DiagnosticLogBuffer::resetThreadState(); }
    void TearDown() override { chat::DiagnosticLogBuffer::resetThreadState(); }
    test::FakeClockScope fake;
};

TEST_F(DiagnosticLogBufferTest, PrefixesTheLocalTime) {
    struct Case {
        const char* zone;
        qint64 advanceMs;
        const char* prefix;
    };
    const std::vector<Case> cases = {
        {"UTC", 0, "[2025-03-01T10:00:00.000] "},
        {"Europe/Berlin", 42, "[2025-03-01T11:00:00.042] "},
    };
    for (const Case& c : cases) {
        test::ScopedTimeZone zone(c.zone);
        chat::DiagnosticLogBuffer::resetThreadState();
        // Advances add up across the cases, so the second one runs at 10:00:00.042 UTC, which is
        // 11:00:00.042 in Berlin's winter time.
        fake.clock.advance(c.advanceMs);
        chat::DiagnosticLogBuffer::append("line");
        EXPECT_EQ(chat::DiagnosticLogBuffer::lines(), QStringList{QString(c.prefix) + "line"}) << c.zone;
    }
}

TEST_F(DiagnosticLogBufferTest, KeepsTheNewestWithinTheLineAndCharacterCaps) {
    struct Case {
        const char* name;
        int count;
        int lineChars;
        int expectedLines;
    };
    // The 26-character time prefix counts towards the size. Short lines stay under 40 characters
    // each, so 4001 of them hit the line cap first. Of three long lines two fit, and a single
    // oversized line is still kept.
    const std::vector<Case> cases = {
        {"4001 short lines", 4001, 5, 4000},
        {"one line over the character cap", 1, 262145, 1},
        {"three lines of 100000", 3, 100000, 2},
    };
    for (const Case& c : cases) {
        chat::DiagnosticLogBuffer::resetThreadState();
        for (int i = 0; i < c.count; ++i) {
            chat::DiagnosticLogBuffer::append(QStringLiteral("#%1 ").arg(i) + QString(c.lineChars, 'x'));
        }
        const QStringList lines = chat::DiagnosticLogBuffer::lines();
        ASSERT_EQ(lines.size(), c.expectedLines) << c.name;
        EXPECT_TRUE(lines.last().contains(QStringLiteral("#%1 ").arg(c.count - 1))) << c.name;
        // With 4000 of 4001 lines kept, the oldest survivor is #1; the blank after the number
        // stops it matching #10.
        EXPECT_TRUE(lines.first().contains(QStringLiteral("#%1 ").arg(c.count - c.expectedLines))) << c.name;
        qint64 chars = 0;
        for (const QString& l : lines) chars += l.size();
        EXPECT_EQ(chat::DiagnosticLogBuffer::characterCount(), chars) << c.name;
    }
}
