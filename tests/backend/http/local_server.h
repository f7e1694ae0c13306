#pragma once

#include "backend/devserver/server_config.h"

#include <QByteArray>
#include <QTcpSocket>

#include <functional>
#include <memory>

namespace velm::devserver {
class DevServer;
}

namespace velm::test {

// A devserver inside the test process, on the test's thread, over the database of the
// backend fixture; each test configures its limits. Its timers follow the installed
// clock, so a FakeClock moves its time-outs and rate-limit windows.
class LocalServer {
public:
    explicit LocalServer(const std::function<void(devserver::ServerConfig&)>& adjust = {});
    ~LocalServer();

    quint16 port() const { return port_; }
    devserver::DevServer& server() { return *server_; }
    QByteArray anonKey() const;
    const devserver::ServerConfig& config() const { return config_; }

    // The fixture database as its owner, and the signing secret.
    static QByteArray ownerConninfo();
    static QByteArray secret();

private:
    devserver::ServerConfig config_;
    std::unique_ptr<devserver::DevServer> server_;
    quint16 port_ = 0;
};

// A plain TCP client on the test's thread: what it sends is exactly what the server gets.
class RawClient {
public:
    explicit RawClient(quint16 port);

    void send(const QByteArray& bytes);
    // Delivers events until one whole response has arrived or the server closed;
    // bounded by maxMs of real time.
    bool waitForResponse(int maxMs = 10000);
    bool waitForClose(int maxMs = 10000);
    bool isOpen() const { return socket_.state() == QAbstractSocket::ConnectedState; }

    // The status of the first response received (0: none).
    int status() const;
    QByteArray body() const;
    const QByteArray& received() const { return received_; }
    void clear() { received_.clear(); }

private:
    bool complete() const;
    QTcpSocket socket_;
    QByteArray received_;
};

// Delivers events until pred holds, at most maxMs of real time.
bool pumpUntil(const std::function<bool()>& pred, int maxMs = 10000);

// A request of the backend's form, with the anon key.
QByteArray httpRequest(const QByteArray& method, const QByteArray& target, const QByteArray& anonKey,
                       const QByteArray& body = {}, const QByteArray& extraHeaders = {});

}  // namespace velm::test
