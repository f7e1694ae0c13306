#include "velm_rodavuz/utils/responsive_helper.h"

namespace velm::app::ResponsiveHelper {

bool isDesktop(double width) { return width >= kDesktopWidth; }

bool isDesktopPlatform(TargetPlatform platform) {
    return platform == TargetPlatform::windows || platform == TargetPlatform::macOS || platform == TargetPlatform::linux;
}

bool shouldShowDesktopLayout(double width, TargetPlatform platform) {
    return (isDesktop(width) && isDesktopPlatform(platform)) || width >= kWideWidth;
}

DialogConstraints getDialogConstraints(double width) {
    if (width >= kWideWidth) return {600, 800};
    if (width >= kDesktopWidth) return {500, 700};
    return {};
}

TargetPlatform currentPlatform() {
#if defined(Q_OS_WIN) || defined(_WIN32)
    return TargetPlatform::windows;
#elif defined(__APPLE__)
    return TargetPlatform::macOS;
#else
    return TargetPlatform::linux;
#endif
}

}  // namespace velm::app::ResponsiveHelper
