#pragma once

#include "backend/devserver/server_config.h"

#include <QObject>
#include <QThreadPool>
#include <QThreadStorage>

#include <memory>
#include <optional>

namespace velm::devserver {

class ChangeFeed;
class FunctionRunner;
class HttpConnection;
class HttpListener;
class PgConnection;
class RateLimiter;
class RealtimeService;
struct HttpCall;
struct HttpReply;

// Serves /auth/v1, /rest/v1, /realtime/v1, /storage/v1 and /functions/v1 on loopback over
// one PostgreSQL database. The serving thread reads and writes sockets and keeps the
// realtime sessions and function runs; auth work (password hashing), REST and storage work
// run in pools, each thread with its own database connections, so a flood of sign-ins
// does not hold up reads and no request holds up the sockets.
class DevServer : public QObject {
    Q_OBJECT
public:
    DevServer(const ServerConfig& config, QByteArray secret, QObject* parent = nullptr);
    ~DevServer() override;

    // Listens on 127.0.0.1; answers the port, or 0 when it cannot.
    quint16 start(quint16 port);
    // The address clients reach it at (after start): the configured one, else its own.
    const QString& publicUrl() const { return publicUrl_; }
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
    // A 403 for a token whose device was removed or whose account was deleted, on a pool thread.
    std::optional<HttpReply> refusalOfGoneCaller(const HttpCall& call);
    Handlers& handlers();

    ServerConfig config_;
    QByteArray secret_;
    QString publicUrl_;
    QByteArray sessionOptions_;  // of the connections that serve requests
    std::unique_ptr<Limiters> limiters_;
    QThreadStorage<Handlers*> handlers_;
    QThreadPool authPool_;
    QThreadPool restPool_;
    std::unique_ptr<PgConnection> realtimeDb_;
    std::unique_ptr<RealtimeService> realtime_;
    std::unique_ptr<ChangeFeed> feed_;
    std::unique_ptr<FunctionRunner> functions_;
    std::unique_ptr<HttpListener> listener_;
};

}  // namespace velm::devserver
