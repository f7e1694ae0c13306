#include "backend/devserver/dev_server.h"

#include "backend/devserver/api_error.h"
#include "backend/devserver/auth_service.h"
#include "backend/devserver/change_feed.h"
#include "backend/devserver/connection_splitter.h"
#include "backend/devserver/function_runner.h"
#include "backend/devserver/http_exchange.h"
#include "backend/devserver/jwt.h"
#include "backend/devserver/pg_connection.h"
#include "backend/devserver/realtime_service.h"
#include "backend/devserver/rest_service.h"
#include "backend/devserver/storage_service.h"
#include "core/clock.h"

#include <QDir>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QUrlQuery>

namespace velm::devserver {
namespace {

constexpr qint64 kAnonKeyYears = 10;
constexpr qint64 kFunctionTimeoutMs = 10000;

// An answer written after the request handler returned (a function run).
void writeLater(QTcpSocket* socket, const HttpReply& reply) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " " +
                      (reply.status < 400 ? QByteArray("OK") : QByteArray("Error")) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
    socket->write(head + reply.body);
}

QByteArray methodName(QHttpServerRequest::Method method) {
    switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    default: return "OTHER";
    }
}

}  // namespace

DevServer::DevServer(const ServerConfig& config, QByteArray secret, QObject* parent)
    : QAbstractHttpServer(parent),
      secret_(std::move(secret)),
      ownerDb_(std::make_unique<PgConnection>(config.conninfo)),
      restDb_(std::make_unique<PgConnection>(config.conninfo, config.restUser)),
      auth_(std::make_unique<AuthService>(*ownerDb_, secret_, config.tokenLifetimeSeconds)),
      rest_(std::make_unique<RestService>(*restDb_, *ownerDb_, secret_, config.schemas)),
      realtimeDb_(std::make_unique<PgConnection>(config.conninfo)),
      storageDb_(std::make_unique<PgConnection>(config.conninfo, config.restUser)),
      storageOwnerDb_(std::make_unique<PgConnection>(config.conninfo)),
      realtime_(std::make_unique<RealtimeService>(*realtimeDb_, secret_, RealtimeLimits::fromEnvironment())),
      feed_(std::make_unique<ChangeFeed>(config.conninfo, *realtimeDb_, *realtime_)),
      storage_(std::make_unique<StorageService>(*storageDb_, *storageOwnerDb_, secret_,
                                                QDir(config.dataDir).filePath("storage"))),
      functions_(std::make_unique<FunctionRunner>(config.functionsDir, secret_, kFunctionTimeoutMs)),
      splitter_(std::make_unique<ConnectionSplitter>([this](QTcpSocket* socket) { realtime_->upgrade(socket); })) {}

DevServer::~DevServer() = default;

quint16 DevServer::start(quint16 port) {
    ownerDb_->ensureOpen();
    restDb_->ensureOpen();
    storageDb_->ensureOpen();
    storageOwnerDb_->ensureOpen();
    feed_->start();
    if (!splitter_->listen(QHostAddress::LocalHost, port)) return 0;
    bind(splitter_.get());
    const quint16 bound = splitter_->serverPort();
    functions_->setEnvironment("http://127.0.0.1:" + QString::number(bound), anonKey());
    return bound;
}

QByteArray DevServer::anonKey() const {
    const qint64 now = core::clock().nowMs() / 1000;
    return signJwt(QJsonObject{{"iss", "velm-devserver"}, {"role", "anon"}, {"iat", now},
                               {"exp", now + kAnonKeyYears * 365 * 24 * 3600}},
                   secret_);
}

HttpReply DevServer::dispatch(const HttpCall& call) {
    static const QString kAuth = "/auth/v1/", kRest = "/rest/v1/", kRealtime = "/realtime/v1/",
                         kStorage = "/storage/v1/";
    if (call.path.startsWith(kAuth)) return auth_->handle(call, call.path.mid(kAuth.size()));
    if (call.path.startsWith(kRest)) return rest_->handle(call, call.path.mid(kRest.size()));
    if (call.path.startsWith(kRealtime)) return realtime_->handleHttp(call, call.path.mid(kRealtime.size()));
    if (call.path.startsWith(kStorage)) return storage_->handle(call, call.path.mid(kStorage.size()));
    return ApiError(404, "PGRST125", "Invalid path specified in request URL").toReply();
}

bool DevServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    HttpCall call;
    call.method = methodName(request.method());
    call.path = request.url().path();
    call.query = request.query().queryItems(QUrl::FullyDecoded);
    call.headers = request.headers();
    call.body = request.body();
    static const QString kFunctions = "/functions/v1/";
    if (call.path.startsWith(kFunctions)) {
        QPointer<QTcpSocket> target(socket);
        functions_->run(call, call.path.mid(kFunctions.size()), [target](HttpReply reply) {
            if (target) writeLater(target, reply);
        });
        return true;
    }
    const HttpReply reply = dispatch(call);
    auto responder = makeResponder(request, socket);
    responder.writeStatusLine(QHttpServerResponder::StatusCode(reply.status));
    for (const auto& [name, value] : reply.headers) responder.writeHeader(name, value);
    responder.writeHeader("Content-Length", QByteArray::number(reply.body.size()));
    responder.writeBody(reply.body);
    return true;
}

void DevServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

}  // namespace velm::devserver
