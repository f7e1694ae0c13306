#pragma once

#include <QObject>

namespace velm::chat {

// Whether the microphone is taken: by a voice recording or by a call. Each of the two keeps
// its own flag, so a recording that ends during a call leaves the microphone busy.
class MicrophoneBusy final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool active() const { return recording_ || call_; }
    bool recording() const { return recording_; }
    bool call() const { return call_; }
    void setRecording(bool on);
    void setCall(bool on);

Q_SIGNALS:
    void activeChanged(bool active);

private:
    void set(bool& flag, bool on);

    bool recording_ = false;
    bool call_ = false;
};

// The process's one flag (the voice bubbles hold back auto-play while it is set).
MicrophoneBusy& voiceRecordingActiveNotifier();

}  // namespace velm::chat
