/*
 * Drives one call screen from two sources: the engine's published calls and, for an outgoing call,
 * the result of its placement. While the placement is pending the screen shows only the seeded
 * peer; placementSucceeded then adopts the call, and from there onCall follows it until it ends.
 * Buttons start coroutines on the engine and leave the shown call alone, so their effect comes
 * back through onCall or the shared toggles. Every automatic close goes through closeScreen, which
 * acts once. The End request made during placement lives in a shared flag, because the placement
 * coroutine can outlast the screen.
 */
#include "velm_rodavuz/screens/calls/active_call_screen.h"

#include "core/async.h"
#include "velm_chat/providers/call_providers.h"
#include "velm_chat/services/call/call_service.h"
#include "velm_rodavuz/screens/calls/call_screen_texts.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QDebug>

namespace velm::app {

using chat::CallDirection;
using chat::CallState;
namespace texts = call_screen_texts;

namespace {

// The screen's own lines go to the debug console, not to the log files.
void uiLine(const QString& line) { qDebug().noquote() << QStringLiteral("CALL_UI: ") + line; }

chat::CallServiceHolder& holder() { return chat::CallServiceHolder::instance(); }
chat::CallToggles& toggles() { return chat::CallToggles::instance(); }

enum class EngineStep { decline, hangup, mute, speaker };

// Takes a QPointer by value, so the coroutine frame holds its own copy and an engine that is
// already gone makes the step a no-op. Only decline and hangup are awaited. An exception is logged
// and goes no further.
QCoro::Task<> runStep(QPointer<chat::CallService> engine, EngineStep step, bool value) {
    if (!engine) co_return;
    try {
        if (step == EngineStep::decline) {
            co_await engine->decline();
        } else if (step == EngineStep::hangup) {
            co_await engine->hangup();
        } else if (step == EngineStep::mute) {
            engine->setMicMuted(value);
        } else {
            engine->setSpeakerphone(value);
        }
    } catch (...) {
        uiLine((step == EngineStep::decline ? QStringLiteral("decline threw: ") : QStringLiteral("hangup threw: ")) +
               core::currentExceptionText());
    }
}

}  // namespace

ActiveCallScreen::ActiveCallScreen(Input input, QPointer<SnackBarHost> snackBars, QObject* parent)
    : QObject(parent), input_(std::move(input)), snackBars_(std::move(snackBars)) {
    pending_ = bool(input_.start);
    togglesConnection_ = connect(&toggles(), &chat::CallToggles::changed, this, &ActiveCallScreen::changed);
}

ActiveCallScreen::~ActiveCallScreen() = default;

void ActiveCallScreen::start(Route route) {
    if (started_) return;
    started_ = true;
    route_ = std::move(route);
    uiLine(QStringLiteral("CallScreen.initState state=") +
           (call_ ? chat::debugText(call_->state) : QStringLiteral("null")) + QStringLiteral(" dir=") +
           (call_ ? chat::debugText(call_->direction) : QStringLiteral("null")) + QStringLiteral(" pending=") +
           (pending_ ? QStringLiteral("true") : QStringLiteral("false")));
    ticker_ = core::clock().repeating(1000, [this] { tick(); });
    // Attaches whenever the engine comes, however late: a screen opened before the engine
    // exists keeps waiting for it; one whose engine goes (sign-out) closes.
    engineConnection_ = connect(&holder().events(), &chat::CallServiceEvents::engineChanged, this,
                                [this](chat::CallService* engine) {
                                    if (engine) {
                                        attach(engine);
                                    } else if (!pending_) {
                                        // A pending screen stays open without an engine, since the
                                        // outcome of its placement decides what happens to it.
                                        closeScreen(std::nullopt);
                                    }
                                });
    if (chat::CallService* engine = holder().engine()) attach(engine);
    // The coroutine gets copies of the flag, the snack bar pointer and the seeds, so it needs
    // nothing from the screen once that is destroyed.
    if (input_.start)
        core::start(runPlacement(QPointer<ActiveCallScreen>(this), input_.start, endRequestedWhilePending_, snackBars_,
                                 input_.seedPeerId, input_.seedPeerName.value_or(QStringLiteral("this contact"))),
                    QStringLiteral("call placement"));
}

void ActiveCallScreen::attach(chat::CallService* engine) {
    if (closing_ || engine_ == engine) return;
    disconnect(callConnection_);
    engine_ = engine;
    callConnection_ = connect(engine, &chat::CallService::callChanged, this, &ActiveCallScreen::onCall);
    // While pending, the engine is only subscribed to. Its current call may be missing or another
    // one, and reading it here could close the screen before the placement completes.
    if (pending_) return;
    call_ = engine->currentCall();
    Q_EMIT changed();
    if (!call_ || call_->state == CallState::ended) {
        const std::optional<chat::Call> ended = call_;
        closeScreen(ended ? texts::endOfCallSentence(*ended) : std::nullopt);
    }
}

bool ActiveCallScreen::shown() const { return route_.isShown && route_.isShown(); }

void ActiveCallScreen::onCall(const std::optional<chat::Call>& call) {
    if (closing_) return;
    // placedCallId_ is set in the same step that clears pending_, so calls published during the
    // placement are dropped. placementSucceeded makes up for that by reading the engine's current
    // call.
    if (pending_ && (!call || !placedCallId_ || call->id != *placedCallId_)) return;
    if (call_ && call && call_->isReconnecting != call->isReconnecting)
        uiLine(QStringLiteral("Reconnecting overlay ") + (call->isReconnecting ? QStringLiteral("SHOWN") : QStringLiteral("HIDDEN")) +
               QStringLiteral(" (callState=") + chat::debugText(call->state) + u')');
    call_ = call;
    elapsed_ = call ? texts::elapsedSeconds(*call) : 0;
    Q_EMIT changed();
    if (!call || call->state == CallState::ended) {
        // The toggles are one shared instance, so a mute left on would show up in the next call.
        toggles().reset();
        closeScreen(call ? texts::endOfCallSentence(*call) : std::nullopt);
    }
}

void ActiveCallScreen::closeScreen(const std::optional<QString>& sentence) {
    if (closing_) return;
    // Set before the route closes, so a call change or a second close arriving during that step
    // returns early and one sentence at most is shown.
    closing_ = true;
    ticker_.cancel();
    // A minimised screen has no route on top to close, but its sentence below still shows.
    if (shown() && route_.close) route_.close();
    if (sentence && snackBars_) snackBars_->show(*sentence);
}

void ActiveCallScreen::tick() {
    if (!call_ || !call_->connectedAt) return;
    elapsed_ = texts::elapsedSeconds(*call_);
    Q_EMIT changed();
}

QCoro::Task<> ActiveCallScreen::runPlacement(QPointer<ActiveCallScreen> self, CallPlacement placement,
                                             std::shared_ptr<bool> endRequested, QPointer<SnackBarHost> snackBars,
                                             std::optional<QString> seedId, QString seedName) {
    std::optional<QString> failure;
    std::optional<chat::Call> placed;
    try {
        // The screen may be destroyed during this wait, which is why self is tested afterwards and
        // no member is touched directly.
        placed = co_await placement->wait();
    } catch (const chat::CallException& e) {
        failure = texts::friendlyCallError(e, seedId, seedName);
    } catch (...) {
        failure = QStringLiteral("Could not start call: ") + core::currentExceptionText();
    }
    // Exactly one of placed and failure is set here: either the wait returned a call or a handler
    // wrote a sentence. That is what allows failure to be dereferenced when placed is empty.
    if (self) {
        if (placed) {
            self->placementSucceeded(*placed);
        } else {
            self->placementFailed(*failure);
        }
        co_return;
    }
    // The screen is gone, so the flag tells whether End was pressed. The ids are compared so that
    // only the placed call is hung up: if the engine has moved on to another call, that one is
    // left running.
    if (placed && *endRequested) {
        chat::CallService* engine = holder().engine();
        if (engine && engine->currentCall() && engine->currentCall()->id == placed->id)
            core::start(runStep(QPointer<chat::CallService>(engine), EngineStep::hangup, false), QStringLiteral("call hangup"));
    } else if (failure && !*endRequested && snackBars) {
        // After End was pressed, a failed placement needs no message, as the user had already
        // given the call up.
        snackBars->show(*failure);
    }
}

void ActiveCallScreen::placementSucceeded(const chat::Call& call) {
    placedCallId_ = call.id;
    // Must be cleared before attach below, which otherwise subscribes and returns without taking
    // the call.
    pending_ = false;
    chat::CallService* engine = engine_ ? engine_.data() : holder().engine();
    // End was pressed before there was a call to hang up, and endCall already closed the screen,
    // so only the hangup is left to do.
    if (*endRequestedWhilePending_) {
        if (engine && engine->currentCall() && engine->currentCall()->id == call.id)
            core::start(runStep(QPointer<chat::CallService>(engine), EngineStep::hangup, false), QStringLiteral("call hangup"));
        return;
    }
    if (closing_) return;
    if (engine && !engine_) attach(engine);
    // The engine's call is preferred because it may have changed since the placement completed
    // with its own copy.
    call_ = engine && engine->currentCall() ? engine->currentCall() : std::optional<chat::Call>(call);
    Q_EMIT changed();
    // An ending published during the placement was dropped by onCall, so it is replayed here to
    // reset the toggles and close the screen.
    if (call_->state == CallState::ended) onCall(call_);
}

void ActiveCallScreen::placementFailed(const QString& sentence) {
    pending_ = false;
    Q_EMIT changed();
    if (*endRequestedWhilePending_ || closing_) return;
    // The sentence shows also when the screen was minimised meanwhile.
    closeScreen(sentence);
}

QString ActiveCallScreen::peerName() const {
    // Once a call is known the seed no longer counts: a call without a name gives an empty string,
    // even if a seed name exists.
    if (call_) return call_->peerName.value_or(QString());
    return input_.seedPeerName.value_or(QString());
}

QString ActiveCallScreen::peerId() const {
    if (call_) return call_->peerId;
    return input_.seedPeerId.value_or(QString());
}

QString ActiveCallScreen::statusLine() const {
    if (call_) return texts::callStatusLine(*call_, elapsed_);
    if (pending_ && input_.seedPeerId && input_.seedPeerName) return QStringLiteral("Calling\u2026");
    return QStringLiteral("Connecting\u2026");
}

QString ActiveCallScreen::controls() const {
    // Needs both seeds, the same condition under which statusLine says "Calling…"; with either one
    // missing no button is offered.
    if (!call_) return pending_ && input_.seedPeerId && input_.seedPeerName ? QStringLiteral("pending") : QStringLiteral("none");
    if (call_->direction == CallDirection::incoming && call_->state == CallState::ringing) return QStringLiteral("incoming");
    return QStringLiteral("active");
}

bool ActiveCallScreen::muted() const { return toggles().muted(); }
bool ActiveCallScreen::speakerOn() const { return toggles().speakerOn(); }

void ActiveCallScreen::endCall() {
    // No call exists yet to hang up, so the request is left in the shared flag for the placement's
    // outcome and the screen closes at once. With a call, the screen instead stays until the
    // engine publishes the end.
    if (!call_ && pending_) {
        uiLine(QStringLiteral("end pressed during pending placement"));
        *endRequestedWhilePending_ = true;
        closeScreen(std::nullopt);
        return;
    }
    uiLine(QStringLiteral("end button pressed (active)"));
    core::start(runStep(engine_, EngineStep::hangup, false), QStringLiteral("call hangup"));
}

void ActiveCallScreen::decline() {
    uiLine(QStringLiteral("decline pressed (incoming ringing)"));
    core::start(runStep(engine_, EngineStep::decline, false), QStringLiteral("call decline"));
}

QCoro::Task<> ActiveCallScreen::runAccept(QPointer<ActiveCallScreen> self, QPointer<chat::CallService> engine) {
    if (!engine) co_return;
    bool failed = false;
    try {
        co_await engine->answer();
    } catch (...) {
        failed = true;
        uiLine(QStringLiteral("answer threw: ") + core::currentExceptionText());
    }
    // Success needs no action here, because the answered call arrives through onCall and switches
    // the controls.
    if (!failed || !self) co_return;
    if (self->snackBars_) self->snackBars_->show(QStringLiteral("Could not answer the call."), 4000);
}

void ActiveCallScreen::accept() {
    uiLine(QStringLiteral("accept pressed (incoming ringing)"));
    core::start(runAccept(QPointer<ActiveCallScreen>(this), engine_), QStringLiteral("call answer"));
}

void ActiveCallScreen::toggleMute() {
    // Read once, so the toggle and the engine get the same value: from muted false, both receive
    // true. The toggle is set first and updates the button even when no engine is attached.
    const bool next = !toggles().muted();
    toggles().setMuted(next);
    core::start(runStep(engine_, EngineStep::mute, next), QStringLiteral("call mute"));
}

void ActiveCallScreen::toggleSpeaker() {
    const bool next = !toggles().speakerOn();
    toggles().setSpeakerOn(next);
    core::start(runStep(engine_, EngineStep::speaker, next), QStringLiteral("call speaker"));
}

void ActiveCallScreen::minimize() {
    // Unlike closeScreen, this leaves closing_ unset and the ticker running, so while the object
    // lives it keeps following the call and can still show a closing sentence.
    if (shown() && route_.close) route_.close();
}

}  // namespace velm::app
