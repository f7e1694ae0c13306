/*
 * Keeps a button's state in step with the call engine: each engine change goes through attach,
 * each call change re-emits changed, and a tap hands a copy of the stored request to
 * call_placement::place. The starting_ flag spans the time from the tap until the placement fails
 * or reports finished, so a second tap does nothing meanwhile.
 */
#include "velm_rodavuz/screens/calls/call_button.h"

#include "velm_chat/providers/call_providers.h"
#include "velm_chat/services/call/call_service.h"

namespace velm::app {

CallButton::CallButton(CallPlacementRequest request, std::optional<QString> label, QObject* parent)
    : QObject(parent), request_(std::move(request)), label_(std::move(label)) {
    chat::CallServiceHolder& holder = chat::CallServiceHolder::instance();
    connect(&holder.events(), &chat::CallServiceEvents::engineChanged, this, &CallButton::attach);
    attach(holder.engine());
}

void CallButton::attach(chat::CallService* engine) {
    // Dropped first, so a replaced engine that is still alive no longer refreshes this button.
    disconnect(callConnection_);
    engine_ = engine;
    if (engine) callConnection_ = connect(engine, &chat::CallService::callChanged, this, &CallButton::changed);
    Q_EMIT changed();
}

bool CallButton::enabled() const {
    if (!engine_ || starting_) return false;
    const std::optional<chat::Call>& call = engine_->currentCall();
    return !call || call->state == chat::CallState::ended;
}

void CallButton::setPeer(QString peerId, QString peerName, std::optional<QString> avatarUrl) {
    request_.peerId = std::move(peerId);
    request_.peerName = std::move(peerName);
    request_.avatarUrl = std::move(avatarUrl);
}

void CallButton::tap() {
    if (starting_) return;
    CallPlacementRequest request = request_;
    QPointer<CallButton> self(this);
    // The placement can outlive the button, so the callback holds a QPointer and not a bare this.
    request.finished = [self]() {
        if (!self) return;
        self->starting_ = false;
        Q_EMIT self->changed();
    };
    starting_ = true;
    Q_EMIT changed();
    if (call_placement::place(std::move(request)) != CallPlacementStart::started) {
        starting_ = false;
        Q_EMIT changed();
    }
}

}  // namespace velm::app
