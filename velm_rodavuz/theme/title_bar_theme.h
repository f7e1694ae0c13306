#pragma once

#include "velm_rodavuz/theme/theme_notifier.h"

#include <optional>

namespace velm::app {

class FrameScheduler;

// Keeps the host window's title bar dark or light in step with the effective theme, over
// the channel "com.velm/titlebar". Sends on the first update and then only when the value
// changes; each call goes out after the current frame.
class TitleBarTheme {
public:
    static constexpr const char* kChannel = "com.velm/titlebar";
    static constexpr const char* kMethod = "setDarkMode";

    explicit TitleBarTheme(FrameScheduler& frames) : frames_(frames) {}

    // Dark when the mode is dark, or system while the platform is dark.
    static bool wantsDark(ThemeMode mode, bool platformDark);
    void update(ThemeMode mode, bool platformDark);
    std::optional<bool> lastSent() const { return last_; }

private:
    FrameScheduler& frames_;
    std::optional<bool> last_;
};

}  // namespace velm::app
