#include "velm_rodavuz/screens/home/page_stack.h"

#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/navigator.h"

#include <QVariantMap>

#include <memory>
#include <set>

namespace velm::app {

struct PageStack::Entry {
    std::unique_ptr<QObject> owner = std::make_unique<QObject>();  // parent of the page's view-model
    ScreenInstance instance;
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
        if (route.kind != RouteKind::page) continue;
        present.insert(route.handle);
        if (entries_.count(route.handle)) continue;
        auto* entry = new Entry;
        entry->instance = ScreenRegistry::create(ScreenRequest{route.name, route.arguments, {}}, entry->owner.get());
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
                           {"model", QVariant::fromValue(entry->instance.model)}};
    return out;
}

void PageStack::pop() { navigator_.pop(); }

}  // namespace velm::app
