/*
 * Takes a host window through its life: opened hidden, given a root view, shown, asked to close
 * and destroyed. The theme belongs to the fixture and outlives the window, so the title bar's
 * value can be read from it at any step. The titlebar channel is reached by name, which lets the
 * last test call it after the window has gone.
 */
#include "runner/engine_host_window.h"

#include "platform/system_theme.h"
#include "runner/window_theme.h"
#include "tests/support/preferences_scope.h"
#include "velm_rodavuz/shell/root_state.h"
#include "velm_rodavuz/services/method_channel.h"
#include "velm_rodavuz/theme/theme_notifier.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QCoreApplication>
#include <QQuickItem>

#include <gtest/gtest.h>

namespace velm::runner {
namespace {

class EngineHostWindowTest : public ::testing::Test {
protected:
    test::PreferencesScope prefs;
    // Declared before theme, which is built from it. It starts dark.
    platform::FixedSystemTheme system{true};
    WindowTheme theme{system};
    app::ThemeNotifier themeMode;
};

TEST_F(EngineHostWindowTest, OpensHiddenAsVelmChatAndShowsOnceTheRootViewIsReady) {
    EngineHostWindow window(theme);
    ASSERT_TRUE(window.open(QString::fromLatin1(EngineHostWindow::kTitle), QPoint(10, 10), QSize(1280, 720)));
    EXPECT_EQ(window.title(), QStringLiteral("velm chat"));
    EXPECT_EQ(window.geometry(), QRect(10, 10, 1280, 720));
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(theme.titleBarDark(), true) << "follows the desktop at creation";

    app::RootState root(themeMode, system, app::FrameScheduler::instance(), nullptr);
    ASSERT_TRUE(window.loadRootView(&root));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.rootObject()->width(), 1280);

    // The root view's first frame sends the title bar's value over the channel.
    app::FrameScheduler::instance().frameDrawn();
    // The desktop is dark already, so the value below would be the same without a channel call.
    // This flag is what shows that the frame's call arrived.
    EXPECT_TRUE(theme.darkModeSetByApp());
    EXPECT_EQ(theme.titleBarDark(), true);
}

TEST_F(EngineHostWindowTest, CloseButtonGoesToTheApplicationOnceItTookItOver) {
    EngineHostWindow window(theme);
    ASSERT_TRUE(window.open(QStringLiteral("velm chat"), QPoint(10, 10), QSize(400, 300)));
    int closes = 0;
    window.setCloseHandler([&] { ++closes; });
    window.show();
    window.close();
    // With a handler set, close() only calls it: one call, and the window stays visible.
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(window.isVisible());
}

TEST_F(EngineHostWindowTest, ChannelEndsWithTheWindow) {
    {
        // The inner scope destroys the window before the channel is called.
        EngineHostWindow window(theme);
        ASSERT_TRUE(window.open(QStringLiteral("velm chat"), QPoint(10, 10), QSize(400, 300)));
    }
    app::MethodResult result = app::MethodChannels::invoke(QStringLiteral("com.velm/titlebar"), "setDarkMode", QVariant(false));
    EXPECT_EQ(result.kind, app::MethodResult::Kind::error);
}

}  // namespace
}  // namespace velm::runner
