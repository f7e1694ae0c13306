#include "backend/devserver/http_connection.h"

#include "backend/devserver/http_exchange.h"
#include "backend/devserver/realtime_upgrade.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QTcpSocket>

#include <atomic>

namespace velm::devserver {
namespace {

constexpr qint64 kReadChunk = 64 * 1024;

std::pair<qint64, quint64> stamp() {
    static std::atomic<quint64> order{0};
    return {core::clock().monotonicMs(), ++order};
}

}  // namespace

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
    }
}

HttpConnection::HttpConnection(QTcpSocket* socket, const HttpLimits& limits, Handler handler, Upgrade upgrade,
                               QObject* parent)
    : QObject(parent), socket_(socket), limits_(limits), handler_(std::move(handler)), upgrade_(std::move(upgrade)),
      reader_(limits) {
    socket_->setParent(this);
    // Unread bytes stay in the kernel: a client cannot make us buffer more than a chunk.
    socket_->setReadBufferSize(kReadChunk);
    idleSince_ = stamp();
    connect(socket_, &QTcpSocket::readyRead, this, &HttpConnection::readAvailable);
    connect(socket_, &QTcpSocket::disconnected, this, &HttpConnection::close);
    connect(socket_, &QTcpSocket::bytesWritten, this, [this] {
        if (closing_ && socket_->bytesToWrite() == 0) socket_->disconnectFromHost();
    });
    armTimer();
}

HttpConnection::~HttpConnection() = default;

QString HttpConnection::peerAddress() const { return socket_->peerAddress().toString(); }

bool HttpConnection::isIdle() const { return !busy_ && !awaitingHead_ && reader_.state() == HttpRequestReader::State::Idle; }

void HttpConnection::close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    closing_ = true;
    busy_ = false;
    socket_->abort();
    Q_EMIT closed(this);
}

// One timer for the phase the connection is in: waiting for a request, its head, or its
// body. Each phase has its own bound; work under way has none.
void HttpConnection::armTimer() {
    const auto state = busy_          ? HttpRequestReader::State::Complete
                       : awaitingHead_ ? HttpRequestReader::State::ReadingHead
                                       : reader_.state();
    if (state == timedState_) return;
    timedState_ = state;
    timer_.cancel();
    qint64 ms = 0;
    if (state == HttpRequestReader::State::Idle) ms = limits_.idleTimeoutMs;
    else if (state == HttpRequestReader::State::ReadingHead) ms = limits_.headTimeoutMs;
    else if (state == HttpRequestReader::State::ReadingBody) ms = limits_.bodyTimeoutMs;
    if (ms <= 0) return;
    timer_ = core::clock().singleShot(ms, [this, state] {
        if (state == HttpRequestReader::State::Idle) close();
        else refuse(408, "Request timeout");
    });
}

// The websocket server reads the handshake itself, so an upgrade is recognised before a
// byte of it is read; only a fresh request, with nothing of it buffered here, can be one.
HttpConnection::Peek HttpConnection::peekUpgrade() {
    awaitingHead_ = false;
    if (!upgrade_ || reader_.state() != HttpRequestReader::State::Idle || !pending_.isEmpty()) return Peek::Http;
    const QByteArray head = socket_->peek(kReadChunk);
    if (head.isEmpty() || !mayBeRealtimeUpgrade(head)) return Peek::Http;
    if (!head.contains("\r\n\r\n")) {
        // A head too large to peek at whole is the request reader's to refuse.
        awaitingHead_ = head.size() < kReadChunk && head.size() < limits_.maxHeadBytes;
        return awaitingHead_ ? Peek::Wait : Peek::Http;
    }
    if (!isRealtimeUpgrade(head)) return Peek::Http;
    closed_ = true;
    closing_ = true;
    timer_.cancel();
    socket_->disconnect(this);
    socket_->setParent(parent());  // the listener keeps it until the websocket takes it
    socket_->setReadBufferSize(0);  // the websocket's own frame and message limits apply from here
    QTcpSocket* socket = std::exchange(socket_, nullptr);
    upgrade_(socket);
    Q_EMIT closed(this);
    return Peek::HandedOver;
}

void HttpConnection::readAvailable() {
    while (!busy_ && !closing_) {
        if (pending_.isEmpty()) {
            const Peek peek = peekUpgrade();
            if (peek == Peek::HandedOver) return;
            if (peek == Peek::Wait) break;
            pending_ = socket_->read(kReadChunk);
        }
        if (pending_.isEmpty()) break;
        const qsizetype used = reader_.feed(pending_);
        pending_.remove(0, used);
        const auto state = reader_.state();
        if (state == HttpRequestReader::State::Failed) {
            refuse(reader_.failureStatus(), reader_.failureMessage());
            return;
        }
        if (state == HttpRequestReader::State::ReadingBody && reader_.expectsContinue() && !continueSent_) {
            continueSent_ = true;
            socket_->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        if (state == HttpRequestReader::State::Complete) {
            busy_ = true;
            keepAlive_ = reader_.keepAlive();
            continueSent_ = false;
            armTimer();
            handler_(this, reader_.take());
            return;
        }
        if (used == 0) break;
    }
    armTimer();
}

void HttpConnection::respond(const HttpReply& reply) {
    if (closing_ || !busy_) return;
    busy_ = false;
    write(reply, keepAlive_);
    if (!keepAlive_) return;
    idleSince_ = stamp();
    armTimer();
    // A request that arrived while this one was served.
    if (!pending_.isEmpty() || socket_->bytesAvailable() > 0) readAvailable();
}

void HttpConnection::refuse(int status, const QString& message) {
    busy_ = false;
    write(HttpReply::json(status, QJsonObject{{"message", message}}), false);
}

void HttpConnection::write(const HttpReply& reply, bool keepAlive) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.status != 204) head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    if (!keepAlive) head += "Connection: close\r\n";
    head += "\r\n";
    socket_->write(head);
    if (reply.status != 204) socket_->write(reply.body);
    if (!keepAlive) {
        closing_ = true;
        timer_.cancel();
        timedState_ = HttpRequestReader::State::Failed;
        // A peer that never reads its answer is cut off after the idle bound.
        timer_ = core::clock().singleShot(std::max<qint64>(limits_.idleTimeoutMs, 1), [this] { close(); });
        if (socket_->bytesToWrite() == 0) socket_->disconnectFromHost();
    }
}

}  // namespace velm::devserver
