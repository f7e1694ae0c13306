#pragma once

namespace velm::chat {

// The device's audio in call mode for the length of a call (speaker off: earpiece or
// headset) and back in media mode afterwards. Where the device has no speaker routing, as
// on the desktop, activation fails: the session stays inactive, speaker wishes are only
// recorded, and the call plays on the default output. Nothing here fails its caller.
class CallAudioSession {
public:
    void activate();
    void deactivate();
    void setSpeakerphone(bool on);
    void reassertRoute();
    static void prewarm();

    bool isActive() const { return active_; }
    bool isSpeakerOn() const { return speakerOn_; }

private:
    void applySpeaker(bool on);
    bool active_ = false;
    bool speakerOn_ = false;
};

}  // namespace velm::chat
