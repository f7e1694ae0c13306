/*
 * Moves the device's audio route between call and media configuration and remembers whether the
 * speaker is wanted. While active_ is set, speaker changes go through applySpeaker to the shared
 * platform route; otherwise they only update speakerOn_.
 */
#include "velm_chat/services/call/call_audio_session.h"

#include "core/async.h"
#include "platform/call_audio_route.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

namespace {
QString flag(bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); }
}  // namespace

// Bluetooth wins over the speaker: on=true with a Bluetooth device present sends false to the
// route. speakerOn_ still holds the wish, so a later reassertRoute can turn the speaker on once
// the device is gone.
void CallAudioSession::applySpeaker(bool on) {
    auto& route = platform::CallAudioRoute::instance();
    route.setSpeakerOn(on && !route.bluetoothPresent());
}

void CallAudioSession::activate() {
    if (active_) return;
    try {
        auto& route = platform::CallAudioRoute::instance();
        route.applyCallConfiguration();
        route.setSpeakerOn(false);
        speakerOn_ = false;
        // Set only after the route calls succeed, so a throw leaves the session inactive and a
        // later activate tries again.
        active_ = true;
        Logger::info(QStringLiteral("AUDIO: call session activated (auto — headset if present)"));
    } catch (...) {
        Logger::warning(QStringLiteral("AUDIO: activate failed: ") + core::currentExceptionText());
    }
}

void CallAudioSession::deactivate() {
    if (!active_) return;
    // Cleared before the route is touched, so a failure below still ends the session and a second
    // deactivate returns at once.
    active_ = false;
    auto& route = platform::CallAudioRoute::instance();
    // Has its own try so that failing to switch the speaker off does not skip the return to media
    // configuration.
    try {
        route.setSpeakerOn(false);
    } catch (...) {
    }
    try {
        route.applyMediaConfiguration();
        Logger::info(QStringLiteral("AUDIO: call session deactivated + reconfigured to music()"));
    } catch (...) {
        Logger::debug(QStringLiteral("AUDIO: deactivate failed: ") + core::currentExceptionText());
    }
    speakerOn_ = false;
}

void CallAudioSession::setSpeakerphone(bool on) {
    speakerOn_ = on;
    if (!active_) {
        Logger::info(QStringLiteral("AUDIO: speakerphone=") + flag(on) + QStringLiteral(" queued (session not active yet)"));
        return;
    }
    try {
        applySpeaker(on);
        Logger::info(QStringLiteral("AUDIO: speakerphone=") + flag(on));
    } catch (...) {
        Logger::warning(QStringLiteral("AUDIO: speakerphone=") + flag(on) + QStringLiteral(" failed: ") +
                        core::currentExceptionText());
    }
}

void CallAudioSession::reassertRoute() {
    if (!active_) return;
    try {
        // Applies the stored wish again, with Bluetooth presence checked afresh.
        applySpeaker(speakerOn_);
        Logger::info(QStringLiteral("AUDIO: iOS route re-asserted (speaker=") + flag(speakerOn_) + QLatin1Char(')'));
    } catch (...) {
        Logger::warning(QStringLiteral("AUDIO: route re-assert failed: ") + core::currentExceptionText());
    }
}

void CallAudioSession::prewarm() {
    // Fetching the instance is the whole warm-up; no session state changes, and a failure is only
    // logged.
    try {
        (void)platform::CallAudioRoute::instance();
        Logger::debug(QStringLiteral("AUDIO: session singleton prewarmed"));
    } catch (...) {
        Logger::debug(QStringLiteral("AUDIO: prewarm failed (non-fatal): ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat
