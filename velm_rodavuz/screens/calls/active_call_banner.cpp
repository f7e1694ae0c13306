/*
 * Keeps a copy of the engine's current call and derives the bar's visibility, text and status line
 * from it. The holder's events hand a new engine to attach, which subscribes to its call changes,
 * and what that engine publishes lands in onCall. That method stores the call, starts or stops the
 * ticker and emits changed, so the bar's properties are read again.
 */
#include "velm_rodavuz/screens/calls/active_call_banner.h"

#include "velm_chat/providers/call_providers.h"
#include "velm_chat/services/call/call_service.h"
#include "velm_rodavuz/screens/calls/call_route.h"
#include "velm_rodavuz/screens/calls/call_screen_texts.h"
#include "velm_rodavuz/services/navigator.h"

namespace velm::app {

using chat::CallState;

ActiveCallBanner::ActiveCallBanner(Navigator& navigator, std::function<SnackBarHost*()> snackBars, QObject* parent)
    : QObject(parent), navigator_(&navigator), snackBars_(std::move(snackBars)) {
    connect(&navigator, &Navigator::changed, this, &ActiveCallBanner::changed);
    chat::CallServiceHolder& holder = chat::CallServiceHolder::instance();
    // Attached whenever an engine is made, for as long as the program runs.
    connect(&holder.events(), &chat::CallServiceEvents::engineChanged, this, [this](chat::CallService* engine) {
        if (engine) {
            attach(engine);
        } else {
            // With the engine gone, an empty call goes through onCall, which hides the bar and
            // stops the ticker.
            disconnect(callConnection_);
            engine_ = nullptr;
            onCall(std::nullopt);
        }
    });
    // An engine that exists already was announced before the connection above, so it is picked up
    // here.
    if (chat::CallService* engine = holder.engine()) attach(engine);
}

void ActiveCallBanner::attach(chat::CallService* engine) {
    if (engine_ == engine) return;
    disconnect(callConnection_);
    engine_ = engine;
    callConnection_ = connect(engine, &chat::CallService::callChanged, this, &ActiveCallBanner::onCall);
    if (engine->currentCall()) onCall(engine->currentCall());
}

void ActiveCallBanner::onCall(const std::optional<chat::Call>& call) {
    call_ = call;
    if (call && call->connectedAt && !call->endedAt) {
        elapsed_ = call_screen_texts::elapsedSeconds(*call);
        // A connected call can be published more than once; a running ticker is kept, and elapsed_
        // is refreshed either way.
        if (!ticker_.isActive())
            ticker_ = core::clock().repeating(1000, [this] {
                if (!call_ || !call_->connectedAt) return;
                elapsed_ = call_screen_texts::elapsedSeconds(*call_);
                Q_EMIT changed();
            });
    } else {
        ticker_.cancel();
        elapsed_ = 0;
    }
    Q_EMIT changed();
}

bool ActiveCallBanner::visible() const {
    return call_ && call_->state != CallState::ended && navigator_ && !isCallRouteOnStack(*navigator_);
}

QString ActiveCallBanner::text() const {
    return QStringLiteral("Tap to return to call \u00b7 ") + (call_ ? call_->peerName.value_or(QString()) : QString());
}

QString ActiveCallBanner::statusLine() const {
    return call_ ? call_screen_texts::callStatusLine(*call_, elapsed_) : QString();
}

void ActiveCallBanner::tap() {
    if (!navigator_ || !call_) return;
    // Keeps a second tap from opening another call screen over the one on the stack.
    if (isCallRouteOnStack(*navigator_)) return;
    buildActiveCallRoute(*navigator_, snackBars_ ? snackBars_() : nullptr);
}

}  // namespace velm::app
