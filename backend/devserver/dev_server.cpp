/*
 * Wires the listener, worker pools and services together and routes each request by its path
 * prefix. serve() runs on the serving thread: realtime calls stay there, function calls first have
 * their caller checked on a pool thread, and the rest go through dispatch() in a pool. Replies
 * come back through a guarded connection pointer. start() must finish before requests are served,
 * because it sets the session options that every thread's database connections are opened with.
 */
#include "backend/devserver/dev_server.h"

#include "backend/devserver/api_error.h"
#include "backend/devserver/auth_service.h"
#include "backend/devserver/caller.h"
#include "backend/devserver/change_feed.h"
#include "backend/devserver/function_runner.h"
#include "backend/devserver/http_exchange.h"
#include "backend/devserver/http_listener.h"
#include "backend/devserver/jwt.h"
#include "backend/devserver/pg_connection.h"
#include "backend/devserver/pool_task.h"
#include "backend/devserver/rate_limiter.h"
#include "backend/devserver/realtime_service.h"
#include "backend/devserver/rest_service.h"
#include "backend/devserver/storage_service.h"
#include "core/clock.h"

#include <QDir>
#include <QHostAddress>
#include <QJsonObject>
#include <QPointer>

#include <algorithm>
#include <cstdio>

namespace velm::devserver {
namespace {

constexpr qint64 kAnonKeyYears = 10;
constexpr qint64 kFunctionTimeoutMs = 10000;
// The closing slash is part of the prefix: "/rest/v1/items" reaches the REST service as "items",
// while "/rest/v1" alone matches nothing and gets the 404.
const QString kAuth = "/auth/v1/", kRest = "/rest/v1/", kStorage = "/storage/v1/", kRealtime = "/realtime/v1/",
              kFunctions = "/functions/v1/";

// The exception's text goes to the log only; the client sees a fixed message.
HttpReply internalError(const std::exception& e) {
    std::fprintf(stderr, "velm_devserver: request failed: %s\n", e.what());
    return HttpReply::json(500, QJsonObject{{"message", "Internal server error"}});
}

// Websockets share the one socket cap with HTTP and may take three quarters of it, so
// that held upgrades never leave a plain request without room.
RealtimeLimits realtimeLimits(const ServerConfig& config) {
    RealtimeLimits limits = RealtimeLimits::fromEnvironment();
    // With an HTTP cap of 100 at most 75 websockets are allowed; a cap of 1 gives 0 after the
    // division, which is raised to 1.
    limits.maxConnections = std::max(1, std::min(limits.maxConnections, config.http.maxConnections * 3 / 4));
    return limits;
}

}  // namespace

// One instance serves all worker threads, so an address or account is counted across them and not
// once per thread.
struct DevServer::Limiters {
    explicit Limiters(const ServerConfig& config)
        : perAddress(config.rateLimitPerAddress, config.rateLimitWindowSeconds * 1000),
          perAccount(config.rateLimitPerAccount, config.rateLimitWindowSeconds * 1000) {}
    RateLimiter perAddress;
    RateLimiter perAccount;
};

// The database connections and services of one worker thread.
struct DevServer::Handlers {
    Handlers(const ServerConfig& config, const QByteArray& secret, Limiters& limiters, const QByteArray& options)
        : ownerDb(config.conninfo, {}, options),
          restDb(config.conninfo, config.restUser, options),
          auth(ownerDb, secret, AuthSettings{config.tokenLifetimeSeconds, config.emailDomain},
               AuthLimiters{limiters.perAddress, limiters.perAccount}),
          rest(restDb, ownerDb, secret, config.schemas),
          storage(restDb, ownerDb, secret, QDir(config.dataDir).filePath("storage")) {}

