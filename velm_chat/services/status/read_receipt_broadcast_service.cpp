/*
 * Turns a batch of read acknowledgements into HTTP broadcasts, one per pair of sender and
 * conversation. emitReadReceipts filters and groups the batch, then starts a detached task for
 * each chosen group. Such a task runs postLogged, which ends any exception in a log line, around
 * post, which builds the JSON and sends it. The caller learns nothing of the result. One instance
 * lives in each thread context, and it keeps no state between batches beyond its two injected
 * sources.
 */
#include "velm_chat/services/status/read_receipt_broadcast_service.h"

#include "core/async.h"
#include "core/thread_context.h"
#include "supabase/supabase_client.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

namespace velm::chat {

namespace {

struct InstanceHolder {
    std::unique_ptr<ReadReceiptBroadcastService> service;
};

}  // namespace

// The functions ask the client when they are called, not when the service is built, so a post uses
// the session, endpoint and headers of that moment.
ReadReceiptBroadcastService::Backend ReadReceiptBroadcastService::clientBackend() {
    return Backend{
        [] { return supabase::SupabaseClient::instance().auth().currentSession().has_value(); },
        [] { return supabase::SupabaseClient::instance().realtime().endpointUrl(); },
        [] { return supabase::SupabaseClient::instance().realtime().headers(); },
        [] { return supabase::SupabaseClient::instance().realtime().httpTransport(); },
    };
}

ReadReceiptBroadcastService::ReadReceiptBroadcastService(Backend backend, SignedInUserSource signedInUser)
    : backend_(std::move(backend)), signedInUser_(std::move(signedInUser)) {}

ReadReceiptBroadcastService& ReadReceiptBroadcastService::instance() {
    auto& holder = core::ThreadContext::local<InstanceHolder>();
    if (!holder.service) holder.service = std::make_unique<ReadReceiptBroadcastService>();
    return *holder.service;
}

QString ReadReceiptBroadcastService::topicFor(const QString& userId) { return "receipts:" + userId; }

// Drops the query, turns the scheme into its HTTP form and swaps the socket path for the broadcast
// path: /realtime/v1/websocket becomes /realtime/v1/api/broadcast.
QUrl ReadReceiptBroadcastService::broadcastEndpoint(const QUrl& realtimeEndpoint) {
    QString url = realtimeEndpoint.toString(QUrl::FullyEncoded);
    if (const qsizetype q = url.indexOf('?'); q >= 0) url.truncate(q);
    // Only the two letters are replaced, so the s of wss stays and gives https, while ws gives
    // http.
    if (url.startsWith("ws", Qt::CaseInsensitive)) url = "http" + url.mid(2);
    static const QRegularExpression tail(QStringLiteral("(/socket/websocket|/socket|/websocket)/?$"),
                                         QRegularExpression::CaseInsensitiveOption);
    url.remove(tail);
    while (url.endsWith('/')) url.chop(1);
    return QUrl(url + "/api/broadcast");
}

void ReadReceiptBroadcastService::emitReadReceipts(const QList<PendingAck>& acks, const QString& readerId) {
    if (acks.isEmpty()) return;
    const auto signedIn = signedInUser_();
    // With nobody signed in the comparison is unequal too, so receipts leave only in the name of
    // the account that did the reading.
    if (signedIn != readerId) {
        Logger::debug("READ_RCPT: account changed mid-flush — emit skipped");
        return;
    }
    struct Destination {
        QString senderId;
        QString conversationId;
        QList<PendingAck> acks;
    };
    QList<Destination> destinations;
    for (const auto& ack : acks) {
        // An ack without a sender has no topic to go to, and the reader's own messages need no
        // receipt.
        if (ack.senderId.isEmpty() || ack.senderId == readerId || ack.conversationId.isEmpty()) continue;
        auto it = std::find_if(destinations.begin(), destinations.end(), [&](const Destination& d) {
            return d.senderId == ack.senderId && d.conversationId == ack.conversationId;
        });
        if (it == destinations.end()) {
            destinations.append(Destination{ack.senderId, ack.conversationId, {ack}});
        } else {
            it->acks.append(ack);
        }
    }
    if (destinations.isEmpty()) return;
    // Equal counts keep the order in which their groups first appeared: groups of 1, 3 and 3 acks
    // become 3, 3, 1. With more than eight groups the smallest are the ones cut off.
    std::stable_sort(destinations.begin(), destinations.end(),
                     [](const Destination& a, const Destination& b) { return a.acks.size() > b.acks.size(); });
    if (destinations.size() > kMaxDestinations) {
        Logger::debug("READ_RCPT: " + QString::number(destinations.size()) + " destinations — capping at " +
                      QString::number(kMaxDestinations) + ", rest fall back to the durable path");
    }
    for (qsizetype i = 0; i < std::min<qsizetype>(destinations.size(), kMaxDestinations); ++i) {
        const auto& d = destinations[i];
        // The task outlives this call, so it takes its arguments by value; destinations is gone
        // once the loop returns.
        core::start(postLogged(d.acks, d.conversationId, readerId, d.senderId), "read receipt post");
    }
}

QCoro::Task<> ReadReceiptBroadcastService::postLogged(QList<PendingAck> acks, QString conversationId, QString readerId,
                                                      QString senderId) {
    try {
        co_await post(std::move(acks), std::move(conversationId), std::move(readerId), std::move(senderId));
    } catch (...) {
        Logger::debug("READ_RCPT: send failed (non-fatal): " + core::currentExceptionText());
    }
}

QCoro::Task<> ReadReceiptBroadcastService::post(QList<PendingAck> acks, QString conversationId, QString readerId,
                                                QString senderId) {
    // The backend is copied: the service may be gone when the answer comes.
    const Backend backend = backend_;
    if (!backend.hasSession()) co_return;
    // One time stands for the whole group: acks at 1000, 3000 and 2000 send 3000, while the ids
    // stay in ack order.
    qint64 latest = 0;
    QJsonArray ids;
    for (const auto& ack : acks) {
        latest = std::max(latest, ack.time.millisecondsSinceEpoch());
        ids.append(ack.messageId);
    }
    const QString topic = topicFor(senderId);
    const QJsonObject receipt{{"v", 1}, {"s", "read"}, {"r", readerId}, {"c", conversationId}, {"t", latest}, {"ids", ids}};
    const QJsonObject message{{"topic", topic}, {"event", "read"}, {"private", true}, {"payload", receipt}};
    supabase::HttpRequest request;
    request.method = "POST";
    request.url = broadcastEndpoint(backend.realtimeEndpoint());
    request.headers = backend.realtimeHeaders();
    request.setHeader("Content-Type", "application/json");
    request.body = QJsonDocument(QJsonObject{{"messages", QJsonArray{message}}}).toJson(QJsonDocument::Compact);
    request.timeoutMs = kPostTimeoutMs;
    auto transport = backend.transport();
    QCoro::Task<supabase::HttpResponse> sending = transport->send(std::move(request));
    // The same limit is given to the transport and to this wait. A timeout throws out of post and
    // is logged by postLogged; the local transport pointer keeps the transport alive until then.
    const supabase::HttpResponse response = co_await core::withTimeout(std::move(sending), kPostTimeoutMs);
    // Any status but 202 counts as rejected, which is logged without throwing or trying again.
    if (response.status == 202) {
        Logger::info("READ_RCPT: >>> " + QString::number(acks.size()) + " id(s) -> " + topic + " conv=" + conversationId);
    } else {
        Logger::warning("READ_RCPT: rejected (" + QString::number(response.status) + ") — falling back to the durable path");
    }
}

}  // namespace velm::chat
