#pragma once

#include "backend/devserver/http_limits.h"
#include "backend/devserver/http_request_reader.h"
#include "core/clock.h"

#include <QObject>

#include <functional>
#include <utility>

class QTcpSocket;

namespace velm::devserver {

struct HttpCall;
struct HttpReply;

// One client connection: reads one request at a time within the limits, hands it on,
// writes the answer, and closes the connection when it idles, dawdles or misbehaves.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(HttpConnection*, HttpCall)>;
    // Takes a socket whose unread head asks for the realtime websocket; the connection is closed then.
    using Upgrade = std::function<void(QTcpSocket*)>;

    HttpConnection(QTcpSocket* socket, const HttpLimits& limits, Handler handler, Upgrade upgrade = {},
                   QObject* parent = nullptr);
    ~HttpConnection() override;

    // Answers the request handed on last; afterwards the next one is read.
    void respond(const HttpReply& reply);
    // No request under way: the connection may be closed to make room.
    bool isIdle() const;
    // When it last finished a request (or opened): the time, then the order of events.
    std::pair<qint64, quint64> idleSince() const { return idleSince_; }
    QString peerAddress() const;
    void close();

Q_SIGNALS:
    void closed(HttpConnection* connection);

private:
    void readAvailable();
    enum class Peek { Http, Wait, HandedOver };
    Peek peekUpgrade();
    void refuse(int status, const QString& message);
    void write(const HttpReply& reply, bool keepAlive);
    void armTimer();

    QTcpSocket* socket_;
    HttpLimits limits_;
    Handler handler_;
    Upgrade upgrade_;
    HttpRequestReader reader_;
    QByteArray pending_;  // read from the socket, not yet taken by the reader
    bool busy_ = false;
    bool closing_ = false;
    bool closed_ = false;
    bool continueSent_ = false;
    bool keepAlive_ = true;
    bool awaitingHead_ = false;  // unread: it may be a websocket upgrade
    std::pair<qint64, quint64> idleSince_;
    HttpRequestReader::State timedState_ = HttpRequestReader::State::Failed;
    core::TimerHandle timer_;
};

// The reason phrase of a status code.
QByteArray reasonPhrase(int status);

}  // namespace velm::devserver
