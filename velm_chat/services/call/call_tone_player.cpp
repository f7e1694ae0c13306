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

// A machine without a sound device fails every tone the same way: say so once.
void warnOnce(const QString& line, const QString& error) {
    thread_local QSet<QString> warned;
    if (warned.contains(error)) {
        Logger::debug(line + error);
        return;
    }
    warned.insert(error);
    Logger::warning(line + error);
}

}  // namespace

CallTonePlayer::CallTonePlayer()
    : ringback_(platform::TonePlayer::create(QStringLiteral("call-ringback"))),
      busy_(platform::TonePlayer::create(QStringLiteral("call-busy"))),
      hangup_(platform::TonePlayer::create(QStringLiteral("call-hangup"))) {}

CallTonePlayer::~CallTonePlayer() {
    *alive_ = false;
    try {
        if (ringbackPlaying_) ringback_->stop();
    } catch (...) {
    }
}

void CallTonePlayer::startRingback() {
    if (ringbackPlaying_) return;
    ringbackPlaying_ = true;
    try {
        ringback_->play(call_tone_files::pathFor(Tone::ringback), true, 0.6);
        Logger::info(QStringLiteral("TONE: ringback started"));
    } catch (...) {
        warnOnce(QStringLiteral("TONE: ringback start failed: "), core::currentExceptionText());
        ringbackPlaying_ = false;
    }
}

void CallTonePlayer::stopRingback() {
    if (!ringbackPlaying_) return;
    ringbackPlaying_ = false;
    try {
        ringback_->stop();
        Logger::info(QStringLiteral("TONE: ringback stopped"));
    } catch (...) {
        Logger::debug(QStringLiteral("TONE: ringback stop failed: ") + core::currentExceptionText());
    }
}

void CallTonePlayer::resumeRingbackAfterAudioActivation() {
    if (!ringbackPlaying_) return;
    try {
        ringback_->resume();
        Logger::info(QStringLiteral("TONE: ringback resumed after iOS audio activation"));
    } catch (...) {
        Logger::warning(QStringLiteral("TONE: ringback resume failed (") + core::currentExceptionText() +
                        QStringLiteral(") — restarting"));
        try {
            ringback_->play(call_tone_files::pathFor(Tone::ringback), true, 0.6);
        } catch (...) {
            warnOnce(QStringLiteral("TONE: ringback restart failed: "), core::currentExceptionText());
        }
    }
}

QCoro::Task<> CallTonePlayer::playBusyShort() {
    if (busyPlaying_) co_return;
    busyPlaying_ = true;
    const std::shared_ptr<bool> alive = alive_;
    try {
        busy_->play(call_tone_files::pathFor(Tone::busy), false, 0.7);
        Logger::info(QStringLiteral("TONE: busy started"));
        co_await core::sleep(kBusyMs);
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
