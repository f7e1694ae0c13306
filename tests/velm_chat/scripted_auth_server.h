#pragma once

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <optional>

namespace velm::test {

// A small HTTP server on loopback. Each complete request is recorded; the handler answers
// it at once, or holds it (answering none) until the test calls answer().
class ScriptedAuthServer {
public:
    struct Request {
        QByteArray method;
        QByteArray target;  // path and query
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        QByteArray header(const QByteArray& name) const;
    };
    struct Reply {
        int status = 200;
        QByteArray body;
    };
    using Handler = std::function<std::optional<Reply>(const Request&)>;

    ScriptedAuthServer();
    QString url() const;
    void answer(int index, const Reply& reply);
    const QList<Request>& requests() const { return requests_; }
    int count(const QByteArray& targetPrefix) const;

    Handler handler;

private:
    void onData(QTcpSocket* socket);
    static void write(QTcpSocket* socket, const Reply& reply);

    QTcpServer server_;
    QList<Request> requests_;
    QList<QPointer<QTcpSocket>> sockets_;
};

}  // namespace velm::test
