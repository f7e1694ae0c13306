#pragma once

#include "backend/devserver/server_config.h"

#include <QObject>
#include <QThreadPool>
#include <QThreadStorage>

#include <memory>

namespace velm::devserver {

class HttpConnection;
class HttpListener;
class RateLimiter;
struct HttpCall;
struct HttpReply;

// Serves /auth/v1 and /rest/v1 on loopback over one PostgreSQL database. The serving
// thread only reads and writes sockets; auth work (password hashing) and REST work run
// in two pools of their own, each thread with its own database connections, so a flood
// of sign-ins does not hold up reads and no request holds up the sockets.
class DevServer : public QObject {
    Q_OBJECT
public:
    DevServer(const ServerConfig& config, QByteArray secret, QObject* parent = nullptr);
    ~DevServer() override;

    // Listens on 127.0.0.1; answers the port, or 0 when it cannot.
    quint16 start(quint16 port);
    // A key for the role anon, signed with the server's secret.
    QByteArray anonKey() const;

    // Answers one request on the calling thread, with that thread's connections.
    HttpReply dispatch(const HttpCall& call);
    int openConnections() const;
    int idleConnections() const;

private:
    struct Handlers;
    struct Limiters;
    void serve(HttpConnection* connection, HttpCall call);
    Handlers& handlers();

    ServerConfig config_;
    QByteArray secret_;
    std::unique_ptr<Limiters> limiters_;
    QThreadStorage<Handlers*> handlers_;
    QThreadPool authPool_;
    QThreadPool restPool_;
    std::unique_ptr<HttpListener> listener_;
};

}  // namespace velm::devserver
