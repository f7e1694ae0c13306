#include "backend/devserver/http_listener.h"

#include <QTcpSocket>

#include <algorithm>

namespace velm::devserver {

HttpListener::HttpListener(HttpLimits limits, HttpConnection::Handler handler, HttpConnection::Upgrade upgrade,
                           QObject* parent)
    : QTcpServer(parent), limits_(limits), handler_(std::move(handler)), upgrade_(std::move(upgrade)) {}

HttpListener::~HttpListener() {
    for (auto* connection : std::as_const(connections_)) {
        disconnect(connection, nullptr, this, nullptr);
        delete connection;
    }
}

int HttpListener::idleCount() const {
    return int(std::count_if(connections_.begin(), connections_.end(), [](auto* c) { return c->isIdle(); }));
}

bool HttpListener::makeRoom() {
    const auto open = [this] { return connectionCount() + (alsoOpen_ ? alsoOpen_() : 0); };
    if (open() < limits_.maxConnections) return true;
    HttpConnection* oldest = nullptr;
    for (auto* c : std::as_const(connections_)) {
        if (c->isIdle() && (!oldest || c->idleSince() < oldest->idleSince())) oldest = c;
    }
    if (!oldest) return false;
    oldest->close();
    return open() < limits_.maxConnections;
}

void HttpListener::incomingConnection(qintptr descriptor) {
    auto* socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    if (!makeRoom()) {
        socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 39\r\n"
                      "Connection: close\r\n\r\n{\"message\":\"Too many open connections\"}");
        socket->setParent(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        socket->disconnectFromHost();
        return;
    }
    auto* connection = new HttpConnection(socket, limits_, handler_, upgrade_, this);
    connections_.insert(connection);
    connect(connection, &HttpConnection::closed, this, [this](HttpConnection* c) {
        if (connections_.remove(c)) c->deleteLater();
    });
}

}  // namespace velm::devserver
