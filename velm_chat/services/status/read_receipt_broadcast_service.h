#pragma once

#include "supabase/http_transport.h"
#include "velm_chat/models/pending_ack.h"
#include "velm_chat/services/session/signed_in_user.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The fast path of read receipts: right after the server promoted reads, each sender hears
// of them on his private topic "receipts:" + id (event "read") through the realtime
// service's HTTP broadcast. Best effort: the message rows carry the reads anyway.
class ReadReceiptBroadcastService {
public:
    static constexpr int kMaxDestinations = 8;
    static constexpr qint64 kPostTimeoutMs = 5000;

    // What a post needs of the backend client.
    struct Backend {
        std::function<bool()> hasSession;
        std::function<QUrl()> realtimeEndpoint;
        std::function<supabase::HttpHeaders()> realtimeHeaders;
        std::function<std::shared_ptr<supabase::HttpTransport>()> transport;
    };
    // This thread's backend client.
    static Backend clientBackend();

    explicit ReadReceiptBroadcastService(Backend backend = clientBackend(),
                                         SignedInUserSource signedInUser = chatLibrarySignedInUser());

    static ReadReceiptBroadcastService& instance();

    static QString topicFor(const QString& userId);
    // The broadcast endpoint of a realtime websocket endpoint.
    static QUrl broadcastEndpoint(const QUrl& realtimeEndpoint);

    // Starts one post per destination (sender, conversation), at most eight, the largest
    // first; returns without waiting for them.
    void emitReadReceipts(const QList<PendingAck>& acks, const QString& readerId);

private:
    QCoro::Task<> post(QList<PendingAck> acks, QString conversationId, QString readerId, QString senderId);
    QCoro::Task<> postLogged(QList<PendingAck> acks, QString conversationId, QString readerId, QString senderId);

    Backend backend_;
    SignedInUserSource signedInUser_;
};

}  // namespace velm::chat
