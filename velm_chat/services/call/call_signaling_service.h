#pragma once

#include "core/clock.h"
#include "velm_chat/models/call.h"
#include "velm_chat/services/call/call_signal_transport.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// Carries call signals between the two accounts of a call, over the recipient's private
// inbox "call:" + id and the table call_signals at once; a send counts when either path
// took it. Receives on the own inbox and, while a call is live, by polling the table;
// deliveries over both paths collapse by their "sigId". Keeps its inbox alive itself.
// A table row counts only when its call_id is its payload's callId: the server admits a
// row only from the other party of the call its call_id names, so the payload is then
// that party's word about that call.
class CallSignalingService : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kSendTimeoutMs = 8000;
    static constexpr qint64 kOwnAccountDeadlineMs = 20000;
    static constexpr qint64 kOwnAccountRetryMs = 250;
    static constexpr qint64 kPollIntervalMs = 800;
    static constexpr int kPollBatch = 100;
    static constexpr int kSeenSendIds = 256;
    static constexpr qint64 kWatchdogMs = 30000;
    static constexpr qint64 kJoinGraceMs = 20000;
    static constexpr qint64 kTransportKickDebounceMs = 5000;
    static constexpr qint64 kMaxReconnectDelayMs = 30000;

    explicit CallSignalingService(std::unique_ptr<CallSignalTransport> transport, QObject* parent = nullptr);
    ~CallSignalingService() override;

    static QString inboxTopic(const QString& userId) { return QStringLiteral("call:") + userId; }

    QCoro::Task<> connect(QString userId);
    // Closes the inbox and stops every timer; the service serves no account afterwards.
    QCoro::Task<> disconnect();

    // Throws std::runtime_error("CALL_SIG send failed on both paths: …") when both failed.
    QCoro::Task<> sendToPeer(QString peerId, CallSignalPtr signal);
    // To the account's other devices, over the inbox only; never fails.
    QCoro::Task<> sendToOwnAccount(CallSignalPtr signal);
    // Nothing to warm: sends to another inbox go as private broadcasts that need no join.
    void prewarmSender(const QString& peerId);

    void startPolling();
    void stopPolling();

    bool inboxLive() const { return inboxLive_; }
    const std::optional<QString>& userId() const { return userId_; }
    qint64 pollCursor() const { return pollCursor_; }
    int reconnectAttempts() const { return reconnectAttempts_; }

    // A new list of network transports from the connectivity facility, which the service
    // follows from its first connect on.
    void onTransportsChanged(const QStringList& kinds);

    // The delay before reconnect attempt n (from 1): 2 n seconds, at most 30.
    static qint64 reconnectDelayMs(int attempt);

Q_SIGNALS:
    // senderId: the row's from_user_id on the table path; empty on the inbox, where the
    // server admits only the account itself and the other party of the call the payload
    // names.
    void signalReceived(velm::chat::CallSignalPtr signal, const QString& senderId);
    // The inbox (re)joined.
    void onConnected(bool joined);

private:
    void openInbox();
    void onInboxStatus(int generation, supabase::ChannelStatus status, const std::optional<QString>& error);
    void onInboxBroadcast(int generation, const QJsonObject& message);
    void emitSignal(const QJsonObject& object, const QString& label, const QString& senderId);
    void takeRow(const QJsonObject& row);
    bool isDuplicateDelivery(const QJsonObject& object, const QString& label);
    QCoro::Task<> seedPollCursor();
    QCoro::Task<> pollOnce();
    QCoro::Task<std::optional<QString>> sendBroadcast(QString peerId, QJsonObject wire);
    QCoro::Task<std::optional<QString>> sendRest(QString peerId, QString type, QString callId, QJsonObject wire);
    void scheduleReconnect();
    QCoro::Task<> reopenAfterTeardown();
    QCoro::Task<> dropInbox();
    void watchdogTick();
    void kickReconnect();
    void startWatchdog();
    void subscribeConnectivity();

    std::unique_ptr<CallSignalTransport> transport_;
    std::optional<QString> userId_;
    bool hasInbox_ = false;
    int inboxGeneration_ = 0;
    bool inboxLive_ = false;
    std::optional<qint64> inboxOpenedAtMs_;
    std::optional<qint64> lastInboundAtMs_;
    int reconnectAttempts_ = 0;
    core::TimerHandle reconnectTimer_;
    bool reopenInFlight_ = false;
    core::TimerHandle watchdog_;
    std::optional<QStringList> lastTransports_;
    QMetaObject::Connection connectivity_;
    std::optional<qint64> lastTransportKickAtMs_;
    core::TimerHandle pollTimer_;
    qint64 pollCursor_ = 0;
    bool pollInFlight_ = false;
    QSet<QString> seenSendIds_;
    QList<QString> seenSendOrder_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat

Q_DECLARE_METATYPE(velm::chat::CallSignalPtr)
