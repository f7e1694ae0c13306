#include "backend/devserver/realtime_service.h"

#include "backend/devserver/caller.h"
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

namespace velm::devserver {
namespace {

constexpr qint64 kSweepMs = 1000;
constexpr qint64 kPublicationCacheMs = 5000;
constexpr int kMaxHttpMessages = 100;

HttpReply refusal(int status, const QString& message) {
    return HttpReply::json(status, QJsonObject{{"message", message}});
}

}  // namespace

RealtimeService::RealtimeService(PgConnection& ownerDb, QByteArray secret, RealtimeLimits limits, QObject* parent)
    : QObject(parent), db_(ownerDb), secret_(std::move(secret)), limits_(limits), access_(ownerDb),
      handshakes_(std::make_unique<QWebSocketServer>(QStringLiteral("velm-devserver"), QWebSocketServer::NonSecureMode)) {
    connect(handshakes_.get(), &QWebSocketServer::newConnection, this, [this]() {
        while (handshakes_->hasPendingConnections()) accept(std::unique_ptr<QWebSocket>(handshakes_->nextPendingConnection()));
    });
    sweepTimer_ = core::clock().repeating(kSweepMs, [this]() { sweep(); });
}

RealtimeService::~RealtimeService() = default;

void RealtimeService::upgrade(QTcpSocket* socket) { handshakes_->handleConnection(socket); }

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
    if (key.status != JwtCheck::Status::Valid || !isApiRole(key.claims.value("role").toString())) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, "invalid API key");
        socket.release()->deleteLater();
        return;
    }
    auto session = std::make_unique<RealtimeSession>(*this, std::move(socket), key.claims);
    RealtimeSession* raw = session.get();
    sessions_.emplace(raw, std::move(session));
}

void RealtimeService::forget(RealtimeSession* session) {
    // Called from inside the session's own signals and from loops over the sessions:
    // drop it once those have returned (a closed session pushes nothing meanwhile).
    QMetaObject::invokeMethod(this, [this, session]() { sessions_.erase(session); }, Qt::QueuedConnection);
}

void RealtimeService::sweep() {
    QList<RealtimeSession*> gone;
    for (const auto& [raw, session] : sessions_) {
        if (!session->sweep()) gone.append(raw);
    }
    for (auto* raw : gone) forget(raw);
}

TopicRights RealtimeService::topicRights(const QString& topic, const QString& role, const QJsonObject& claims) {
    return access_.rights(topic, role, claims);
}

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

void RealtimeService::route(const QString& topic, bool isPrivate, const QJsonObject& message, const RealtimeSession* from) {
    for (const auto& [raw, session] : sessions_) session->deliverBroadcast(topic, isPrivate, message, from);
}

HttpReply RealtimeService::handleHttp(const HttpCall& call, const QString& path) {
    if (path != QLatin1String("api/broadcast")) return refusal(404, "Not found");
    if (call.method != "POST") return refusal(405, "Method not allowed");
    const Caller caller = identifyCaller(call, secret_);
    if (caller.failure != Caller::Failure::None) return refusal(401, "Invalid token");
    const QJsonDocument doc = QJsonDocument::fromJson(call.body);
    const QJsonValue messagesValue = doc.object().value("messages");
    if (!doc.isObject() || !messagesValue.isArray()) return refusal(400, "the body needs a list of messages");
    const QJsonArray messages = messagesValue.toArray();
    if (messages.isEmpty() || messages.size() > kMaxHttpMessages) {
        return refusal(400, QStringLiteral("between 1 and %1 messages per request").arg(kMaxHttpMessages));
    }
    struct Outgoing {
        QString topic;
        bool isPrivate;
        QJsonObject message;
    };
    QList<Outgoing> outgoing;
    for (const auto& value : messages) {
        const QJsonObject m = value.toObject();
        const QString topic = m.value("topic").toString();
        const QString event = m.value("event").toString();
        const QJsonValue payload = m.value("payload");
        if (topic.isEmpty() || topic.size() > 255 || event.isEmpty() || event.size() > 255 ||
            !(payload.isObject() || payload.isUndefined())) {
            return refusal(400, "each message needs a topic, an event and an object payload");
        }
        const bool isPrivate = m.value("private").toBool();
        // Refused as a whole rather than accepted with a message silently dropped.
        if (isPrivate && !access_.rights(topic, caller.role, caller.claims).write) {
            return refusal(403, "You do not have permissions to write to this Channel topic: " + topic);
        }
        outgoing.append({QStringLiteral("realtime:") + topic, isPrivate,
                         QJsonObject{{"type", "broadcast"}, {"event", event}, {"payload", payload.toObject()}}});
    }
    for (const auto& o : outgoing) route(o.topic, o.isPrivate, o.message, nullptr);
    return HttpReply::empty(202);
}

}  // namespace velm::devserver
