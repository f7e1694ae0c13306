#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "velm_chat/crypto/secure_bytes.h"
#include "velm_chat/models/provisioning.h"
#include "velm_chat/services/network/query_result.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class RealtimeChannel;
class SupabaseClient;
}  // namespace velm::supabase

namespace velm::chat {

class DeviceRegistryService;
class EncryptionService;

// Device linking on both devices: the new device offers an ephemeral key on the account's
// private relay topic and adopts the identity key the existing device seals for it.
class DeviceProvisioningService : public QObject {
    Q_OBJECT
public:
    using ResilientQuery = std::function<QCoro::Task<QueryResult<QJsonValue>>(
        QString label, std::function<QCoro::Task<QJsonValue>()> operation, int attempts, qint64 timeoutMs)>;

    // What a run needs of the program.
    struct Environment {
        std::function<supabase::SupabaseClient&()> client;
        ResilientQuery query;
        std::function<bool()> hasTransport;
        std::function<std::shared_ptr<EncryptionService>()> encryption;
        std::function<DeviceRegistryService*()> registry;
    };
    // This thread's backend client, query wrapper, network health and registry.
    static Environment programEnvironment();

    static constexpr qint64 kTickMs = 2000;
    static constexpr qint64 kOfferLifetimeMs = 180000;
    static constexpr qint64 kLiveOfferWaitMs = 12000;
    static constexpr qint64 kReadyAckWaitMs = 15000;
    static constexpr qint64 kAckWindowMs = 30000;
    static constexpr qint64 kSendTimeoutMs = 8000;
    static constexpr qint64 kRebuildAfterMs = 10000;
    static constexpr int kMaxRejectedJoins = 3;
    static constexpr int kMaxReadyFrames = 10;
    static constexpr int kMaxEnvelopeFrames = 20;
    static constexpr int kDeviceLimit = 4;

    explicit DeviceProvisioningService(Environment environment, QObject* parent = nullptr);
    ~DeviceProvisioningService() override;

    // The process-wide instance, made on first use with the program's environment.
    static DeviceProvisioningService& instance();

    static QString topicFor(const QString& userId) { return QStringLiteral("provision:") + userId; }
    static ProvisioningOffer parseLinkUri(const QString& text) { return ProvisioningOffer::parseLinkText(text); }

    ProvisioningPhase phase() const { return phase_; }
    const std::optional<QString>& confirmationCode() const { return confirmationNumber_; }
    bool needsConfirmation() const { return requiresConfirmation_; }
    bool peerAcknowledged() const { return lastLinkAcknowledged_; }
    // Whether the current run key is held (tests read that teardown wiped it).
    bool holdsRunKey() const { return runKey_.has_value(); }

    // New device.
    QCoro::Task<ProvisioningOffer> createOffer(QString platform, QString userId);
    QCoro::Task<ProvisioningResult> awaitEnvelope(ProvisioningOffer offer);
    // Existing device: answers the confirmation number.
    QCoro::Task<QString> beginLink(ProvisioningOffer offer, QString userId);
    QCoro::Task<> confirmAndSend();
    QCoro::Task<> cancel();

Q_SIGNALS:
    void phaseChanged(velm::chat::ProvisioningPhase phase);

private:
    enum class Role { newDevice, existingDevice };
    struct KeyRow {
        bool resolved = false;
        std::optional<QString> keyId;
        std::optional<QString> publicKey;
    };

    supabase::SupabaseClient& client() const { return env_.client(); }
    std::optional<QString> signedInUserId() const;
    void setPhase(ProvisioningPhase phase);
    void completeResult(const ProvisioningResult& result);
    void fail(quint64 run, const QString& sentence);
    QCoro::Task<> teardown();
    void startRun(Role role, const QString& userId, const QString& code);

