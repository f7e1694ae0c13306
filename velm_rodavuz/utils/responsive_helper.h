#pragma once

#include <limits>

namespace velm::app {

// The platform the theme targets.
enum class TargetPlatform { android, iOS, fuchsia, linux, macOS, windows };

struct DialogConstraints {
    double maxWidth = std::numeric_limits<double>::infinity();
    double maxHeight = std::numeric_limits<double>::infinity();
};

// When the window gets the desktop layout (rail, split view, screens as dialogs), from its
// width in logical pixels. Every threshold is "at least".
namespace ResponsiveHelper {
inline constexpr double kDesktopWidth = 600;
inline constexpr double kWideWidth = 900;

bool isDesktop(double width);
bool isDesktopPlatform(TargetPlatform platform);
// From 600 on a desktop platform; from 900 anywhere.
bool shouldShowDesktopLayout(double width, TargetPlatform platform);
DialogConstraints getDialogConstraints(double width);
// The platform this build runs on.
TargetPlatform currentPlatform();
}  // namespace ResponsiveHelper

}  // namespace velm::app
