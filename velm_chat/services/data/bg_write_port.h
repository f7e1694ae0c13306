#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>

namespace velm::core {
class ReceivePort;
}

class QJsonValue;

namespace velm::chat {

// The main context's port for writes made on other connections to the chat database
// (background contexts, download writers): they post a signal under kPortName and the
// main context's live queries run again. Lives on the main thread.
class BgWritePort {
public:
    static const QString kPortName;  // "velm_chat_bg_writes_main"

    // Receives the "inserted" signals (a message stored by a background context).
    using InsertedHandler = std::function<void(const QJsonObject& signal)>;
    explicit BgWritePort(InsertedHandler onInserted = nullptr);
    ~BgWritePort();
    BgWritePort(const BgWritePort&) = delete;
    BgWritePort& operator=(const BgWritePort&) = delete;

    // Drops an earlier port of this object, opens a new one and registers it under the
    // name, replacing any other registration.
    void setup();
    // Closes the port and removes the name when it is still this port's.
    void teardown();

private:
    void handleSignal(const QJsonValue& message);

    InsertedHandler onInserted_;
    std::unique_ptr<core::ReceivePort> port_;
};

}  // namespace velm::chat
