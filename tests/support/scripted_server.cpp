/*
 * Speaks enough HTTP/1.1 to answer a client under test, and passes websocket upgrades on to a
 * QWebSocketServer that does not listen itself. onReadable() cuts the incoming bytes into
 * requests; answer() records each one, takes the first matching expectation out of the list and
 * has write() send its reply, or parks the request in held_ until releaseHeld(). All of this runs
 * on signals, so the event loop has to turn, and an expectation must be in place before its
 * request arrives. Websocket connections are numbered from 0 in the order they are accepted.
 */
#include "tests/support/scripted_server.h"

#include <QJsonObject>

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

namespace velm::test {

// The buffer keeps bytes that were read but do not yet make a whole request. The QPointer turns
// null when the socket object is destroyed.
struct ScriptedServer::Peer {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
};

// Entries stay in wsPeers_ after a disconnect, so a connection's number and its received messages
// remain valid.
struct ScriptedServer::WsPeer {
    QPointer<QWebSocket> socket;
    QUrl url;
    QList<QJsonObject> received;
};

namespace {

// The first header of that name wins; a missing one gives an empty value, the same as a header
// sent empty.
QByteArray findHeader(const ScriptedServer::Headers& headers, const QByteArray& name) {
    for (const auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    }
    return {};
}

QByteArray reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

}  // namespace

// "/a%20b?x=1" gives "/a b". Expectations are compared with this decoded form, so expect() takes
// the path unescaped and without a query.
QString ScriptedServer::Request::path() const {
    const int q = target.indexOf('?');
    return QUrl::fromPercentEncoding(q < 0 ? target : target.left(q));
}

QByteArray ScriptedServer::Request::rawQuery() const {
    const int q = target.indexOf('?');
    return q < 0 ? QByteArray() : target.mid(q + 1);
}

QByteArray ScriptedServer::Request::header(const QByteArray& name) const { return findHeader(headers, name); }

// An empty or malformed body gives Undefined, which differs from an empty object.
QJsonValue ScriptedServer::Request::json() const {
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isObject()) return doc.object();
    if (doc.isArray()) return doc.array();
    return QJsonValue(QJsonValue::Undefined);
}

ScriptedServer::Reply ScriptedServer::Reply::session(const QString& access, const QString& refresh) {
    return json(200, QJsonObject{{"access_token", access},
                                 {"token_type", "bearer"},
                                 {"expires_in", 3600},
                                 {"refresh_token", refresh},
                                 {"user", QJsonObject{{"id", "user-1"}}}});
}

ScriptedServer::Reply ScriptedServer::Reply::json(int status, const QJsonValue& body) {
    Reply r;
    r.status = status;
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    // QJsonDocument holds just an object or an array, so another value is wrapped in an array and
    // the brackets are cut off: true becomes [true] and then true.
    if (body.isObject()) r.body = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    else if (body.isArray()) r.body = QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
    else r.body = QJsonDocument(QJsonArray{body}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    return r;
}

ScriptedServer::Reply ScriptedServer::Reply::empty(int status) {
    Reply r;
    r.status = status;
    return r;
}

ScriptedServer::ScriptedServer()
    : tcp_(std::make_unique<QTcpServer>()),
      ws_(std::make_unique<QWebSocketServer>(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode)) {
    QObject::connect(tcp_.get(), &QTcpServer::newConnection, this, [this]() { onNewConnection(); });
    QObject::connect(ws_.get(), &QWebSocketServer::newConnection, this, [this]() { onWsConnection(); });
    // Port 0 lets the system pick a free one, which port() reports afterwards.
    if (!tcp_->listen(QHostAddress::LocalHost, 0)) qFatal("ScriptedServer: cannot listen");
}

ScriptedServer::~ScriptedServer() {
    for (auto& p : wsPeers_) {
        if (p->socket) p->socket->abort();
    }
    for (auto& p : peers_) {
        if (p->socket) p->socket->abort();
    }
}

QUrl ScriptedServer::url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port())); }
quint16 ScriptedServer::port() const { return tcp_->serverPort(); }

void ScriptedServer::expect(const QByteArray& method, const QString& path, Reply reply,
                            std::function<bool(const Request&)> matcher) {
    expectations_.append({method, path, std::move(reply), std::move(matcher)});
}

int ScriptedServer::pendingExpectations() const { return int(expectations_.size()); }

void ScriptedServer::releaseHeld(const Reply& reply) {
    // The list is emptied before the writes, so a request held while they run waits for the next
    // call.
    auto held = std::move(held_);
    held_.clear();
    for (auto& [socket, request] : held) {
        if (socket) write(socket, request, reply);
    }
}

void ScriptedServer::onNewConnection() {
    // One signal can stand for several waiting connections, so the queue is drained.
    while (QTcpSocket* socket = tcp_->nextPendingConnection()) {
        auto peer = std::make_unique<Peer>();
        peer->socket = socket;
        Peer* raw = peer.get();
        peers_.push_back(std::move(peer));
        // The raw pointer stays good while peers_ grows, since the vector moves the unique_ptrs
        // and not the peers.
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, raw]() { onReadable(raw); });
    }
}

