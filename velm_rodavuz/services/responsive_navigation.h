#pragma once

#include "velm_rodavuz/utils/responsive_helper.h"

#include <QString>
#include <QVariantMap>

namespace velm::app {

class Navigator;

struct ResponsiveRoute {
    int handle = 0;
    bool asDialog = false;
    DialogConstraints constraints;  // for a dialog: the largest size it may take
};

// Opens a screen as a dialog on the desktop layout and as a full page otherwise.
ResponsiveRoute pushResponsive(Navigator& navigator, double windowWidth, TargetPlatform platform,
                               const QString& name, const QVariantMap& arguments = {});
// The same in the navigator's window, at the width its view reported.
ResponsiveRoute pushResponsive(Navigator& navigator, const QString& name, const QVariantMap& arguments = {});

}  // namespace velm::app
