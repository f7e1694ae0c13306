/*
 * Collects the bytes of each connection until a whole request has arrived, records it, and replies
 * at once or when a test calls answer(). Requests and sockets are appended together, so an index
 * into requests() also picks the connection to answer. Everything runs from Qt signals and so
 * needs a running event loop.
 */
#include "tests/velm_chat/scripted_auth_server.h"

#include <QHostAddress>

namespace velm::test {

QByteArray ScriptedAuthServer::Request::header(const QByteArray& name) const {
    for (const auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    }
    return {};
}

ScriptedAuthServer::ScriptedAuthServer() {
    // Port 0 lets the system pick a free port, which url() reads back.
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this]() {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            socket->setParent(&server_);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket]() { onData(socket); });
        }
    });
}

QString ScriptedAuthServer::url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }

int ScriptedAuthServer::count(const QByteArray& targetPrefix) const {
    int n = 0;
    for (const auto& r : requests_) n += r.target.startsWith(targetPrefix) ? 1 : 0;
    return n;
}

void ScriptedAuthServer::onData(QTcpSocket* socket) {
    // The unfinished part is kept on the socket itself, so parallel connections do not mix.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        socket->setProperty("buffer", buffer);
        return;
    }
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    Request request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon < 0) continue;
        request.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    length = request.header("Content-Length").toLongLong();
    // With headerEnd at 100 and a length of 20, 124 bytes are needed; until then the next read
    // parses from the start again. A missing length counts as 0.
    if (buffer.size() < headerEnd + 4 + length) {
        socket->setProperty("buffer", buffer);
        return;
    }
    socket->setProperty("buffer", QByteArray());
    request.body = buffer.mid(headerEnd + 4, length);
    requests_.append(request);
    sockets_.append(socket);
    // Recording comes first, so a handler that calls count() already sees this request.
    if (auto reply = handler ? handler(request) : std::nullopt) write(socket, *reply);
}

void ScriptedAuthServer::answer(int index, const Reply& reply) {
    // An index out of range or a socket already deleted gives null, and nothing is sent.
    if (QTcpSocket* socket = sockets_.value(index)) write(socket, reply);
}

void ScriptedAuthServer::write(QTcpSocket* socket, const Reply& reply) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " Scripted\r\nContent-Type: application/json\r\n" +
                     "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    socket->write(out);
    socket->flush();
    socket->disconnectFromHost();
}

}  // namespace velm::test
