#include "backend/devserver/dev_server.h"

#include "backend/devserver/api_error.h"
#include "backend/devserver/auth_service.h"
#include "backend/devserver/http_exchange.h"
#include "backend/devserver/jwt.h"
#include "backend/devserver/pg_connection.h"
#include "backend/devserver/rest_service.h"
#include "core/clock.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonObject>
#include <QUrlQuery>

namespace velm::devserver {
namespace {

constexpr qint64 kAnonKeyYears = 10;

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
      rest_(std::make_unique<RestService>(*restDb_, *ownerDb_, secret_, config.schemas)) {}

DevServer::~DevServer() = default;

quint16 DevServer::start(quint16 port) {
    ownerDb_->ensureOpen();
    restDb_->ensureOpen();
    return listen(QHostAddress::LocalHost, port);
}

QByteArray DevServer::anonKey() const {
    const qint64 now = core::clock().nowMs() / 1000;
    return signJwt(QJsonObject{{"iss", "velm-devserver"}, {"role", "anon"}, {"iat", now},
                               {"exp", now + kAnonKeyYears * 365 * 24 * 3600}},
                   secret_);
}

HttpReply DevServer::dispatch(const HttpCall& call) {
    static const QString kAuth = "/auth/v1/", kRest = "/rest/v1/";
    if (call.path.startsWith(kAuth)) return auth_->handle(call, call.path.mid(kAuth.size()));
    if (call.path.startsWith(kRest)) return rest_->handle(call, call.path.mid(kRest.size()));
    return ApiError(404, "PGRST125", "Invalid path specified in request URL").toReply();
}

bool DevServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    HttpCall call;
    call.method = methodName(request.method());
    call.path = request.url().path();
    call.query = request.query().queryItems(QUrl::FullyDecoded);
    call.headers = request.headers();
    call.body = request.body();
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
