#include "runner/window_theme.h"

#include "platform/system_theme.h"

namespace velm::runner {

void WindowTheme::applySystemTheme() {
    if (setByApp_) return;
    std::optional<bool> dark = system_.prefersDark();
    // A desktop that does not say leaves the decoration's default.
    if (dark) write(*dark);
}

void WindowTheme::setByApp(bool dark, bool windowExists) {
    if (!windowExists) return;
    setByApp_ = true;
    write(dark);
}

void WindowTheme::write(bool dark) {
    titleBarDark_ = dark;
    if (applier_) applier_(dark);
}

}  // namespace velm::runner
