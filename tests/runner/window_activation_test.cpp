/*
 * Covers what a start passes on to a window that is already running, and how an early exit request
 * is kept. The token is read from the environment, kept before the environment loses it, and its
 * time is parsed out of the startup id. The tests change process-wide variables, so they put back
 * what they found.
 */
#include "runner/window_activation.h"

#include "runner/program.h"

#include "core/clock.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace velm::runner {
namespace {

TEST(WindowActivationTest, TheStartsTokenIsWaylandsThenTheStartupId) {
    struct Case {
        const char* wayland;
        const char* startupId;
        const char* token;
    };
    // A null pointer unsets the variable and "" sets it empty. The last row shows that an empty
    // Wayland token counts as none and the startup id is used.
    const Case cases[] = {
        {nullptr, nullptr, ""},
        {nullptr, "kde-1_TIME9", "kde-1_TIME9"},
        {"wl-token", "kde-1_TIME9", "wl-token"},
        {"", "kde-1_TIME9", "kde-1_TIME9"},
    };
    const QByteArray savedWayland = qgetenv("XDG_ACTIVATION_TOKEN");
    const QByteArray savedStartup = qgetenv("DESKTOP_STARTUP_ID");
    for (const Case& c : cases) {
        c.wayland ? qputenv("XDG_ACTIVATION_TOKEN", c.wayland) : qunsetenv("XDG_ACTIVATION_TOKEN");
        c.startupId ? qputenv("DESKTOP_STARTUP_ID", c.startupId) : qunsetenv("DESKTOP_STARTUP_ID");
        EXPECT_EQ(activationTokenInEnvironment(), QString::fromLatin1(c.token));
    }
    qputenv("XDG_ACTIVATION_TOKEN", savedWayland);
    qputenv("DESKTOP_STARTUP_ID", savedStartup);
    // qgetenv gives an empty array for an unset variable too, so an empty saved value is put back
    // as unset.
    if (savedWayland.isEmpty()) qunsetenv("XDG_ACTIVATION_TOKEN");
    if (savedStartup.isEmpty()) qunsetenv("DESKTOP_STARTUP_ID");
}

// Qt's X11 platform takes DESKTOP_STARTUP_ID out of the environment when the application
// starts: the token kept before is what the hand-over sends.
TEST(WindowActivationTest, TheTokenKeptBeforeTheApplicationOutlivesTheEnvironments) {
    const QByteArray saved = qgetenv("DESKTOP_STARTUP_ID");
    // The Wayland token would win over the startup id, so it has to be out of the way.
    qunsetenv("XDG_ACTIVATION_TOKEN");
    qputenv("DESKTOP_STARTUP_ID", "kde-3_TIME12");
    rememberActivationTokenOfThisStart();
    qunsetenv("DESKTOP_STARTUP_ID");
    EXPECT_EQ(activationTokenOfThisStart(), QStringLiteral("kde-3_TIME12"));
    if (!saved.isEmpty()) qputenv("DESKTOP_STARTUP_ID", saved);
}

TEST(WindowActivationTest, AStartupIdsTimeIsTheNumberAfterItsLastTimeMark) {
    // 99999999999 is above 4294967295, the largest quint32, so it gives no time instead of a
    // wrapped one. With two marks the later one counts: 77, not 1.
    const QList<std::pair<QString, std::optional<quint32>>> cases{
        {"gnome-shell-2361-host-velm_rodavuz-3_TIME4143268", 4143268u},
        {"a_TIME1_TIME77", 77u},
        {"no-time-here", std::nullopt},
        {"broken_TIMEx12", std::nullopt},
        {"too-big_TIME99999999999", std::nullopt},
    };
    for (const auto& [id, time] : cases) EXPECT_EQ(startupIdTime(id), time) << id.toStdString();
}

TEST(ProgramExitTest, AnExitAskedBeforeTheLoopRunsEndsTheLoopOnceItRuns) {
    // exec() starts a new loop, and a plain exit() called before it would be forgotten.
    exitOnceTheLoopRuns(3);
    // A lost exit would leave the loop running: this guard ends it with another code.
    core::TimerHandle guard = core::clock().singleShot(10000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 3);
}

}  // namespace
}  // namespace velm::runner
