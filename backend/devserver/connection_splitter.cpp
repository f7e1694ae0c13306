/*
 * Sorts accepted sockets by their request head. incomingConnection() marks a socket undecided and
 * starts a time-out, and inspect() peeks at the head on each readyRead until it is complete or
 * fills the limit. The socket then goes either to onUpgrade_ or to the pending queue, and the mark
 * is cleared so that the time-out no longer applies.
 */
#include "backend/devserver/connection_splitter.h"

#include <QPointer>
#include <QTcpSocket>

#include <memory>

namespace velm::devserver {

ConnectionSplitter::ConnectionSplitter(std::function<void(QTcpSocket*)> onUpgrade, QObject* parent)
    : QTcpServer(parent), onUpgrade_(std::move(onUpgrade)) {}

bool ConnectionSplitter::isRealtimeUpgrade(const QByteArray& head) {
    const QList<QByteArray> lines = head.left(head.indexOf("\r\n\r\n")).split('\n');
    const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
    if (request.size() != 3 || request[0] != "GET") return false;
    // The query is cut off, so "/realtime/v1/websocket?vsn=1" still matches the path.
    const QByteArray path = request[1].left(request[1].indexOf('?') < 0 ? request[1].size() : request[1].indexOf('?'));
    if (path != "/realtime/v1/websocket") return false;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0) continue;
        if (line.left(colon).trimmed().toLower() == "upgrade" && line.mid(colon + 1).trimmed().toLower() == "websocket") {
            return true;
        }
    }
    return false;
}

void ConnectionSplitter::incomingConnection(qintptr descriptor) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        socket->deleteLater();
        return;
    }
    // A client that never finishes its request head is dropped.
    auto timer = std::make_shared<core::TimerHandle>();
    // The timer may fire after the socket is deleted, so it holds a guarded pointer.
    QPointer<QTcpSocket> guard(socket);
    *timer = core::clock().singleShot(kHeadTimeoutMs, [guard]() {
        if (guard && guard->property("velm_undecided").toBool()) guard->abort();
    });
    socket->setProperty("velm_undecided", true);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, timer]() {
        inspect(socket);
        if (!socket->property("velm_undecided").toBool()) timer->cancel();
    });
    connect(socket, &QTcpSocket::disconnected, socket, [socket]() {
        if (socket->property("velm_undecided").toBool()) socket->deleteLater();
    });
}

void ConnectionSplitter::inspect(QTcpSocket* socket) {
    const QByteArray head = socket->peek(kMaxHeadBytes);
    if (!head.contains("\r\n\r\n") && head.size() < kMaxHeadBytes) return;  // wait for the rest
    socket->setProperty("velm_undecided", false);
    // Both of the splitter's connections go before the handover: the readyRead emitted below must
    // not come back here, and the new holder decides when the socket is deleted.
    socket->disconnect(this);
    QObject::disconnect(socket, &QTcpSocket::disconnected, socket, nullptr);
    if (isRealtimeUpgrade(head)) {
        onUpgrade_(socket);
        return;
    }
    addPendingConnection(socket);
    // addPendingConnection only queues the socket, and the decision may come long after the
    // accept, so the signal is raised here.
    Q_EMIT newConnection();
    // The HTTP server listens for readyRead from now on; the head is already waiting.
    Q_EMIT socket->readyRead();
}

}  // namespace velm::devserver
