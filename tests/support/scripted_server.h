#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace velm::test {

// A local HTTP/1.1 and websocket server on 127.0.0.1 (one random port) that answers the
// requests a test expects with canned answers and records everything the client sent.
class ScriptedServer : public QObject {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Request {
        QByteArray method;
        QByteArray target;  // as sent: path and raw query
        Headers headers;
        QByteArray body;

        QString path() const;        // decoded path
        QByteArray rawQuery() const;  // the query exactly as sent, without "?"
        QByteArray header(const QByteArray& name) const;
        QJsonValue json() const;
    };

    struct Reply {
        int status = 200;
        Headers headers;
        QByteArray body;
        bool hold = false;            // never answer (time-outs)
        bool drop = false;            // close the connection without an answer
        QByteArray raw;               // bytes written as they are, instead of an answer

        Reply& withHeader(const QByteArray& name, const QByteArray& value) {
            headers.append(qMakePair(name, value));
            return *this;
        }
        static Reply json(int status, const QJsonValue& body);
        static Reply empty(int status = 204);
        // The auth server's answer to a sign-in or refresh grant for "user-1".
        static Reply session(const QString& access, const QString& refresh);
    };

    ScriptedServer();
    ~ScriptedServer() override;

    QUrl url() const;  // http://127.0.0.1:port
    quint16 port() const;

    // Answers the first request with this method and path (and, when given, that the
    // matcher accepts) with reply; each expectation answers once.
    void expect(const QByteArray& method, const QString& path, Reply reply,
                std::function<bool(const Request&)> matcher = {});
    int pendingExpectations() const;
    const QList<Request>& requests() const { return requests_; }
    // Requests that matched no expectation (answered 599).
    const QList<Request>& unexpected() const { return unexpected_; }
    // Answers the held requests (in arrival order) with reply.
    void releaseHeld(const Reply& reply);

    // Websockets (any upgrade request on the same port).
    int wsConnectionCount() const { return int(wsPeers_.size()); }
    QUrl wsRequestUrl(int connection) const;
    bool wsConnected(int connection) const;
    const QList<QJsonObject>& wsReceived(int connection) const;
    QList<QJsonObject> wsReceivedAll() const;
    void wsSend(int connection, const QJsonObject& message);
    // Breaks the connection at once, as a lost network would.
    void wsDrop(int connection);
    // Called for every received message; what it returns is sent back on that connection.
    void setWsHandler(std::function<QList<QJsonObject>(int connection, const QJsonObject& message)> handler) {
        wsHandler_ = std::move(handler);
    }

private:
    struct Expectation {
        QByteArray method;
        QString path;
        Reply reply;
        std::function<bool(const Request&)> matcher;
    };
    struct Peer;
    struct WsPeer;

    void onNewConnection();
    void onReadable(Peer* peer);
    void answer(Peer* peer, const Request& request);
    void write(QTcpSocket* socket, const Request& request, const Reply& reply);
    void onWsConnection();

    std::unique_ptr<QTcpServer> tcp_;
    std::unique_ptr<QWebSocketServer> ws_;
    QList<Expectation> expectations_;
    QList<Request> requests_;
    QList<Request> unexpected_;
    std::vector<std::unique_ptr<Peer>> peers_;
    std::vector<std::unique_ptr<WsPeer>> wsPeers_;
    QList<QPair<QTcpSocket*, Request>> held_;
    std::function<QList<QJsonObject>(int, const QJsonObject&)> wsHandler_;
};

}  // namespace velm::test
