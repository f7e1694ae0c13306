#include "core/named_ports.h"

#include <QHash>

#include <mutex>

namespace velm::core {

namespace detail {
// The handler and the open flag are touched only on the owning thread: by close() and by
// the deliveries posted there.
struct PortState {
    ThreadPoster poster;
    ReceivePort::Handler handler;
    bool open = true;
};
}  // namespace detail

ReceivePort::ReceivePort(Handler handler)
    : state_(std::make_shared<detail::PortState>(detail::PortState{ThreadPoster::current(), std::move(handler)})) {}

ReceivePort::~ReceivePort() { close(); }

SendPort ReceivePort::sendPort() const { return SendPort(state_); }

void ReceivePort::close() {
    state_->open = false;
    state_->handler = nullptr;
}

void SendPort::send(QJsonValue message) const {
    state_->poster.post([state = state_, message = std::move(message)] {
        if (!state->open || !state->handler) return;
        const ReceivePort::Handler handler = state->handler;  // the handler may close the port
        handler(message);
    });
}

namespace port_names {
namespace {
struct Registry {
    std::mutex mutex;  // names are registered and looked up from every thread
    QHash<QString, SendPort> ports;
};
Registry& registry() {
    static Registry r;
    return r;
}
}  // namespace

void registerPortWithName(const SendPort& port, const QString& name) {
    std::lock_guard lock(registry().mutex);
    registry().ports.insert(name, port);
}

std::optional<SendPort> lookupPortByName(const QString& name) {
    std::lock_guard lock(registry().mutex);
    const auto it = registry().ports.constFind(name);
    if (it == registry().ports.constEnd()) return std::nullopt;
    return *it;
}

bool removePortNameMapping(const QString& name) {
    std::lock_guard lock(registry().mutex);
    return registry().ports.remove(name) > 0;
}
}  // namespace port_names

}  // namespace velm::core
