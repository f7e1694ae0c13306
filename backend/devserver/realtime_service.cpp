/*
 * Runs the websocket side of the server on one event loop. A connection passes from upgrade()
 * through the handshake server to accept(), which turns it into a session owned by sessions_.
 * Sessions with frames waiting call ready(), and serveTurn() lets them handle a bounded number per
 * turn. Their broadcasts come back through route(), which offers them to each session;
 * handleHttp() feeds the same route from HTTP posts. Rights on private topics go through
 * checkRights(), which first spends the budgets in takeAccessChecks(). While the service runs,
 * sessions are removed through forget(), which queues the erase so that loops over sessions_ stay
 * valid.
 */
#include "backend/devserver/realtime_service.h"

#include "backend/devserver/caller.h"
#include "backend/devserver/client_frame_check.h"
#include "backend/devserver/http_exchange.h"
#include "backend/devserver/jwt.h"
#include "backend/devserver/pg_connection.h"
#include "backend/devserver/realtime_session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>

namespace velm::devserver {
namespace {

constexpr qint64 kSweepMs = 1000;
constexpr int kHandshakeTimeoutMs = 10000;
// A change to the publication can go unnoticed by isPublished() for this long.
constexpr qint64 kPublicationCacheMs = 5000;
constexpr int kMaxHttpMessages = 100;
// A turn handles at most 256 frames and at most 16 of one session, so 16 busy sessions can use up
// a turn and the rest wait for the next one.
constexpr int kFramesPerTurn = 256;
constexpr int kFramesPerSessionTurn = 16;

HttpReply refusal(int status, const QString& message) {
    return HttpReply::json(status, QJsonObject{{"message", message}});
}

}  // namespace

// The limiters are built from limits_, which works because the class declares limits_ ahead of
// them and members are initialised in the order of declaration.
RealtimeService::RealtimeService(PgConnection& ownerDb, QByteArray conninfo, QByteArray secret, RealtimeLimits limits,
                                 int accessThreads, QObject* parent)
    : QObject(parent), db_(ownerDb), secret_(std::move(secret)), limits_(limits),
      handshakes_(std::make_unique<QWebSocketServer>(QStringLiteral("velm-devserver"), QWebSocketServer::NonSecureMode)),
      access_(std::move(conninfo), accessThreads),
      accountChecks_(limits_.accountAccessChecksPerSecond, 1000),
      addressChecks_(limits_.addressAccessChecksPerSecond, 1000),
      anonymousChecks_(limits_.anonymousAccessChecksPerSecond, 1000) {
    handshakes_->setHandshakeTimeout(kHandshakeTimeoutMs);
    // The pending list is drained rather than read once, and each socket is owned by the
    // unique_ptr handed to accept().
    connect(handshakes_.get(), &QWebSocketServer::newConnection, this, [this]() {
        while (handshakes_->hasPendingConnections()) accept(std::unique_ptr<QWebSocket>(handshakes_->nextPendingConnection()));
    });
    sweepTimer_ = core::clock().repeating(kSweepMs, [this]() { sweep(); });
}

// Defined here because the header only forward-declares the types its unique_ptr members delete.
// Members go in reverse order of declaration: the sweep timer first, then the access pool, the
// sessions, and last the handshake server.
RealtimeService::~RealtimeService() = default;

// Counts sockets rather than sessions, so connections still in their handshake use up the limit as
// well. The socket enters held_ before the handshake server takes it, so the next upgrade()
// already counts it.
void RealtimeService::upgrade(QTcpSocket* socket) {
    if (socketCount() >= limits_.maxConnections) {
        socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 39\r\n"
                      "Connection: close\r\n\r\n{\"message\":\"Too many open connections\"}");
        // Connected before the disconnect is asked for, since that may finish at once; the reply
        // already written is still sent first.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        socket->disconnectFromHost();
        return;
    }
    held_.append(socket);
    watchClientFrames(socket);
    handshakes_->handleConnection(socket);
}

