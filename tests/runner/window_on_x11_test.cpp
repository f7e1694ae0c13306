// The main window on a real X display (scripts/xvfb-test runs this suite under Xvfb: ctest's
// WindowOnX11UnderXvfb; the offscreen runs of the other suites skip it): what the window
// manager reads off the window is what the application chose.
#include "platform/system_theme.h"
#include "runner/engine_host_window.h"
#include "runner/window_theme.h"
#include "runner/x11_window.h"
#include "velm_rodavuz/services/method_channel.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

namespace velm::runner {
namespace {

// Needs Qt's xcb platform, as the tests read properties off a real X window. On another platform
// the tests are skipped, unless VELM_REQUIRE_XCB is set: then they fail, so a run that is meant to
// have a display cannot pass by skipping everything.
class WindowOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        // FAIL and GTEST_SKIP both return from SetUp, and the test body does not run after either.
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            if (qEnvironmentVariableIsSet("VELM_REQUIRE_XCB")) FAIL() << "no X display: " << qPrintable(QGuiApplication::platformName());
            GTEST_SKIP() << "needs an X display (scripts/xvfb-test)";
        }
        ASSERT_TRUE(x11::onX11());
    }
    // A light desktop, so the first change to dark is visible in the hint.
    platform::FixedSystemTheme system{false};
    WindowTheme theme{system};
};

TEST_F(WindowOnX11, TheTitleBarsThemeHintFollowsTheDesktopThenTheApplicationsChoice) {
    EngineHostWindow window(theme);
    ASSERT_TRUE(window.open(QString::fromLatin1(EngineHostWindow::kTitle), QPoint(10, 10), QSize(400, 300)));
    EXPECT_EQ(x11::textProperty(window, "_GTK_THEME_VARIANT"), QByteArray("light")) << "the desktop's at creation";
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* hint;
    };
    // The steps build on each other. The desktop stays dark from the first one on, so applying it
    // again in the third would turn the hint dark if the application's choice did not hold.
    const Step steps[] = {
        {"the desktop turns dark", [&] { system.set(true); theme.applySystemTheme(); }, "dark"},
        {"the application asks light",
         [&] { app::MethodChannels::invoke(QStringLiteral("com.velm/titlebar"), "setDarkMode", QVariant(false)); }, "light"},
        {"the desktop's dark is no longer followed", [&] { theme.applySystemTheme(); }, "light"},
        {"the application asks dark",
         [&] { app::MethodChannels::invoke(QStringLiteral("com.velm/titlebar"), "setDarkMode", QVariant(true)); }, "dark"},
    };
    for (const Step& step : steps) {
        step.act();
        // Read right after the step with no event loop in between, so the hint has to be on the
        // window by the time the call returns.
        EXPECT_EQ(x11::textProperty(window, "_GTK_THEME_VARIANT"), QByteArray(step.hint)) << step.what;
    }
}

TEST_F(WindowOnX11, ASecondStartsStartupIdGoesOnTheWindowItBringsForward) {
    EngineHostWindow window(theme);
    ASSERT_TRUE(window.open(QString::fromLatin1(EngineHostWindow::kTitle), QPoint(10, 10), QSize(400, 300)));
    window.show();
    // Minimised first, so the last check shows that bringToFront restores the window and does not
    // merely label it.
    window.showMinimized();
    window.bringToFront(QStringLiteral("launcher-42-host-velm_rodavuz-0_TIME123456"));
    // The id is written whole, not cut down to its time.
    EXPECT_EQ(x11::textProperty(window, "_NET_STARTUP_ID"), QByteArray("launcher-42-host-velm_rodavuz-0_TIME123456"));
    EXPECT_FALSE(window.windowStates() & Qt::WindowMinimized);
}

}  // namespace
}  // namespace velm::runner
