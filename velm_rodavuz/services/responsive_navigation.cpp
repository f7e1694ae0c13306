/*
 * Decides by window width and platform whether a screen opens as a dialog or as a page; the result
 * tells which, along with the route's handle.
 */
#include "velm_rodavuz/services/responsive_navigation.h"

#include "velm_rodavuz/services/navigator.h"

namespace velm::app {

ResponsiveRoute pushResponsive(Navigator& navigator, double windowWidth, TargetPlatform platform,
                               const QString& name, const QVariantMap& arguments) {
    if (ResponsiveHelper::shouldShowDesktopLayout(windowWidth, platform))
        return {navigator.showDialog(name, arguments), true, ResponsiveHelper::getDialogConstraints(windowWidth)};
    // The constraints stay at their defaults, since they apply to dialogs only.
    return {navigator.push(name, arguments), false, {}};
}

ResponsiveRoute pushResponsive(Navigator& navigator, const QString& name, const QVariantMap& arguments) {
    return pushResponsive(navigator, navigator.windowWidth(), ResponsiveHelper::currentPlatform(), name, arguments);
}

}  // namespace velm::app
