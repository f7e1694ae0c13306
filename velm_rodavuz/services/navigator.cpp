/*
 * Keeps the routes in a vector whose last element is the one on top, and announces a change by a
 * signal after the vector was altered. Pushing, replacing and showing all end in add, which hands
 * out the handle; close later finds a dialog or sheet by it.
 */
#include "velm_rodavuz/services/navigator.h"

#include "core/activity.h"

#include <algorithm>

namespace velm::app {

int Navigator::add(const QString& name, const QVariantMap& arguments, RouteKind kind) {
    // The views build the route while the change is announced: a stall then names it.
    const core::ActivityScope activity(QStringLiteral("route ") + name);
    // Handles count up from 1 and are not reused, so an old handle cannot hit a newer route.
    routes_.push_back(Route{nextHandle_++, name, arguments, kind});
    Q_EMIT changed();
    return routes_.back().handle;
}

void Navigator::setWindowWidth(double width) {
    if (width == windowWidth_) return;
    windowWidth_ = width;
    Q_EMIT windowWidthChanged();
}

int Navigator::push(const QString& name, const QVariantMap& arguments) { return add(name, arguments, RouteKind::page); }

int Navigator::replace(const QString& name, const QVariantMap& arguments) {
    // The removal is not announced by itself, so listeners hear of one change. With a dialog or
    // sheet on top nothing is removed and the new page goes above it.
    if (!routes_.empty() && routes_.back().kind == RouteKind::page) routes_.pop_back();
    return add(name, arguments, RouteKind::page);
}

bool Navigator::pop() {
    if (routes_.size() < 2 || routes_.back().kind != RouteKind::page) return false;
    // The views tear the route down while the change is announced.
    const core::ActivityScope activity(QStringLiteral("route closed ") + routes_.back().name);
    routes_.pop_back();
    Q_EMIT changed();
    return true;
}

void Navigator::popUntil(const std::function<bool(const Route&)>& predicate) {
    bool popped = false;
    // Kinds are not looked at, so dialogs and sheets go too; changed is emitted once for the whole
    // run.
    while (routes_.size() > 1 && !predicate(routes_.back())) {
        routes_.pop_back();
        popped = true;
    }
    if (popped) Q_EMIT changed();
}

int Navigator::showDialog(const QString& name, const QVariantMap& arguments) {
    return add(name, arguments, RouteKind::dialog);
}

int Navigator::showSheet(const QString& name, const QVariantMap& arguments) {
    return add(name, arguments, RouteKind::sheet);
}

bool Navigator::close(int handle) {
    auto it = std::find_if(routes_.begin(), routes_.end(), [handle](const Route& r) {
        return r.handle == handle && r.kind != RouteKind::page;
    });
    if (it == routes_.end()) return false;
    routes_.erase(it);
    Q_EMIT changed();
    return true;
}

QStringList Navigator::routeNames() const {
    QStringList names;
    for (const Route& r : routes_) names << r.name;
    return names;
}

}  // namespace velm::app
