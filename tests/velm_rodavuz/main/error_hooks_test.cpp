#include "velm_rodavuz/main/error_hooks.h"

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace velm::app {
namespace {

// Qt's critical messages reach the log with a stack; its warnings stay on the console.
TEST(ErrorHooks, TheToolkitsErrorsAndEscapedErrorsAreLoggedWithTheirStacks) {
    test::TempDir dirs;
    test::LogCapture logs;
    installToolkitErrorHook();
    qWarning("a layout warning");
    qCritical("a binding failed");
    removeToolkitErrorHook();
    qCritical("after the hook");
    EXPECT_TRUE(logs.contains("QT ERROR: a binding failed"));
    EXPECT_TRUE(logs.contains("STACK TRACE: "));
    EXPECT_FALSE(logs.contains("a layout warning"));
    EXPECT_FALSE(logs.contains("after the hook"));

    reportPlatformError(QStringLiteral("std::bad_alloc"));
    EXPECT_TRUE(logs.contains("PLATFORM ERROR: std::bad_alloc"));
}

}  // namespace
}  // namespace velm::app
