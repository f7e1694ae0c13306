#include "velm_rodavuz/screens/home/page_stack.h"

#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/navigator.h"

#include <QVariantMap>

#include <memory>
#include <set>

namespace velm::app {

namespace {

// "dialog" is the route of the dialog service's questions, drawn by its own view.
bool isScreen(const Route& route) {
    return route.kind == RouteKind::page ||
           (route.kind == RouteKind::dialog && route.name != QLatin1String("dialog"));
}

}  // namespace

struct PageStack::Entry {
    std::unique_ptr<QObject> owner = std::make_unique<QObject>();  // parent of the page's view-model
    ScreenInstance instance;
    bool dialog = false;
};

PageStack::PageStack(Navigator& navigator, QObject* parent) : QObject(parent), navigator_(navigator) {
    connect(&navigator_, &Navigator::changed, this, &PageStack::sync);
    sync();
}

PageStack::~PageStack() {
    for (auto& [handle, entry] : entries_) delete entry;
}

void PageStack::sync() {
    std::set<int> present;
    bool changed = false;
    const auto& routes = navigator_.routes();
    for (size_t i = 1; i < routes.size(); ++i) {
        const Route& route = routes[i];
        // A dialog route is a screen drawn as a dialog, except the dialog service's own.
        if (!isScreen(route)) continue;
        present.insert(route.handle);
        if (entries_.count(route.handle)) continue;
        auto* entry = new Entry;
        entry->dialog = route.kind == RouteKind::dialog;
        // The screen may close its own route by this handle.
        QVariantMap arguments = route.arguments;
        arguments.insert(QStringLiteral("routeHandle"), route.handle);
        entry->instance = ScreenRegistry::create(ScreenRequest{route.name, arguments, {}}, entry->owner.get());
        entries_[route.handle] = entry;
        changed = true;
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        Entry* gone = it->second;
        it = entries_.erase(it);
        changed = true;
        // The view still holds the model until it has redrawn.
        gone->owner.release()->deleteLater();
        delete gone;
    }
    if (changed) Q_EMIT this->changed();
}

QVariantList PageStack::pages() const {
    QVariantList out;
    for (const auto& [handle, entry] : entries_)
        out << QVariantMap{{"handle", handle},
                           {"source", entry->instance.source},
                           {"model", QVariant::fromValue(entry->instance.model)},
                           {"dialog", entry->dialog}};
    return out;
}

void PageStack::pop() {
    // The back arrow belongs to the top view, which may be a dialog.
    const auto& routes = navigator_.routes();
    if (routes.size() > 1 && routes.back().kind == RouteKind::dialog && isScreen(routes.back())) {
        navigator_.close(routes.back().handle);
        return;
    }
    navigator_.pop();
}

}  // namespace velm::app