void RealtimeService::watchClientFrames(QTcpSocket* socket) {
    // Connected before the websocket's own reader, so it sees each byte before that reads it.
    auto check = std::make_shared<ClientFrameCheck>();
    // peek() leaves the bytes in the buffer for the websocket's reader. The shared check keeps its
    // state from one readyRead to the next and lives as long as the connection to this lambda.
    // Once a close was started the socket is no longer in ConnectedState, so later bytes are
    // ignored.
    const auto look = [socket, check]() {
        if (socket->state() != QAbstractSocket::ConnectedState) return;
        if (check->feed(socket->peek(socket->bytesAvailable()))) return;
        // A client frame without its mask: nothing more of it is read, the close says why.
        socket->readAll();
        static const QByteArray reason = "unmasked frame";
        // A close frame built by hand: 0x88 is the final fragment with the close opcode, then the
        // length, then code 0x03ea (1002) and the reason. "unmasked frame" has 14 characters, so
        // the length byte is 2 + 14 = 16; it must stay below 126 to fit this short form.
        socket->write(QByteArray("\x88", 1) + char(2 + reason.size()) + QByteArray("\x03\xea", 2) + reason);
        socket->disconnectFromHost();
    };
    connect(socket, &QTcpSocket::readyRead, this, look);
    // Bytes that arrived together with the request head may bring no further readyRead, so those
    // already buffered are looked at now.
    look();
}

// Prunes held_ while counting, which is why that list is mutable. Nothing else removes entries, so
// a deleted or disconnected socket leaves the list at the next count.
int RealtimeService::socketCount() const {
    // From its handshake until it is closed, whether or not a session took it.
    held_.removeIf([](const QPointer<QTcpSocket>& s) { return !s || s->state() == QAbstractSocket::UnconnectedState; });
    return int(held_.size());
}

// Each refusal closes with a reason and releases the socket to deleteLater(), so that it is not
// destroyed here, inside the handshake server's own signal.
void RealtimeService::accept(std::unique_ptr<QWebSocket> socket) {
    const QUrl url = socket->requestUrl();
    if (url.path() != QLatin1String("/realtime/v1/websocket")) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, "not found");
        socket.release()->deleteLater();
        return;
    }
    if (connectionCount() >= limits_.maxConnections) {
        socket->close(QWebSocketProtocol::CloseCodeTooMuchData, "too many connections");
        socket.release()->deleteLater();
        return;
    }
    const QByteArray apiKey = QUrlQuery(url).queryItemValue("apikey", QUrl::FullyDecoded).toUtf8();
    const JwtCheck key = verifyJwt(apiKey, secret_, core::clock().nowMs() / 1000);
    // The key must be valid now and carry an API role. Its claims go to the session, where they
    // stand in for a join that brings no token of its own.
    if (key.status != JwtCheck::Status::Valid || !isApiRole(key.claims.value("role").toString())) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, "invalid API key");
        socket.release()->deleteLater();
        return;
    }
    // The serializer the client asks for: 1.0.0 (objects) unless it names 2.0.0 (arrays).
    const QString vsn = QUrlQuery(url).queryItemValue("vsn", QUrl::FullyDecoded);
    if (!vsn.isEmpty() && vsn != QLatin1String("1.0.0") && vsn != QLatin1String("2.0.0")) {
        socket->close(QWebSocketProtocol::CloseCodeProtocolError, "unsupported protocol version");
        socket.release()->deleteLater();
        return;
    }
    auto session = std::make_unique<RealtimeSession>(*this, std::move(socket), key.claims, vsn == QLatin1String("2.0.0"));
    RealtimeSession* raw = session.get();
    // The key is the address of the session the entry owns, so forget() can erase with nothing but
    // the pointer.
    sessions_.emplace(raw, std::move(session));
}

void RealtimeService::forget(RealtimeSession* session) {
    // Called from inside the session's own signals and from loops over the sessions:
    // drop it once those have returned (a closed session pushes nothing meanwhile).
    QMetaObject::invokeMethod(this, [this, session]() { sessions_.erase(session); }, Qt::QueuedConnection);
}

// Expects a session to ask once until it is served; RealtimeSession::schedule() sees to that with
// its own flag. However many sessions ask, one queued turn serves them.
void RealtimeService::ready(RealtimeSession* session) {
    ready_.emplace_back(session);
    if (turnQueued_) return;
    turnQueued_ = true;
    QMetaObject::invokeMethod(this, [this] { serveTurn(); }, Qt::QueuedConnection);
}

void RealtimeService::serveTurn() {
    // Cleared before serving, so that a session asking again during the turn can queue the next
    // one through ready().
    turnQueued_ = false;
    int budget = kFramesPerTurn;
    // The sessions ready when the turn began; one with frames left asks again, for the next.
    for (size_t n = ready_.size(); n > 0 && budget > 0; --n) {
        const QPointer<RealtimeSession> session = ready_.front();
        ready_.pop_front();
        // A session destroyed since it asked reads as null here and costs no budget.
        if (session) budget -= session->serveWaiting(std::min(budget, kFramesPerSessionTurn));
    }
    // Needed when the budget ran out and no served session asked again. With 20 sessions of 16
    // frames each, the first 16 spend all 256 and the last four stay in front for the next turn.
    if (!ready_.empty() && !turnQueued_) {
        turnQueued_ = true;
        QMetaObject::invokeMethod(this, [this] { serveTurn(); }, Qt::QueuedConnection);
    }
}

