/*
 * Checks who decides the title bar's darkness: the desktop at first, then the application from its
 * first accepted setDarkMode call on. The first test runs one theme through a chain of steps by
 * calling handleTitlebarCall directly. The second goes through the named channel and checks that
 * it answers only during the life of its TitleBarChannel.
 */
#include "runner/title_bar_channel.h"

#include "platform/system_theme.h"
#include "runner/window_theme.h"

#include <gtest/gtest.h>

namespace velm::runner {
namespace {

using app::MethodResult;

// Results are compared whole, so a refusal must match in both its code and its message.
const MethodResult kBadArgs = MethodResult::error(QStringLiteral("bad_args"), QStringLiteral("setDarkMode expects a bool"));

TEST(TitleBarChannelTest, TheTitleBarFollowsTheDesktopUntilTheAppChooses) {
    platform::FixedSystemTheme system(false);
    WindowTheme theme(system);
    std::vector<bool> applied;
    theme.setApplier([&](bool dark) { applied.push_back(dark); });
    theme.applySystemTheme();

    struct Step {
        const char* name;
        std::function<MethodResult()> act;  // none: a change of the desktop
        MethodResult answer;
        std::optional<bool> titleBar;
        bool setByApp;
    };
    // The value is captured by copy because the step runs long after this call has returned. It
    // answers success so that desktop steps fit the same comparison as channel calls.
    auto desktop = [&](bool dark) {
        return [&, dark]() {
            system.set(dark);
            theme.applySystemTheme();
            return MethodResult::success();
        };
    };
    // With window false the call is answered with success, yet neither the value nor the setByApp
    // flag changes.
    auto call = [&](QString method, std::optional<QVariant> arg, bool window = true) {
        return [&theme, method, arg, window]() { return handleTitlebarCall(theme, window, method, arg); };
    };
    // The order matters: each row starts from the state the rows before it left. Refused and
    // unknown calls must not count as the application's choice, which the later light desktop step
    // proves by still being followed.
    const Step steps[] = {
        {"desktop dark", desktop(true), MethodResult::success(), true, false},
        {"string argument", call("setDarkMode", QVariant(QStringLiteral("true"))), kBadArgs, true, false},
        {"number argument", call("setDarkMode", QVariant(1)), kBadArgs, true, false},
        {"no argument", call("setDarkMode", std::nullopt), kBadArgs, true, false},
        {"desktop light still followed", desktop(false), MethodResult::success(), false, false},
        {"other letter case", call("setdarkmode", QVariant(true)), MethodResult::notImplemented(), false, false},
        {"one character more", call("setDarkModes", QVariant(true)), MethodResult::notImplemented(), false, false},
        {"before the window exists", call("setDarkMode", QVariant(true), false), MethodResult::success(), false, false},
        {"app asks dark", call("setDarkMode", QVariant(true)), MethodResult::success(), true, true},
        {"desktop light no longer followed", desktop(false), MethodResult::success(), true, true},
        {"app asks light", call("setDarkMode", QVariant(false)), MethodResult::success(), false, true},
        {"desktop dark no longer followed", desktop(true), MethodResult::success(), false, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(step.act(), step.answer);
        EXPECT_EQ(theme.titleBarDark(), step.titleBar);
        EXPECT_EQ(theme.darkModeSetByApp(), step.setByApp);
    }
    // Only changes reach the applier: the light start, desktop dark, desktop light, app dark, app
    // light. The other eight steps add nothing.
    EXPECT_EQ(applied, (std::vector<bool>{false, true, false, true, false}));
}

TEST(TitleBarChannelTest, ChannelIsServedWhileItsGuardLives) {
    // A desktop without a preference, so the dark value below can only come from the channel.
    platform::FixedSystemTheme system(std::nullopt);
    WindowTheme theme(system);
    const QString channel = QStringLiteral("com.velm/titlebar");
    {
        TitleBarChannel served(theme, [] { return true; });
        EXPECT_EQ(app::MethodChannels::invoke(channel, "setDarkMode", QVariant(true)), MethodResult::success());
        EXPECT_EQ(theme.titleBarDark(), true);
    }
    EXPECT_EQ(app::MethodChannels::invoke(channel, "setDarkMode", QVariant(true)).kind, MethodResult::Kind::error);
}

}  // namespace
}  // namespace velm::runner
