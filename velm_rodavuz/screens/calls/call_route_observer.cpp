/*
 * Watches whichever call engine is current and pushes the call screen when a call needs one. The
 * constructor and engineChanged both lead to attach, which subscribes to callChanged and passes a
 * call already held on to onCall. Each path that ends in push first checks that no call route is
 * on the stack, so a screen opened elsewhere is not doubled. The id of the last handled incoming
 * call is kept until a call ends or the engine changes.
 */
#include "velm_rodavuz/screens/calls/call_route_observer.h"

#include "velm_chat/providers/call_providers.h"
#include "velm_chat/services/call/call_service.h"
#include "velm_rodavuz/screens/calls/call_route.h"
#include "velm_rodavuz/services/navigator.h"

#include <QLoggingCategory>

namespace velm::app {

namespace {
Q_LOGGING_CATEGORY(routeLog, "CallRouteObserver")
}  // namespace

using chat::CallDirection;
using chat::CallState;

CallRouteObserver::CallRouteObserver(Navigator& navigator, std::function<SnackBarHost*()> snackBars, QObject* parent)
    : QObject(parent), navigator_(&navigator), snackBars_(std::move(snackBars)) {
    chat::CallServiceHolder& holder = chat::CallServiceHolder::instance();
    qCDebug(routeLog).noquote() << "attach: waiting for every CallService";
    connect(&holder.events(), &chat::CallServiceEvents::engineChanged, this, [this](chat::CallService* engine) {
        if (engine) {
            attach(engine);
            return;
        }
        for (const auto& c : engineConnections_) disconnect(c);
        engineConnections_.clear();
        engine_ = nullptr;
        // Forgotten along with the engine, so the next one starts with no call counted as handled.
        lastPushedId_.reset();
    });
    if (chat::CallService* engine = holder.engine()) attach(engine);
}

void CallRouteObserver::attach(chat::CallService* engine) {
    // Connecting the same engine twice would deliver each call change to onCall twice.
    if (engine_ == engine) return;
    for (const auto& c : engineConnections_) disconnect(c);
    engineConnections_.clear();
    engine_ = engine;
    lastPushedId_.reset();
    engineConnections_ << connect(engine, &chat::CallService::callChanged, this, &CallRouteObserver::onCall);
    qCDebug(routeLog).noquote() << "attach: subscribed";
    // A call that arrived before the subscription has already sent its signal; without this replay
    // it would go unnoticed until its next change.
    if (const std::optional<chat::Call>& current = engine->currentCall()) {
        qCDebug(routeLog).noquote() << "attach: draining existing call " + current->id;
        onCall(current);
    }
}

void CallRouteObserver::push() {
    // The snack bar host is asked for at each push, so the screen gets the one current at that
    // moment.
    if (navigator_) buildActiveCallRoute(*navigator_, snackBars_ ? snackBars_() : nullptr);
}

void CallRouteObserver::onCall(const std::optional<chat::Call>& call) {
    if (call)
        qCDebug(routeLog).noquote() << "event call=" + call->id + " state=" + chat::debugText(call->state) +
                                           " dir=" + chat::debugText(call->direction) + " navReady=" +
                                           (navigator_ ? "true" : "false");
    if (!call || call->state == CallState::ended) {
        lastPushedId_.reset();
        return;
    }
    // Outgoing calls are opened by whoever placed them.
    if (call->direction != CallDirection::incoming) return;
    // One call changes many times. If call A rings and pushes the screen, its change to connected
    // finds the same id here, so a screen closed in between is not reopened.
    if (lastPushedId_ == call->id) return;
    // Stored before the checks below, so a call skipped by them is not tried again at its next
    // change.
    lastPushedId_ = call->id;
    if (!navigator_) {
        qCDebug(routeLog).noquote() << "navigator NOT READY, giving up on " + call->id;
        return;
    }
    if (isCallRouteOnStack(*navigator_)) {
        qCDebug(routeLog).noquote() << "call route already on stack (cold-start fast path) — skipping push for " + call->id;
        return;
    }
    qCDebug(routeLog).noquote() << "pushing ActiveCallScreen for " + call->id;
    push();
}

void CallRouteObserver::onNavigateRequested(const chat::Call& call) {
    if (call.direction == CallDirection::incoming && call.state == CallState::ringing) {
        qCDebug(routeLog).noquote() << "navigate request for incoming-ringing — ignoring (CallKit owns the UI)";
        return;
    }
    if (!navigator_) return;
    if (isCallRouteOnStack(*navigator_)) {
        qCDebug(routeLog).noquote() << "call route already on stack — ignoring navigate request";
        return;
    }
    qCDebug(routeLog).noquote() << "navigate request — pushing call screen for " + call.id;
    push();
}

void CallRouteObserver::onAppResumed() {
    if (!engine_ || !navigator_) return;
    const std::optional<chat::Call>& call = engine_->currentCall();
    // Direction does not matter here: an outgoing call gets its screen back too, while a ringing
    // or ended one does not.
    if (!call || (call->state != CallState::connecting && call->state != CallState::connected)) return;
    if (isCallRouteOnStack(*navigator_)) return;
    qCDebug(routeLog).noquote() << "lifecycle resumed during active call " + call->id + " — auto-push";
    push();
}

}  // namespace velm::app