// Asks the database on the owner connection, and the caller waits for the answer. A missing row, a
// null or an answer other than the two known words gives an empty result, as does a failed query.
QString RealtimeService::goneCaller(const QJsonObject& claims) {
    const QString session = claims.value(QLatin1String("session_id")).toString();
    const QString user = claims.value(QLatin1String("sub")).toString();
    if (session.isEmpty() && user.isEmpty()) return {};
    try {
        const auto answer = db_.exec("SELECT public.caller_gone($1, $2)", {session.toUtf8(), user.toUtf8()});
        const QByteArray gone = answer.rows.value(0).value(0).value_or(QByteArray());
        if (gone == "device_removed") return kDeviceRemoved;
        if (gone == "account_deleted") return kAccountDeleted;
    } catch (const PgError&) {
    }
    return {};
}

void RealtimeService::endSession(const QString& sessionId) {
    // An empty id would equal the missing session_id of every channel whose token names no
    // session, and close them all.
    if (sessionId.isEmpty()) return;
    for (const auto& [raw, session] : sessions_) session->closeChannelsOf(sessionId, kDeviceRemoved);
}

// Collects first and forgets afterwards. A session returns false once it is closed, which includes
// one this very sweep closed for being idle.
void RealtimeService::sweep() {
    QList<RealtimeSession*> gone;
    for (const auto& [raw, session] : sessions_) {
        if (!session->sweep()) gone.append(raw);
    }
    for (auto* raw : gone) forget(raw);
}

// Takes count checks from all the budgets that apply or from none: each is tested before the first
// is spent, so a refusal by one does not use up another.
bool RealtimeService::takeAccessChecks(const QString& account, const QString& address, int count) {
    // A caller without an account spends the anonymous budget, and an address's share of it,
    // never what the accounts join with (nor the share of the accounts at its address).
    if (account.isEmpty()) {
        const QString key = QStringLiteral("anonymous\n") + address;
        if (!anonymousChecks_.holds({}, count) || !addressChecks_.holds(key, count)) return false;
        anonymousChecks_.tryAcquire({}, count);
        addressChecks_.tryAcquire(key, count);
        return true;
    }
    if (!accountChecks_.holds(account, count)) return false;
    if (!addressChecks_.holds(address, count)) return false;
    const qint64 now = core::clock().monotonicMs();
    // The server-wide bucket starts full at the first request, then gains tokens for the time
    // passed. With the defaults, 200 ms add 200 * 50 / 1000 = 10 tokens, and the total never
    // exceeds the burst of 40.
    if (accessRefilledMs_ < 0) {
        accessTokens_ = limits_.accessCheckBurst;
    } else {
        accessTokens_ = std::min<double>(limits_.accessCheckBurst,
                                         accessTokens_ + double(now - accessRefilledMs_) * limits_.accessChecksPerSecond / 1000.0);
    }
    // Moved forward even when the request is then refused, because the time up to now has already
    // been turned into tokens.
    accessRefilledMs_ = now;
    if (accessTokens_ < count) return false;
    accessTokens_ -= count;
    accountChecks_.tryAcquire(account, count);
    addressChecks_.tryAcquire(address, count);
    return true;
}

bool RealtimeService::checkRights(const QString& address, QList<AccessCheckPool::Query> queries,
                                  std::function<void(const QList<TopicRights>&)> done) {
    // Only the first query names the account that pays, so a caller must not mix accounts in one
    // list. The size is read before the list is moved to the pool.
    const QString account = queries.isEmpty() ? QString() : queries.first().claims.value(QLatin1String("sub")).toString();
    if (!takeAccessChecks(account, address, int(queries.size()))) return false;
    access_.check(std::move(queries), std::move(done));
    return true;
}

// When the query fails the answer is false, but the old set and its load time stay, so the next
// call asks again. The set is cleared only after the new rows have arrived.
bool RealtimeService::isPublished(const QString& schema, const QString& table) {
    const qint64 now = core::clock().monotonicMs();
    if (publishedLoadedMs_ < 0 || now - publishedLoadedMs_ > kPublicationCacheMs) {
        try {
            const auto result = db_.exec("SELECT schemaname || '.' || tablename FROM pg_publication_tables"
                                         " WHERE pubname = 'supabase_realtime'");
            published_.clear();
            for (const auto& row : result.rows) published_.insert(QString::fromUtf8(row.value(0).value_or("")));
            publishedLoadedMs_ = now;
        } catch (const PgError&) {
            return false;
        }
    }
    return published_.contains(schema + '.' + table);
}

