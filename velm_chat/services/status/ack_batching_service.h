#pragma once

#include "core/clock.h"
#include "core/date_time.h"
#include "velm_chat/models/pending_ack.h"
#include "velm_chat/services/session/signed_in_user.h"

#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class ReadReceiptBroadcastService;

// One pending batch per kind ("delivered", "read"), sent as one status batch call after a
// 50 ms pause or at 100 entries. A batch with failed rows goes back whole and is retried
// after 100, 200, 400, 800 and 1600 ms; the sixth failure in a row drops it. Reads that
// the server promoted are broadcast to their senders at once.
class AckBatchingService {
public:
    static constexpr int kMaxBatchSize = 100;
    static constexpr int kMaxRetries = 5;
    static constexpr qint64 kDebounceMs = 50;

    // broadcast: none means one of its own over this thread's backend client, asking the
    // same signed-in user.
    explicit AckBatchingService(SignedInUserSource signedInUser = chatLibrarySignedInUser(),
                                ReadReceiptBroadcastService* broadcast = nullptr);
    ~AckBatchingService();

    QCoro::Task<> queueDeliveryAck(QString conversationId, QString messageId, QString senderId, core::DateTime time);
    QCoro::Task<> queueReadAck(QString conversationId, QString messageId, QString senderId, core::DateTime time);
    QCoro::Task<bool> flushDelivery();
    QCoro::Task<bool> flushRead();

private:
    enum class Kind { delivered, read };
    struct KindState {
        QList<PendingAck> pending;
        core::TimerHandle timer;
        int retries = 0;
        // Who was signed in when the pending acknowledgements were queued: they go out
        // only under that account.
        std::optional<QString> account;
    };
    struct BatchResult {
        int failed = 0;
        QSet<QString> promoted;
    };

    KindState& state(Kind kind) { return kind == Kind::delivered ? delivered_ : read_; }
    QCoro::Task<> queue(Kind kind, PendingAck ack);
    QCoro::Task<bool> flush(Kind kind);
    void startTimer(Kind kind, qint64 ms);
    static QCoro::Task<BatchResult> sendBatch(QList<PendingAck> batch, QString status);
    ReadReceiptBroadcastService& broadcast();

    SignedInUserSource signedInUser_;
    ReadReceiptBroadcastService* broadcast_;
    std::unique_ptr<ReadReceiptBroadcastService> ownBroadcast_;
    KindState delivered_;
    KindState read_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
