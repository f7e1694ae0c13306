#pragma once

#include "backend/devserver/server_config.h"

#include <QAbstractHttpServer>

#include <memory>

namespace velm::devserver {

class AuthService;
class PgConnection;
class RestService;
struct HttpCall;
struct HttpReply;

// Serves /auth/v1 and /rest/v1 on loopback over one PostgreSQL database.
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
};

}  // namespace velm::devserver