    // The connections are declared ahead of the services built on them, so they are constructed
    // first and destroyed last.
    PgConnection ownerDb;
    PgConnection restDb;
    AuthService auth;
    RestService rest;
    StorageService storage;
};

DevServer::DevServer(const ServerConfig& config, QByteArray secret, QObject* parent)
    : QObject(parent),
      config_(config),
      secret_(std::move(secret)),
      limiters_(std::make_unique<Limiters>(config)),
      realtimeDb_(std::make_unique<PgConnection>(config.conninfo)),
      realtime_(std::make_unique<RealtimeService>(*realtimeDb_, config.conninfo, secret_, realtimeLimits(config),
                                                  config.workerThreads)),
      feed_(std::make_unique<ChangeFeed>(config.conninfo, *realtimeDb_, *realtime_)),
      functions_(std::make_unique<FunctionRunner>(config.functionsDir, secret_, kFunctionTimeoutMs)) {
    for (auto* pool : {&authPool_, &restPool_}) {
        pool->setMaxThreadCount(config.workerThreads);
        pool->setExpiryTimeout(-1);  // threads keep their connections
    }
}

// The order matters: without the listener no new request arrives, and pool tasks use this object,
// so they must end while its members still exist. The pools are declared after handlers_ and
// limiters_ and so are destroyed before them, which ends the worker threads, and with them their
// Handlers, while both are still there.
DevServer::~DevServer() {
    listener_.reset();
    authPool_.waitForDone();
    restPool_.waitForDone();
}

// The public address depends on the bound port, so it and everything built from it are set after
// listening. No request can slip in between, since the sockets are served by this thread's event
// loop, which runs again only after the return.
quint16 DevServer::start(quint16 port) {
    // Fails early when the database cannot be reached.
    PgConnection(config_.conninfo).ensureOpen();
    PgConnection(config_.conninfo, config_.restUser).ensureOpen();
    feed_->start();
    listener_ = std::make_unique<HttpListener>(
        config_.http, [this](HttpConnection* connection, HttpCall call) { serve(connection, std::move(call)); },
        [this](QTcpSocket* socket) { realtime_->upgrade(socket); });
    listener_->setAlsoOpen([this] { return realtime_->socketCount(); });
    if (!listener_->listen(QHostAddress::LocalHost, port)) return 0;
    const quint16 bound = listener_->serverPort();
    const QString own = "http://127.0.0.1:" + QString::number(bound);
    publicUrl_ = config_.publicUrl.isEmpty() ? own : config_.publicUrl;
    // What the migrations check a profile picture's address against.
    QByteArray storageUrl = (publicUrl_ + "/storage/v1").toUtf8();
    storageUrl.replace('\\', "\\\\").replace(' ', "\\ ");
    sessionOptions_ = "-c app.storage_url=" + storageUrl;
    // Functions run on this machine, so they are given the loopback address even when a public one
    // is configured.
    functions_->setEnvironment(own, anonKey());
    return bound;
}

int DevServer::openConnections() const { return listener_ ? listener_->connectionCount() : 0; }
int DevServer::idleConnections() const { return listener_ ? listener_->idleCount() : 0; }

QByteArray DevServer::anonKey() const {
    // Token times are in seconds, the clock's in milliseconds.
    const qint64 now = core::clock().nowMs() / 1000;
    return signJwt(QJsonObject{{"iss", "velm-devserver"}, {"role", "anon"}, {"iat", now},
                               {"exp", now + kAnonKeyYears * 365 * 24 * 3600}},
                   secret_);
}

DevServer::Handlers& DevServer::handlers() {
    // Built on a thread's first request and deleted by QThreadStorage when the thread ends. The
    // reference must stay on its thread; that is why using it takes no lock. Later changes to
    // sessionOptions_ do not reach a thread that already has its Handlers.
    if (!handlers_.hasLocalData()) handlers_.setLocalData(new Handlers(config_, secret_, *limiters_, sessionOptions_));
    return *handlers_.localData();
}

// Answers nullopt when the call may go on. A bad token also passes here, because
// FunctionRunner::run answers it with 401. When the database gives any error other than 28000 the
// call is refused with 503, so an unanswered question never lets a function run.
std::optional<HttpReply> DevServer::refusalOfGoneCaller(const HttpCall& call) {
    const Caller caller = identifyCaller(call, secret_);
    if (caller.failure != Caller::Failure::None || !caller.bearer) return std::nullopt;
    try {
        handlers().ownerDb.exec("SELECT public.require_live_caller($1, $2)", {caller.sessionId(), caller.userId()});
    } catch (const PgError& e) {
        if (e.sqlState == "28000") return HttpReply::json(403, QJsonObject{{"code", "FORBIDDEN"}, {"message", e.message}});
        return HttpReply::json(503, QJsonObject{{"code", "UNAVAILABLE"}, {"message", "The caller could not be checked"}});
    }
    return std::nullopt;
}

HttpReply DevServer::dispatch(const HttpCall& call) {
    // handlers() is called inside the try as well, so an exception while a thread's connections
    // and services are being built becomes a 500 too.
    try {
        if (call.path.startsWith(kAuth)) return handlers().auth.handle(call, call.path.mid(kAuth.size()));
        if (call.path.startsWith(kRest)) return handlers().rest.handle(call, call.path.mid(kRest.size()));
        if (call.path.startsWith(kStorage)) return handlers().storage.handle(call, call.path.mid(kStorage.size()));
    } catch (const std::exception& e) {
        return internalError(e);
    }
    return ApiError(404, "PGRST125", "Invalid path specified in request URL").toReply();
}

void DevServer::serve(HttpConnection* connection, HttpCall call) {
    call.peerAddress = connection->peerAddress();
    QPointer<HttpConnection> guard(connection);
    // Realtime and functions belong to the serving thread: the sessions and the processes live there.
    if (call.path.startsWith(kRealtime)) {
        try {
            realtime_->handleHttp(call, call.path.mid(kRealtime.size()), [guard](const HttpReply& reply) {
                if (guard) guard->respond(reply);
            });
        } catch (const std::exception& e) {
            connection->respond(internalError(e));
        }
        return;
    }
    if (call.path.startsWith(kFunctions)) {
        // A function acts as its caller: a removed device or a deleted account runs none. The
        // question reads the database, so a pool thread asks it.
        runThenPost(restPool_, this, [this, call] { return refusalOfGoneCaller(call); },
                    [this, guard, call](const std::optional<HttpReply>& refused) {
                        // The client may have closed during the check; then no process is started
                        // for it.
                        if (!guard) return;
                        if (refused) return guard->respond(*refused);
                        functions_->run(call, call.path.mid(kFunctions.size()), [guard](HttpReply reply) {
                            if (guard) guard->respond(reply);
                        });
                    });
        return;
    }
    QThreadPool* pool = call.path.startsWith(kAuth) ? &authPool_
                        : call.path.startsWith(kRest) || call.path.startsWith(kStorage) ? &restPool_
                                                                                         : nullptr;
    // Answered here so that an unknown path takes no pool thread; dispatch() repeats the 404 for
    // those who call it directly.
    if (!pool) {
        connection->respond(ApiError(404, "PGRST125", "Invalid path specified in request URL").toReply());
        return;
    }
    // The continuation is bound to the server, which outlives every pool task; the
    // connection may be gone by then (its client closed), which the guard tells.
    runThenPost(*pool, this, [this, call = std::move(call)] { return dispatch(call); }, [guard](const HttpReply& reply) {
        if (guard) guard->respond(reply);
    });
}

}  // namespace velm::devserver