QList<ChangeTarget> RealtimeService::targetsOf(const QString& schema, const QString& table, const QString& event,
                                               const QJsonObject& row) const {
    QList<ChangeTarget> out;
    for (const auto& [raw, session] : sessions_) out += session->targetsOf(schema, table, event, row);
    return out;
}

// Offers the message to every session, the sender included; each session decides by topic, privacy
// and its own echo setting. A null from marks a message that came over HTTP and has no sending
// session.
void RealtimeService::route(const QString& topic, bool isPrivate, const QJsonObject& message, const RealtimeSession* from,
                            const std::optional<QByteArray>& bytes) {
    for (const auto& [raw, session] : sessions_) session->deliverBroadcast(topic, isPrivate, message, from, bytes);
}

// Validates the whole list before sending anything, so one bad message refuses the request and
// none goes out. Each path calls respond once.
void RealtimeService::handleHttp(const HttpCall& call, const QString& path, std::function<void(const HttpReply&)> respond) {
    if (path != QLatin1String("api/broadcast")) return respond(refusal(404, "Not found"));
    if (call.method != "POST") return respond(refusal(405, "Method not allowed"));
    const Caller caller = identifyCaller(call, secret_);
    if (caller.failure != Caller::Failure::None) return respond(refusal(401, "Invalid token"));
    const QJsonDocument doc = QJsonDocument::fromJson(call.body);
    const QJsonValue messagesValue = doc.object().value("messages");
    if (!doc.isObject() || !messagesValue.isArray()) return respond(refusal(400, "the body needs a list of messages"));
    const QJsonArray messages = messagesValue.toArray();
    if (messages.isEmpty() || messages.size() > kMaxHttpMessages) {
        return respond(refusal(400, QStringLiteral("between 1 and %1 messages per request").arg(kMaxHttpMessages)));
    }
    struct Outgoing {
        QString topic;
        bool isPrivate;
        QJsonObject message;
    };
    QList<Outgoing> outgoing;
    QList<AccessCheckPool::Query> checks;
    for (const auto& value : messages) {
        const QJsonObject m = value.toObject();
        const QString topic = m.value("topic").toString();
        const QString event = m.value("event").toString();
        const QJsonValue payload = m.value("payload");
        // A missing payload is accepted and becomes an empty object below, while null, a list or a
        // plain value is refused.
        if (topic.isEmpty() || topic.size() > 255 || event.isEmpty() || event.size() > 255 ||
            !(payload.isObject() || payload.isUndefined())) {
            return respond(refusal(400, "each message needs a topic, an event and an object payload"));
        }
        const bool isPrivate = m.value("private").toBool();
        // The check gets the topic as the client wrote it; the "realtime:" prefix is added only
        // for routing, to match the names the channels are joined under.
        if (isPrivate) checks.append({topic, caller.role, caller.claims, event, payload.toObject()});
        outgoing.append({QStringLiteral("realtime:") + topic, isPrivate,
                         QJsonObject{{"type", "broadcast"}, {"event", event}, {"payload", payload.toObject()}}});
    }
    auto send = [this, outgoing] {
        for (const auto& o : outgoing) route(o.topic, o.isPrivate, o.message, nullptr);
    };
    if (checks.isEmpty()) {
        send();
        return respond(HttpReply::empty(202));
    }
    // A removed device or a deleted account posts on no private topic, as it joins none.
    if (const QString gone = goneCaller(caller.claims); !gone.isEmpty()) return respond(refusal(403, gone));
    // Refused as a whole rather than accepted with a message silently dropped.
    const bool started = checkRights(call.peerAddress, checks, [send, checks, respond](const QList<TopicRights>& rights) {
        // rights[i] answers checks[i], so the refusal can name the topic. The list holds only the
        // private messages, so these indexes do not fit outgoing.
        for (qsizetype i = 0; i < rights.size(); ++i) {
            if (!rights[i].write) {
                return respond(refusal(403, "You do not have permissions to write to this Channel topic: " + checks[i].topic));
            }
        }
        send();
        respond(HttpReply::empty(202));
    });
    // The callback does not run when the budgets refused the check, so this is the one reply in
    // that case.
    if (!started) respond(refusal(429, "Too many realtime requests right now; try again shortly"));
}

}  // namespace velm::devserver
