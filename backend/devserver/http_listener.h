#pragma once

#include "backend/devserver/http_connection.h"
#include "backend/devserver/http_limits.h"

#include <QSet>
#include <QTcpServer>

#include <functional>

namespace velm::devserver {

// Accepts connections up to the cap. At the cap a new client still gets in: the
// connection idle the longest is closed for it; when none is idle it is answered 503.
// The cap is on every socket the server holds: what others hold of them (upgraded
// websockets) counts too, through alsoOpen.
class HttpListener : public QTcpServer {
    Q_OBJECT
public:
    HttpListener(HttpLimits limits, HttpConnection::Handler handler, HttpConnection::Upgrade upgrade = {},
                 QObject* parent = nullptr);
    ~HttpListener() override;

    int connectionCount() const { return int(connections_.size()); }
    // The sockets held elsewhere that count against the cap.
    void setAlsoOpen(std::function<int()> alsoOpen) { alsoOpen_ = std::move(alsoOpen); }
    int idleCount() const;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    bool makeRoom();

    HttpLimits limits_;
    HttpConnection::Handler handler_;
    HttpConnection::Upgrade upgrade_;
    std::function<int()> alsoOpen_;
    QSet<HttpConnection*> connections_;
};

}  // namespace velm::devserver