void ScriptedServer::onReadable(Peer* peer) {
    QTcpSocket* socket = peer->socket;
    if (!socket) return;
    if (peer->buffer.isEmpty()) {
        // An upgrade request goes to the websocket server untouched: look before reading.
        const QByteArray head = socket->peek(8192);
        // With the head incomplete nothing has been consumed, and the next readyRead looks again.
        // The end of the head has to lie within the 8192 bytes peeked.
        const int end = head.indexOf("\r\n\r\n");
        if (end < 0) return;
        if (head.left(end).toLower().contains("upgrade: websocket")) {
            // Our handler must be off the socket before the handover, or it would compete for the
            // websocket bytes. Clearing the parent keeps the TCP server from deleting the socket
            // as its child.
            QObject::disconnect(socket, nullptr, this, nullptr);
            socket->setParent(nullptr);
            ws_->handleConnection(socket);
            return;
        }
    }
    peer->buffer += socket->readAll();
    // Each pass takes one whole request, so several that arrived together are answered in order,
    // and a partial one stays in the buffer.
    for (;;) {
        const int end = peer->buffer.indexOf("\r\n\r\n");
        if (end < 0) return;
        const QList<QByteArray> lines = peer->buffer.left(end).split('\n');
        Request request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        qsizetype length = 0;
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const int colon = line.indexOf(':');
            if (colon <= 0) continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("content-length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
        }
        // The 4 is the blank-line separator: with end at 40 and a length of 10, the request is
        // whole at 54 bytes. Without a Content-Length the body counts as empty.
        if (peer->buffer.size() < end + 4 + length) return;
        request.body = peer->buffer.mid(end + 4, length);
        peer->buffer.remove(0, end + 4 + length);
        answer(peer, request);
    }
}

void ScriptedServer::answer(Peer* peer, const Request& request) {
    // Recorded before matching, so requests() also holds the held and the unexpected ones.
    requests_.append(request);
    for (int i = 0; i < expectations_.size(); ++i) {
        const Expectation& e = expectations_[i];
        // Expectations are tried in the order they were added, so two for the same method and path
        // answer the first and the second such request in turn.
        if (e.method != request.method || e.path != request.path()) continue;
        if (e.matcher && !e.matcher(request)) continue;
        // Copied because e refers into the list, and removeAt() ends that element.
        const Reply reply = e.reply;
        expectations_.removeAt(i);
        if (reply.hold) {
            held_.append({peer->socket.data(), request});
            return;
        }
        write(peer->socket, request, reply);
        return;
    }
    // An immediate answer lets the client fail at once instead of waiting for its time-out.
    unexpected_.append(request);
    write(peer->socket, request, Reply::json(599, QJsonObject{{"message", "unexpected request"}}));
}

void ScriptedServer::write(QTcpSocket* socket, const Request& request, const Reply& reply) {
    if (!socket) return;
    // drop wins over raw, and raw over the normal answer. Raw bytes may carry no length, so the
    // connection is closed once they are sent.
    if (reply.drop) {
        socket->abort();
        return;
    }
    if (!reply.raw.isEmpty()) {
        socket->write(reply.raw);
        socket->disconnectFromHost();
        return;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason(reply.status) + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    // Added to every normal answer, so a reply's own headers should not include it. For HEAD it
    // still gives the body's size, though the body is left out.
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    out += "Connection: keep-alive\r\n\r\n";
    if (request.method != "HEAD") out += reply.body;
    socket->write(out);
}

void ScriptedServer::onWsConnection() {
    while (QWebSocket* socket = ws_->nextPendingConnection()) {
        auto peer = std::make_unique<WsPeer>();
        peer->socket = socket;
        peer->url = socket->requestUrl();
        // Taken before the push, so it equals the new entry's position.
        const int index = int(wsPeers_.size());
        wsPeers_.push_back(std::move(peer));
        QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, index](const QString& text) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            // Stored before the handler runs, so the handler already finds the message in
            // wsReceived(). Text that is not a JSON object is stored as an empty object.
            wsPeers_[index]->received.append(message);
            if (!wsHandler_) return;
            for (const QJsonObject& out : wsHandler_(index, message)) wsSend(index, out);
        });
    }
}

// at() throws std::out_of_range for a number that has not connected yet.
QUrl ScriptedServer::wsRequestUrl(int connection) const { return wsPeers_.at(connection)->url; }

bool ScriptedServer::wsConnected(int connection) const {
    const auto& s = wsPeers_.at(connection)->socket;
    return s && s->state() == QAbstractSocket::ConnectedState;
}

const QList<QJsonObject>& ScriptedServer::wsReceived(int connection) const { return wsPeers_.at(connection)->received; }

// Grouped by connection number, so the order across connections is not the order of arrival.
QList<QJsonObject> ScriptedServer::wsReceivedAll() const {
    QList<QJsonObject> all;
    for (const auto& p : wsPeers_) all += p->received;
    return all;
}

void ScriptedServer::wsSend(int connection, const QJsonObject& message) {
    const auto& s = wsPeers_.at(connection)->socket;
    if (s) s->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void ScriptedServer::wsDrop(int connection) {
    const auto& s = wsPeers_.at(connection)->socket;
    // abort() closes without the closing handshake that close() would perform.
    if (s) s->abort();
}

}  // namespace velm::test
