/*
 * Keeps the composer's recording state and ties the screen wake lock to it: startRecording enables
 * the lock and stopRecording disables it. Sending and cancelling run their stored callback and
 * then go through stopRecording, while pausing to a draft runs its callback alone. An unset
 * callback is skipped.
 */
#include "velm_chat/providers/message_input.h"

#include "platform/screen_wake_lock.h"

namespace velm::chat {

// An empty optional or function means keep. An optional holding false counts as given, so
// {.isRecording = false} does clear that flag and touches nothing else.
MessageInputState MessageInputState::copyWith(Changes changes) const {
    MessageInputState next = *this;
    if (changes.hasText) next.hasText = *changes.hasText;
    if (changes.isRecording) next.isRecording = *changes.isRecording;
    if (changes.isLocked) next.isLocked = *changes.isLocked;
    if (changes.recordingDuration) next.recordingDuration = *changes.recordingDuration;
    if (changes.sendRecordingCallback) next.sendRecordingCallback = std::move(changes.sendRecordingCallback);
    if (changes.cancelRecordingCallback) next.cancelRecordingCallback = std::move(changes.cancelRecordingCallback);
    if (changes.pauseToDraftCallback) next.pauseToDraftCallback = std::move(changes.pauseToDraftCallback);
    if (changes.pendingVoiceDraft) next.pendingVoiceDraft = std::move(changes.pendingVoiceDraft);
    return next;
}

MessageInput::MessageInput(platform::ScreenWakeLock& wakeLock)
    : StateNotifier(MessageInputState{}), wakeLock_(wakeLock) {}

void MessageInput::setHasText(bool hasText) {
    if (state().hasText == hasText) return;
    setState(state().copyWith({.hasText = hasText}));
}

// Leaves recordingDuration as it stands; stopRecording is what sets it back to zero.
void MessageInput::startRecording() {
    wakeLock_.enable();
    setState(state().copyWith({.isRecording = true, .isLocked = false}));
}

void MessageInput::lockRecording() { setState(state().copyWith({.isLocked = true})); }

void MessageInput::updateRecordingDuration(std::chrono::milliseconds duration) {
    setState(state().copyWith({.recordingDuration = duration}));
}

// Also runs when nothing is being recorded, for instance on a cancel without a start, and then
// just disables the lock and writes the resting values.
void MessageInput::stopRecording() {
    wakeLock_.disable();
    setState(state().copyWith({.isRecording = false, .isLocked = false, .recordingDuration = std::chrono::milliseconds(0)}));
}

void MessageInput::sendRecording() {
    // A copy: the callback may replace the callbacks.
    const RecordingCallback send = state().sendRecordingCallback;
    if (send) send();
    // Comes after the callback, which therefore still finds the recording flags and the duration
    // in the state.
    stopRecording();
}

void MessageInput::cancelRecording() {
    const RecordingCallback cancel = state().cancelRecordingCallback;
    if (cancel) cancel();
    stopRecording();
}

// Changes no state itself: isRecording and the wake lock stay as they are until stopRecording is
// called.
void MessageInput::pauseRecordingToDraft() {
    const RecordingCallback pause = state().pauseToDraftCallback;
    if (pause) pause();
}

// Passing an empty function leaves the earlier callback of that kind installed, as copyWith skips
// it.
void MessageInput::setRecordingCallbacks(RecordingCallback send, RecordingCallback cancel,
                                         RecordingCallback pauseToDraft) {
    setState(state().copyWith({.sendRecordingCallback = std::move(send),
                               .cancelRecordingCallback = std::move(cancel),
                               .pauseToDraftCallback = std::move(pauseToDraft)}));
}

void MessageInput::setVoiceDraft(VoiceDraft draft) { setState(state().copyWith({.pendingVoiceDraft = std::move(draft)})); }

void MessageInput::clearVoiceDraft() {
    // Built field by field because copyWith would read an empty draft as keep. The values are
    // positional, so their order must follow the fields of MessageInputState.
    const MessageInputState& s = state();
    setState(MessageInputState{s.hasText, s.isRecording, s.isLocked, s.recordingDuration, s.sendRecordingCallback,
                               s.cancelRecordingCallback, s.pauseToDraftCallback, std::nullopt});
}

}  // namespace velm::chat
