#pragma once

#include "runner/window_theme.h"

class QWindow;

namespace velm::runner {

// Where the title bar's look goes on this desktop: on X11 the window's "_GTK_THEME_VARIANT"
// hint ("dark" or "light"), which the window manager's decoration reads. Elsewhere nothing:
// Wayland's decorations follow the desktop portal's setting themselves.
WindowTheme::Applier titleBarThemeApplier(QWindow& window);

}  // namespace velm::runner
