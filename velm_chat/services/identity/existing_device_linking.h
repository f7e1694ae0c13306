#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "velm_chat/models/provisioning.h"
#include "velm_chat/services/identity/provisioning_run.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The device that already holds the account key: answers a new device's offer, shows the
// confirmation number and sends the account key sealed for it.
class ExistingDeviceLinking : public QObject, public ProvisioningRun::Side {
    Q_OBJECT
public:
    explicit ExistingDeviceLinking(ProvisioningRun& run, QObject* parent = nullptr);

    // Answers the confirmation number.
    QCoro::Task<QString> beginLink(ProvisioningOffer offer, QString userId);
    // The user confirmed the number: sends the envelope.
    QCoro::Task<> confirmAndSend() { return sendEnvelope(true); }
    bool peerAcknowledged() const { return lastLinkAcknowledged_; }

    void onRunStarted() override;
    void onFrame(quint64 run, const QString& event, const QJsonObject& frame) override;
    void onRelayRefused() override;
    void endRun() override;

private:
    QCoro::Task<> refuseIfAccountIsFull(QString userId);
    QCoro::Task<> claimOnServer(QString code);
    // beginLink once its run started: the live offer, the key agreement, "ready" and, for a
    // QR code, the envelope. Fails with the sentence to show; the caller ends the run.
    QCoro::Task<QString> linkWithLiveOffer(quint64 run, ProvisioningOffer offer, QString exported, QString keyId,
                                           std::optional<QString> thisDevice);
    QCoro::Task<ProvisioningOffer> awaitLiveOffer();
    QCoro::Task<> awaitReadyAck(quint64 run);
    void prepareLink(const ProvisioningOffer& live, const QString& exported, const QString& keyId, bool verified);
    QCoro::Task<> sendEnvelope(bool confirmed);
    void sendReadyAgain(quint64 run);
    void onOfferFrame(quint64 run, const QJsonObject& frame);
    void onReadyAck(quint64 run, const QJsonObject& frame);
    void onAck(quint64 run, const QJsonObject& frame);
    void onAckWindowClosed(quint64 run);

    ProvisioningRun& run_;
    core::TimerHandle ackWindow_;
    std::shared_ptr<core::Completer<ProvisioningOffer>> pendingLiveOffer_;
    core::TimerHandle liveOfferTimer_;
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
