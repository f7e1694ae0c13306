#pragma once

#include "core/state_notifier.h"
#include "velm_chat/models/voice_draft.h"

#include <chrono>
#include <functional>
#include <optional>

namespace velm::platform {
class ScreenWakeLock;
}

namespace velm::chat {

using RecordingCallback = std::function<void()>;

// The composer's recording state. copyWith replaces what it is given and keeps the rest,
// so it can never set a callback or the draft back to none.
struct MessageInputState {
    bool hasText = false;
    bool isRecording = false;
    bool isLocked = false;  // hands-free after slide-to-lock
    std::chrono::milliseconds recordingDuration{0};
    RecordingCallback sendRecordingCallback;
    RecordingCallback cancelRecordingCallback;
    RecordingCallback pauseToDraftCallback;
    std::optional<VoiceDraft> pendingVoiceDraft;

    struct Changes {
        std::optional<bool> hasText{};
        std::optional<bool> isRecording{};
        std::optional<bool> isLocked{};
        std::optional<std::chrono::milliseconds> recordingDuration{};
        RecordingCallback sendRecordingCallback{};
        RecordingCallback cancelRecordingCallback{};
        RecordingCallback pauseToDraftCallback{};
        std::optional<VoiceDraft> pendingVoiceDraft{};
    };
    MessageInputState copyWith(Changes changes) const;
};

// The composer's recording state, one per chat screen: starts, locks, times and stops voice
// recordings; the display stays on while one runs.
// The stored callbacks run synchronously inside the operation that calls them.
class MessageInput final : public core::StateNotifier<MessageInputState> {
public:
    explicit MessageInput(platform::ScreenWakeLock& wakeLock);

    void setHasText(bool hasText);
    void startRecording();
    void lockRecording();
    void updateRecordingDuration(std::chrono::milliseconds duration);
    void stopRecording();
    void sendRecording();
    void cancelRecording();
    void pauseRecordingToDraft();
    void setRecordingCallbacks(RecordingCallback send, RecordingCallback cancel, RecordingCallback pauseToDraft);
    void setVoiceDraft(VoiceDraft draft);
    void clearVoiceDraft();

private:
    platform::ScreenWakeLock& wakeLock_;
};

}  // namespace velm::chat
