#pragma once

#include "core/thread_poster.h"

#include <QJsonValue>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace velm::core {

namespace detail {
struct PortState;
}

class SendPort;

// The receiving end of a port, owned by the thread context that opened it: each message
// sent to it runs the handler there on a later turn, in the order sent. Closing it (or
// destroying it) drops what is still on the way. Close it on its own thread.
class ReceivePort {
public:
    using Handler = std::function<void(const QJsonValue& message)>;
    explicit ReceivePort(Handler handler);
    ~ReceivePort();
    ReceivePort(const ReceivePort&) = delete;
    ReceivePort& operator=(const ReceivePort&) = delete;

    SendPort sendPort() const;
    void close();

private:
    std::shared_ptr<detail::PortState> state_;
};

// The sending side of a port; any thread may hold one and send through it.
class SendPort {
public:
    // Never fails; a closed port drops the message.
    void send(QJsonValue message) const;
    bool operator==(const SendPort& other) const { return state_ == other.state_; }

private:
    friend class ReceivePort;
    explicit SendPort(std::shared_ptr<detail::PortState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::PortState> state_;
};

// The process-wide names under which thread contexts find each other's ports.
namespace port_names {
// Registering a name again replaces the earlier port.
void registerPortWithName(const SendPort& port, const QString& name);
std::optional<SendPort> lookupPortByName(const QString& name);
// True when the name was registered.
bool removePortNameMapping(const QString& name);
}  // namespace port_names

}  // namespace velm::core
