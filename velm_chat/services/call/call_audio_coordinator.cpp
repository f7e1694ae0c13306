/*
 * Turns one engine's call changes into a pause and a later resume of media playback. Each
 * callChanged signal reaches onCall, which reduces it to live or not live and acts only when that
 * flips. Going live stores the id of the item being paused, and the end of the call resumes
 * playback only if that same item is still active and paused. Nothing is followed until start has
 * been given an engine.
 */
#include "velm_chat/services/call/call_audio_coordinator.h"

#include "core/async.h"
#include "core/thread_context.h"
#include "velm_chat/services/call/call_service.h"
#include "velm_chat/services/media/media_session_bridge.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

namespace {

// Ringing already counts as live, so media pauses before the call is answered. No call, or a call
// in another state, counts as ended.
bool isLive(const std::optional<Call>& call) {
    return call && (call->state == CallState::ringing || call->state == CallState::connecting ||
                    call->state == CallState::connected);
}

struct CoordinatorSlot {
    CallAudioCoordinator coordinator;
};

}  // namespace

CallAudioCoordinator::CallAudioCoordinator(MediaSessionBridge* bridge, QObject* parent)
    : QObject(parent), bridge_(bridge) {}

CallAudioCoordinator::~CallAudioCoordinator() { QObject::disconnect(subscription_); }

CallAudioCoordinator& CallAudioCoordinator::instance() {
    return core::ThreadContext::local<CoordinatorSlot>().coordinator;
}

MediaSessionBridge& CallAudioCoordinator::bridge() const {
    return bridge_ ? *bridge_ : MediaSessionBridge::instance();
}

void CallAudioCoordinator::start(CallService* engine) {
    if (!engine) {
        Logger::warning(QStringLiteral("CALL_AUDIO_COORD: no call service yet — skipped start"));
        return;
    }
    // engine_ is a QPointer and turns null when its engine is destroyed, so a new engine at the
    // same address is still followed.
    if (started_ && engine_ == engine) return;
    QObject::disconnect(subscription_);
    engine_ = engine;
    started_ = true;
    callLive_ = false;
    subscription_ = QObject::connect(engine, &CallService::callChanged, this,
                                     [this](const std::optional<Call>& call) { onCall(call); });
    Logger::info(QStringLiteral("CALL_AUDIO_COORD: started"));
    // The signal reports only later changes, so a call already under way is passed in here.
    onCall(engine->currentCall());
}

void CallAudioCoordinator::onCall(const std::optional<Call>& call) {
    const bool live = isLive(call);
    // Ringing, connecting, connected is live throughout: only the first step pauses.
    if (live == callLive_) return;
    callLive_ = live;
    if (live) {
        pausedId_.reset();
        const auto snapshot = bridge().activeSnapshot();
        // An item that was not playing leaves pausedId_ empty, so the call's end won't start it.
        if (snapshot && snapshot->playing && snapshot->id) {
            pausedId_ = snapshot->id;
            Logger::info(QStringLiteral("CALL_AUDIO_COORD: call live — pausing ") + mediaSourceKindName(snapshot->kind) +
                         QLatin1Char(' ') + *snapshot->id);
            core::start(bridge().pause(), QStringLiteral("CALL_AUDIO_COORD: pause"));
        }
        return;
    }
    // Taking the id out lets one pause lead to at most one resume.
    const std::optional<QString> paused = std::exchange(pausedId_, std::nullopt);
    if (!paused) return;
    const auto snapshot = bridge().activeSnapshot();
    // If "a" was paused and "b" is active now, the ids differ and neither is resumed.
    if (snapshot && snapshot->id == paused && snapshot->active && !snapshot->playing) {
        Logger::info(QStringLiteral("CALL_AUDIO_COORD: call ended — resuming ") + *paused);
        core::start(bridge().resume(), QStringLiteral("CALL_AUDIO_COORD: resume"));
        return;
    }
    Logger::info(QStringLiteral("CALL_AUDIO_COORD: call ended — not resuming (item changed / already resumed / ended)"));
}

}  // namespace velm::chat