    // Relay.
    void openChannel(quint64 run);
    void onChannelStatus(quint64 run, const supabase::RealtimeChannel* channel, int status, const QString& error);
    void onTick(quint64 run);
    void broadcastOffer(quint64 run);
    QCoro::Task<bool> send(quint64 run, QString event, QJsonObject frame);
    void sendDetached(quint64 run, const QString& event, const QJsonObject& frame);
    static QJsonObject unwrap(const QJsonObject& message);
    static std::optional<qint64> asInt(const QJsonValue& value);
    bool isRunFrame(const QJsonObject& frame) const;

    // Frames.
    void onOfferFrame(quint64 run, const QJsonObject& frame);
    void onReady(quint64 run, const QJsonObject& frame);
    void onReadyAck(quint64 run, const QJsonObject& frame);
    void onEnvelope(quint64 run, const QJsonObject& frame);
    void onAck(quint64 run, const QJsonObject& frame);
    void onExpiry(quint64 run);
    void onAckWindowClosed(quint64 run);

    // Limits and the key row.
    QCoro::Task<> refuseIfAccountIsFull(QString userId);
    QCoro::Task<KeyRow> fetchActiveIdentityRow(QString userId);
    QCoro::Task<QString> recordServerStart(QString userId);
    QCoro::Task<> claimOnServer(QString code);

    // New device.
    QCoro::Task<> confirmOnNewDevice();
    QCoro::Task<> adoptReceivedIdentity(quint64 run);
    QCoro::Task<> adoptFromEnvelope(quint64 run);
    // Stores the link's history transfer key in the key store; a bad one is logged, not kept.
    QCoro::Task<> keepHistoryTransferKey(std::shared_ptr<EncryptionService> keys, QString userId, QString text);

    // Existing device.
    // beginLink once its run started: the live offer, the key agreement, "ready" and, for a
    // QR code, the envelope. Fails with the sentence to show; the caller ends the run.
    QCoro::Task<QString> linkWithLiveOffer(quint64 run, ProvisioningOffer offer, QString exported, QString keyId,
                                           std::optional<QString> thisDevice);
    QCoro::Task<ProvisioningOffer> awaitLiveOffer(quint64 run);
    QCoro::Task<> awaitReadyAck(quint64 run);
    void prepareLink(const ProvisioningOffer& live, const QString& exported, const QString& keyId);
    QCoro::Task<> sendEnvelope(bool confirmed);
    void sendReadyAgain(quint64 run);

    Environment env_;
    quint64 run_ = 0;
    std::optional<Role> role_;
    ProvisioningPhase phase_ = ProvisioningPhase::idle;
    std::optional<QString> confirmationNumber_;
    bool requiresConfirmation_ = true;
    std::shared_ptr<supabase::RealtimeChannel> channel_;
    std::optional<qint64> channelBuiltAtMs_;
    int rejectedJoins_ = 0;
    bool joined_ = false;
    core::TimerHandle tick_;
    core::TimerHandle expiry_;
    core::TimerHandle ackWindow_;
    std::shared_ptr<core::Completer<ProvisioningResult>> pendingResult_;
    std::shared_ptr<core::Completer<ProvisioningOffer>> pendingLiveOffer_;
    core::TimerHandle liveOfferTimer_;
    QString userId_;
    QString code_;
    std::optional<crypto::SecureBytes> runKey_;
    std::optional<ProvisioningOffer> ownOffer_;
    std::optional<crypto::SecureBytes> ownScalar_;
    QByteArray ownPoint_;
    QByteArray peerPoint_;
    std::optional<QJsonObject> heldPayload_;
    bool confirmed_ = false;
    bool adopting_ = false;
    std::optional<QJsonObject> readyFrame_;
    int readySent_ = 0;
    std::shared_ptr<core::Completer<void>> pendingReadyAck_;
    core::TimerHandle readyAckTimer_;
    std::optional<QJsonObject> envelopeFrame_;
    int envelopeSent_ = 0;
    bool acknowledged_ = false;
    bool liveOfferTaken_ = false;
    bool lastLinkAcknowledged_ = false;
};

}  // namespace velm::chat
