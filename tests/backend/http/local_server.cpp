/*
 * Runs a devserver inside the test process and talks to it over a bare socket. LocalServer reads
 * its connection string and secret from the fixture directory, lets the test adjust the
 * configuration, then starts the server. Server and client share one thread, so RawClient never
 * blocks: its waits go through pumpUntil, which keeps events flowing to both ends.
 */
#include "tests/backend/http/local_server.h"

#include "backend/devserver/dev_server.h"
#include "tests/support/event_wait.h"

#include <QDir>
#include <QFile>

#include <stdexcept>

namespace velm::test {
namespace {

// Throws when the variable is unset or the file cannot be opened. An empty directory is refused
// first, since the name would otherwise resolve against the current directory.
QByteArray fixtureFile(const QString& name) {
    const QString dir = qEnvironmentVariable("VELM_DEVBACKEND_DIR");
    QFile file(QDir(dir).filePath(name));
    if (dir.isEmpty() || !file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read the fixture's " + name.toStdString());
    return file.readAll().trimmed();
}

}  // namespace

QByteArray LocalServer::ownerConninfo() { return fixtureFile("conninfo"); }
QByteArray LocalServer::secret() { return fixtureFile("server/jwt_secret"); }

LocalServer::LocalServer(const std::function<void(devserver::ServerConfig&)>& adjust) {
    config_.dataDir = QDir::tempPath();
    config_.conninfo = ownerConninfo();
    config_.rateLimitPerAddress = 0;
    config_.rateLimitPerAccount = 0;
    config_.workerThreads = 2;
    // Runs after the defaults, so a test's values win, and before the server is built from
    // config_.
    if (adjust) adjust(config_);
    server_ = std::make_unique<devserver::DevServer>(config_, secret());
    port_ = server_->start(0);
    if (port_ == 0) throw std::runtime_error("the local devserver did not start");
}

// Defined here because the header only declares DevServer, and unique_ptr needs the full type to
// delete it.
LocalServer::~LocalServer() = default;

QByteArray LocalServer::anonKey() const { return server_->anonKey(); }

bool pumpUntil(const std::function<bool()>& pred, int maxMs) { return test::waitUntil(pred, maxMs); }

RawClient::RawClient(quint16 port) {
    QObject::connect(&socket_, &QTcpSocket::readyRead, [this] { received_ += socket_.readAll(); });
    socket_.connectToHost(QHostAddress::LocalHost, port);
    // A server that refuses at once may have closed again by the time this looks.
    pumpUntil([this] {
        const auto state = socket_.state();
        return state != QAbstractSocket::HostLookupState && state != QAbstractSocket::ConnectingState;
    }, 5000);
}

void RawClient::send(const QByteArray& bytes) { socket_.write(bytes); }

// Looks at the first response in received_; call clear() before waiting for another. Without a
// Content-Length the head alone counts as complete.
bool RawClient::complete() const {
    const qsizetype end = received_.indexOf("\r\n\r\n");
    if (end < 0) return false;
    const QByteArray head = received_.left(end).toLower();
    const qsizetype at = head.indexOf("content-length:");
    if (at < 0) return true;
    const qsizetype lineEnd = head.indexOf("\r\n", at);
    // 15 is the length of "content-length:". As the last header it has no line end within head,
    // and -1 then takes the rest.
    const qint64 length = head.mid(at + 15, lineEnd < 0 ? -1 : lineEnd - at - 15).trimmed().toLongLong();
    return received_.size() - (end + 4) >= length;
}

bool RawClient::waitForResponse(int maxMs) {
    // A close ends the wait early, but a truncated response still returns false.
    return pumpUntil([this] { return complete() || !isOpen(); }, maxMs) && complete();
}

bool RawClient::waitForClose(int maxMs) { return pumpUntil([this] { return !isOpen(); }, maxMs); }

int RawClient::status() const {
    if (!received_.startsWith("HTTP/1.1 ")) return 0;
    // "HTTP/1.1 " is nine characters, so "HTTP/1.1 429" gives 429.
    return received_.mid(9, 3).toInt();
}

QByteArray RawClient::body() const {
    const qsizetype end = received_.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : received_.mid(end + 4);
}

QByteArray httpRequest(const QByteArray& method, const QByteArray& target, const QByteArray& anonKey,
                       const QByteArray& body, const QByteArray& extraHeaders) {
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + anonKey +
                         "\r\nContent-Type: application/json\r\n" + extraHeaders;
    // A POST states its length even when empty. Each line in extraHeaders must bring its own CRLF.
    if (!body.isEmpty() || method == "POST") request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return request + "\r\n" + body;
}

}  // namespace velm::test
