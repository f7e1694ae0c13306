#pragma once

#include "velm_chat/models/provisioning.h"
#include "velm_chat/services/identity/linking_protocol.h"
#include "velm_chat/services/identity/provisioning_run.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class ExistingDeviceLinking;
class NewDeviceLinking;

// Device linking on both devices: the new device offers an ephemeral key on the account's
// private relay topic and adopts the identity key the existing device seals for it. One run
// at a time, of either side: starting one cancels the other.
class DeviceProvisioningService : public QObject {
    Q_OBJECT
public:
    using Environment = ProvisioningEnvironment;
    using ResilientQuery = ProvisioningEnvironment::ResilientQuery;
    // This thread's backend client, query wrapper, network health and registry.
    static Environment programEnvironment();

    static constexpr qint64 kTickMs = linking_protocol::kTickMs;
    static constexpr qint64 kOfferLifetimeMs = linking_protocol::kOfferLifetimeMs;
    static constexpr qint64 kLiveOfferWaitMs = linking_protocol::kLiveOfferWaitMs;
    static constexpr qint64 kReadyAckWaitMs = linking_protocol::kReadyAckWaitMs;
    static constexpr qint64 kAckWindowMs = linking_protocol::kAckWindowMs;
    static constexpr qint64 kSendTimeoutMs = linking_protocol::kSendTimeoutMs;
    static constexpr qint64 kRebuildAfterMs = linking_protocol::kRebuildAfterMs;
    static constexpr int kMaxRejectedJoins = linking_protocol::kMaxRejectedJoins;
    static constexpr int kMaxReadyFrames = linking_protocol::kMaxReadyFrames;
    static constexpr int kMaxEnvelopeFrames = linking_protocol::kMaxEnvelopeFrames;
    static constexpr int kDeviceLimit = linking_protocol::kDeviceLimit;

    explicit DeviceProvisioningService(Environment environment, QObject* parent = nullptr);
    ~DeviceProvisioningService() override;

    // The process-wide instance, made on first use with the program's environment.
    static DeviceProvisioningService& instance();

    static QString topicFor(const QString& userId) { return linking_protocol::topicFor(userId); }
    static ProvisioningOffer parseLinkUri(const QString& text) { return ProvisioningOffer::parseLinkText(text); }

    ProvisioningPhase phase() const { return run_.phase(); }
    const std::optional<QString>& confirmationCode() const { return run_.confirmationNumber(); }
    bool needsConfirmation() const { return run_.needsConfirmation(); }
    bool peerAcknowledged() const;
    // Whether the current run key is held (tests read that teardown wiped it).
    bool holdsRunKey() const { return run_.runKey().has_value(); }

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
    ProvisioningRun run_;
    std::unique_ptr<NewDeviceLinking> newDevice_;
    std::unique_ptr<ExistingDeviceLinking> existingDevice_;
};

}  // namespace velm::chat
