/*
 * Keeps two busy flags and emits activeChanged only when their OR changes, so a call that starts
 * during a recording emits nothing.
 */
#include "velm_chat/services/media/microphone_busy.h"

namespace velm::chat {

void MicrophoneBusy::set(bool& flag, bool on) {
    const bool before = active();
    flag = on;
    if (active() != before) Q_EMIT activeChanged(active());
}

void MicrophoneBusy::setRecording(bool on) { set(recording_, on); }
void MicrophoneBusy::setCall(bool on) { set(call_, on); }

MicrophoneBusy& voiceRecordingActiveNotifier() {
    static MicrophoneBusy busy;
    return busy;
}

}  // namespace velm::chat
