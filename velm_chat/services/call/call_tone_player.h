#pragma once

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::platform {
class TonePlayer;
}

namespace velm::chat {

// The call's tones: the caller's ringback while the other side rings, the callee's ring
// through the speaker while an incoming call rings, a short busy tone for
// a call that ended before it connected and not by this device, a hang-up beep for a call
// that had connected. A failed tone only logs; the same failure is a warning once, then debug.
class CallTonePlayer {
public:
    static constexpr qint64 kBusyMs = 1500;

    CallTonePlayer();
    ~CallTonePlayer();

    void startRingback();
    void stopRingback();
    void resumeRingbackAfterAudioActivation();
    void startRingtone();
    void stopRingtone();
    // Completes when the busy tone has stopped, 1.5 s later.
    QCoro::Task<> playBusyShort();
    void playHangupShort();

    bool ringbackPlaying() const { return ringbackPlaying_; }
    bool ringtonePlaying() const { return ringtonePlaying_; }

private:
    std::unique_ptr<platform::TonePlayer> ringback_;
    std::unique_ptr<platform::TonePlayer> ringtone_;
    std::unique_ptr<platform::TonePlayer> busy_;
    std::unique_ptr<platform::TonePlayer> hangup_;
    bool ringbackPlaying_ = false;
    bool ringtonePlaying_ = false;
    bool busyPlaying_ = false;
    bool hangupPlaying_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
