#pragma once

#include "velm_chat/models/call.h"
#include "velm_chat/services/call/call_backend.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class CallPeerLink;
class CallRecordWriter;
class CallRecoveryLadder;
class CallStateMachine;
struct CallEngineState;

// Follows the signals of the peer and of the account's other devices: an invite rings only
// when its row agrees, offers and answers reach the connection, and an end the peer sent
// ends the call here with its local record.
class CallSignalHandler {
public:
    struct Parts {
        CallStateMachine& machine;
        CallRecoveryLadder& ladder;
        CallPeerLink& link;
        CallRecordWriter& records;
    };

    CallSignalHandler(QObject& owner, CallEngineState& state, const CallBackend& backend, Parts parts,
                      std::function<void(const QString& callId)> dismissRing);

    // One signal at a time: the engine holds its lock around it. senderId: the account the
    // table row came from; empty over the inbox (see CallSignalingService::signalReceived).
    QCoro::Task<> handle(CallSignalPtr signal, QString senderId);

private:
    bool sentByItsParty(const CallSignal& signal, const QString& senderId) const;
    QCoro::Task<> handleLiveInvite(std::shared_ptr<const CallInviteSignal> invite);
    QCoro::Task<bool> inviteMatchesItsRow(std::shared_ptr<const CallInviteSignal> invite);
    QCoro::Task<> onRinging(QString callId);
    QCoro::Task<> onOffer(std::shared_ptr<const CallOfferSignal> offer);
    QCoro::Task<> onAnswer(std::shared_ptr<const CallAnswerSignal> answer);
    void onHandledElsewhere(const CallHandledElsewhereSignal& handled);

    QObject& owner_;
    CallEngineState& state_;
    const CallBackend& backend_;
    CallStateMachine& machine_;
    CallRecoveryLadder& ladder_;
    CallPeerLink& link_;
    CallRecordWriter& records_;
    std::function<void(const QString& callId)> dismissRing_;
};

}  // namespace velm::chat
