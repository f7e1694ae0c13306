#pragma once

#include "core/clock.h"

#include <QTcpServer>

#include <functional>

class QTcpSocket;

namespace velm::devserver {

// The devserver's listening socket. It reads (without consuming) the head of each new
// connection: a websocket upgrade of the realtime path goes to onUpgrade, everything else
// to the HTTP server as a pending connection, its bytes still unread.
class ConnectionSplitter : public QTcpServer {
    Q_OBJECT
public:
    static constexpr qint64 kMaxHeadBytes = 16 * 1024;
    static constexpr qint64 kHeadTimeoutMs = 10000;

    explicit ConnectionSplitter(std::function<void(QTcpSocket*)> onUpgrade, QObject* parent = nullptr);

    // Whether a request head asks to upgrade /realtime/v1/websocket to a websocket.
    static bool isRealtimeUpgrade(const QByteArray& head);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void inspect(QTcpSocket* socket);

    std::function<void(QTcpSocket*)> onUpgrade_;
};

}  // namespace velm::devserver
