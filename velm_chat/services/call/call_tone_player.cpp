/*
 * Plays the call tones on four platform players, one for each tone, so stopping one leaves the
 * others alone. The two looping tones share startLoop and stopLoop, where a playing flag turns
 * repeated starts and stops into no-ops. The busy tone is a coroutine that stops itself after
 * kBusyMs. Exceptions from starting, resuming or stopping a tone are caught here, so a call goes
 * on without its sound.
 */
#include "velm_chat/services/call/call_tone_player.h"

#include "core/async.h"
#include "core/clock.h"
#include "platform/tone_player.h"
#include "velm_chat/services/call/call_tone_files.h"
#include "velm_chat/utils/logger.h"

#include <QSet>

namespace velm::chat {

namespace {

using call_tone_files::Tone;

// A machine without a sound device fails every tone the same way: say so once a tone.
void warnOnce(const QString& line, const QString& error) {
    // The key includes the error text, so the same tone failing for a new reason warns again.
    // Every thread has its own set, which therefore needs no lock.
    thread_local QSet<QString> warned;
    if (warned.contains(line + error)) {
        Logger::debug(line + error);
        return;
    }
    warned.insert(line + error);
    Logger::warning(line + error);
}

}  // namespace

CallTonePlayer::CallTonePlayer()
    : ringback_(platform::TonePlayer::create(QStringLiteral("call-ringback"))),
      ringtone_(platform::TonePlayer::create(QStringLiteral("call-ringtone"))),
      busy_(platform::TonePlayer::create(QStringLiteral("call-busy"))),
      hangup_(platform::TonePlayer::create(QStringLiteral("call-hangup"))) {}

CallTonePlayer::~CallTonePlayer() {
    *alive_ = false;
    // An exception leaving a destructor would end the program, so a failing stop is swallowed.
    try {
        if (ringbackPlaying_) ringback_->stop();
        if (ringtonePlaying_) ringtone_->stop();
    } catch (...) {
    }
}

namespace {

// A looping tone: its "TONE: <name> started" / "stopped" lines; a start that fails leaves it
// stopped and says why (failedLine + the error).
void startLoop(platform::TonePlayer& player, Tone tone, double volume, bool& playing, const QString& name,
               const QString& failedLine) {
    if (playing) return;
    // Set before the player starts and taken back in the catch, so that a later start can try
    // again after a failure.
    playing = true;
    try {
        player.play(call_tone_files::pathFor(tone), true, volume);
        Logger::info(QStringLiteral("TONE: ") + name + QStringLiteral(" started"));
    } catch (...) {
        warnOnce(failedLine, core::currentExceptionText());
        playing = false;
    }
}

void stopLoop(platform::TonePlayer& player, bool& playing, const QString& name) {
    if (!playing) return;
    // Cleared before the stop: even when the player throws, the tone counts as stopped and can be
    // started again.
    playing = false;
    try {
        player.stop();
        Logger::info(QStringLiteral("TONE: ") + name + QStringLiteral(" stopped"));
    } catch (...) {
        Logger::debug(QStringLiteral("TONE: ") + name + QStringLiteral(" stop failed: ") + core::currentExceptionText());
    }
}

}  // namespace

void CallTonePlayer::startRingback() {
    startLoop(*ringback_, Tone::ringback, 0.6, ringbackPlaying_, QStringLiteral("ringback"),
              QStringLiteral("TONE: ringback start failed: "));
}

void CallTonePlayer::stopRingback() { stopLoop(*ringback_, ringbackPlaying_, QStringLiteral("ringback")); }

void CallTonePlayer::resumeRingbackAfterAudioActivation() {
    // The audio session can become active with no ringback wanted; then nothing may start to
    // sound.
    if (!ringbackPlaying_) return;
    try {
        ringback_->resume();
        Logger::info(QStringLiteral("TONE: ringback resumed after iOS audio activation"));
    } catch (...) {
        Logger::warning(QStringLiteral("TONE: ringback resume failed (") + core::currentExceptionText() +
                        QStringLiteral(") — restarting"));
        // Falls back to a fresh start from the beginning of the file, with the same volume and
        // looping as startRingback.
        try {
            ringback_->play(call_tone_files::pathFor(Tone::ringback), true, 0.6);
        } catch (...) {
            warnOnce(QStringLiteral("TONE: ringback restart failed: "), core::currentExceptionText());
        }
    }
}

void CallTonePlayer::startRingtone() {
    // No sound output: the call rings only on the screen, and the log says why.
    startLoop(*ringtone_, Tone::ringtone, 0.8, ringtonePlaying_, QStringLiteral("ringtone"),
              QStringLiteral("TONE: ringtone start failed (the call rings silently): "));
}

void CallTonePlayer::stopRingtone() { stopLoop(*ringtone_, ringtonePlaying_, QStringLiteral("ringtone")); }

QCoro::Task<> CallTonePlayer::playBusyShort() {
    if (busyPlaying_) co_return;
    busyPlaying_ = true;
    // The player may be destroyed while this coroutine sleeps. The copy lives in the coroutine
    // frame and keeps the flag readable after the object is gone; the destructor sets it to false.
    const std::shared_ptr<bool> alive = alive_;
    try {
        busy_->play(call_tone_files::pathFor(Tone::busy), false, 0.7);
        Logger::info(QStringLiteral("TONE: busy started"));
        co_await core::sleep(kBusyMs);
        // No member may be touched after the sleep until this check has passed.
        if (!*alive) co_return;
        try {
            busy_->stop();
        } catch (...) {
        }
        Logger::info(QStringLiteral("TONE: busy stopped (auto)"));
    } catch (...) {
        if (!*alive) co_return;
        warnOnce(QStringLiteral("TONE: busy play failed: "), core::currentExceptionText());
    }
    // Reached after success and failure alike, so a failed busy tone does not block the next one.
    busyPlaying_ = false;
}

void CallTonePlayer::playHangupShort() {
    if (hangupPlaying_) return;
    hangupPlaying_ = true;
    try {
        hangup_->play(call_tone_files::pathFor(Tone::hangup), false, 0.7);
        Logger::info(QStringLiteral("TONE: hangup beep played"));
    } catch (...) {
        warnOnce(QStringLiteral("TONE: hangup play failed: "), core::currentExceptionText());
    }
    hangupPlaying_ = false;
}

}  // namespace velm::chat
