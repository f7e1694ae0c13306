#include "velm_rodavuz/utils/logger.h"

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/utils/diagnostic_log_buffer.h"

#include <gtest/gtest.h>

#include <functional>

using namespace velm;

class AppLoggerTest : public ::testing::Test {
protected:
    test::FakeClockScope fake;
    test::TempDir dir;
    test::LogCapture logs;
};

TEST_F(AppLoggerTest, RoutesEachLevelUnderItsTag) {
    struct Case {
        const char* name;
        std::function<void()> call;
        QStringList ring;
        QStringList stored;  // "LEVEL tag text"
    };
    const std::vector<Case> cases = {
        {"debug", [] { app::Logger::debug("quiet"); }, {}, {}},
        {"info without a tag", [] { app::Logger::info("hello"); }, {}, {"INFO velm hello"}},
        {"info with a tag", [] { app::Logger::info("hello", QStringLiteral("SHELL")); }, {}, {"INFO SHELL hello"}},
        {"warning keeps its message alone",
         [] { app::Logger::warning("careful", QStringLiteral("CALL"), QStringLiteral("boom"), QStringLiteral("#1")); },
         {"[CALL] WARNING: careful"},
         {"WARN CALL careful"}},
        {"error with details",
         [] { app::Logger::error("broken", std::nullopt, QStringLiteral("boom"), QStringLiteral("#1\n#2")); },
         {"[velm] ERROR: broken", "[velm] ERROR detail: boom", "[velm] ERROR stack: #1\n#2"},
         {"ERROR velm broken  | error: boom  | stack: #1\\n#2"}},
    };
    for (const Case& c : cases) {
        logs.reset();
        c.call();
        EXPECT_EQ(logs.ring(), c.ring) << c.name;
        EXPECT_EQ(logs.summaries(), c.stored) << c.name;
    }
}
