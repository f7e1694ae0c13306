#pragma once

#include "velm_rodavuz/screens/calls/active_call_screen.h"

#include <QString>

namespace velm::app {

class Navigator;
class SnackBarHost;

// The one route every call screen is opened with, on the root navigator.
inline QString activeCallRouteName() { return QStringLiteral("velm_call/active"); }

// Pushes the call screen; answers the route's handle.
int buildActiveCallRoute(Navigator& navigator, SnackBarHost* snackBars, ActiveCallScreen::Input input = {});

// How many call routes the navigator holds.
int activeCallRouteCount(const Navigator& navigator);
inline bool isCallRouteOnStack(const Navigator& navigator) { return activeCallRouteCount(navigator) > 0; }

}  // namespace velm::app
