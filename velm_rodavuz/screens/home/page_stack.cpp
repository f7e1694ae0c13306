#include "velm_rodavuz/screens/home/page_stack.h"

#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/navigator.h"

#include "core/clock.h"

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
    QString transition;
    qint64 createdMs = 0;
    core::TimerHandle leaving;
};

PageStack::PageStack(Navigator& navigator, QObject* parent) : QObject(parent), navigator_(navigator) {
    connect(&navigator_, &Navigator::changed, this, &PageStack::sync);
    sync();
}

PageStack::~PageStack() {
    for (auto& [handle, entry] : entries_) delete entry;
    for (auto& [handle, entry] : closing_) delete entry;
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
        entry->transition = route.arguments.value(QStringLiteral("transition")).toString();
        entry->createdMs = core::Clock::instance().monotonicMs();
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
        const int handle = it->first;
        it = entries_.erase(it);
        changed = true;
        if (gone->transition == QLatin1String("fadeSlide")) {
            // Drawn a little longer while it slides away.
            closing_[handle] = gone;
            gone->leaving = core::Clock::instance().singleShot(kLeaveMs, [this, handle]() {
                auto found = closing_.find(handle);
                if (found == closing_.end()) return;
                Entry* left = found->second;
                closing_.erase(found);
                Q_EMIT this->changed();
                left->owner.release()->deleteLater();
                delete left;
            });
            continue;
        }
        // The view still holds the model until it has redrawn.
        gone->owner.release()->deleteLater();
        delete gone;
    }
    if (changed) Q_EMIT this->changed();
}

QVariantList PageStack::pages() const {
    std::map<int, std::pair<const Entry*, bool>> all;
    for (const auto& [handle, entry] : entries_) all[handle] = {entry, false};
    for (const auto& [handle, entry] : closing_) all[handle] = {entry, true};
    const qint64 now = core::Clock::instance().monotonicMs();
    QVariantList out;
    for (const auto& [handle, shown] : all) {
        const Entry* entry = shown.first;
        out << QVariantMap{{"handle", handle},
                           {"source", entry->instance.source},
                           {"model", QVariant::fromValue(entry->instance.model)},
                           {"dialog", entry->dialog},
                           {"transition", entry->transition},
                           {"entering", !shown.second && now - entry->createdMs < kEnterMs},
                           {"closing", shown.second}};
    }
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
