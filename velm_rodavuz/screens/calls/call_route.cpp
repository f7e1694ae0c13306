/*
 * Opens the call screen as a page and gives it the means to check for that page and close it. The
 * page is pushed first because both route callbacks are built around its handle; only then is the
 * screen started. Counting goes by route name instead, so it finds a call screen whoever opened
 * it.
 */
#include "velm_rodavuz/screens/calls/call_route.h"

#include "velm_rodavuz/screens/chat/chat_screen_info_routes.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QUrl>

#include <algorithm>

namespace velm::app {

namespace {
const QUrl kActiveCallView(QStringLiteral("qrc:/velm/qml/calls/ActiveCallScreen.qml"));
}  // namespace

int buildActiveCallRoute(Navigator& navigator, SnackBarHost* snackBars, ActiveCallScreen::Input input) {
    auto* screen = new ActiveCallScreen(std::move(input), QPointer<SnackBarHost>(snackBars));
    const int handle = ChatScreenInfoRoutes::pushOwnedPage(navigator, activeCallRouteName(), screen, kActiveCallView);
    QPointer<Navigator> nav(&navigator);
    ActiveCallScreen::Route route;
    // Both callbacks hold the navigator weakly: once it is gone, the page counts as not shown and
    // close does nothing.
    route.isShown = [nav, handle]() {
        if (!nav) return false;
        const auto& routes = nav->routes();
        return std::any_of(routes.begin(), routes.end(), [handle](const Route& r) { return r.handle == handle; });
    };
    // Only its own page: a call screen under another page is left to its back button.
    route.close = [nav, handle]() {
        if (nav && !nav->routes().empty() && nav->routes().back().handle == handle) nav->pop();
    };
    screen->start(std::move(route));
    return handle;
}

int activeCallRouteCount(const Navigator& navigator) {
    const QString name = activeCallRouteName();
    return int(std::count_if(navigator.routes().begin(), navigator.routes().end(),
                             [&name](const Route& r) { return r.name == name; }));
}

}  // namespace velm::app
