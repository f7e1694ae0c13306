#pragma once

#include "core/clock.h"
#include "velm_chat/crypto/secure_bytes.h"
#include "velm_chat/models/provisioning.h"
#include "velm_chat/services/identity/provisioning_run.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class EncryptionService;

// The device being added: offers an ephemeral key on the account's relay topic, agrees the
// run key with the device that answers, and adopts the account key it seals.
class NewDeviceLinking : public QObject, public ProvisioningRun::Side {
    Q_OBJECT
public:
    explicit NewDeviceLinking(ProvisioningRun& run, QObject* parent = nullptr);

    QCoro::Task<ProvisioningOffer> createOffer(QString platform, QString userId);
    QCoro::Task<ProvisioningResult> awaitEnvelope(ProvisioningOffer offer);
    // The user confirmed the number here; adopts the key once it is here too.
    QCoro::Task<> confirm();

    void onRunStarted() override;
    void onFrame(quint64 run, const QString& event, const QJsonObject& frame) override;
    void onJoined(quint64 run) override;
    void onTick(quint64 run) override;
    void endRun() override;

private:
    QCoro::Task<QString> recordServerStart(QString userId);
    void broadcastOffer(quint64 run);
    void onExpiry(quint64 run);
    void onReady(quint64 run, const QJsonObject& frame);
    void onEnvelope(quint64 run, const QJsonObject& frame);
    QCoro::Task<> adoptFromEnvelope(quint64 run);
    QCoro::Task<> adoptReceivedIdentity(quint64 run);
    // Stores the link's history transfer key in the key store; a bad one is logged, not kept.
    QCoro::Task<> keepHistoryTransferKey(std::shared_ptr<EncryptionService> keys, QString userId, QString text);

    ProvisioningRun& run_;
    core::TimerHandle expiry_;
    std::optional<ProvisioningOffer> ownOffer_;
    std::optional<crypto::SecureBytes> ownScalar_;
    QByteArray ownPoint_;
    QByteArray peerPoint_;
    std::optional<QJsonObject> heldPayload_;
    bool confirmed_ = false;
    bool adopting_ = false;
};

}  // namespace velm::chat
