#pragma once

#include "backend/devserver/server_config.h"

#include <QAbstractHttpServer>

#include <memory>

namespace velm::devserver {

class AuthService;
class ChangeFeed;
class ConnectionSplitter;
class FunctionRunner;
class PgConnection;
class RealtimeService;
class RestService;
class StorageService;
struct HttpCall;
struct HttpReply;

// Serves /auth/v1, /rest/v1, /realtime/v1, /storage/v1 and /functions/v1 on loopback over
// one PostgreSQL database.
class DevServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    DevServer(const ServerConfig& config, QByteArray secret, QObject* parent = nullptr);
    ~DevServer() override;

    // Listens on 127.0.0.1; answers the port, or 0 when it cannot.
    quint16 start(quint16 port);
    // A key for the role anon, signed with the server's secret.
    QByteArray anonKey() const;

    HttpReply dispatch(const HttpCall& call);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    QByteArray secret_;
    std::unique_ptr<PgConnection> ownerDb_;
    std::unique_ptr<PgConnection> restDb_;
    std::unique_ptr<AuthService> auth_;
    std::unique_ptr<RestService> rest_;
    std::unique_ptr<PgConnection> realtimeDb_;
    std::unique_ptr<PgConnection> storageDb_;
    std::unique_ptr<PgConnection> storageOwnerDb_;
    std::unique_ptr<RealtimeService> realtime_;
    std::unique_ptr<ChangeFeed> feed_;
    std::unique_ptr<StorageService> storage_;
    std::unique_ptr<FunctionRunner> functions_;
    std::unique_ptr<ConnectionSplitter> splitter_;
};

}  // namespace velm::devserver
