#pragma once

#include <QString>

namespace velm::chat {

class DatabaseService;

// How a listen position is saved: forceSet stores it even when it is behind the furthest
// one (a scrub on an idle bubble); markFullyPlayed ends the message (playback finished).
struct VoiceListenSave {
    bool forceSet = false;
    bool markFullyPlayed = false;
};

// Flags of one message that the screens show: announcement, star, and how far the user
// has listened to a voice or audio message on this device.
class MessageFlags {
public:
    // Follows the server; the preview is not touched. A failure is logged.
    void setMessageAnnouncementFlag(const QString& messageId, bool flag);
    // Local only; every live query of messages and chats runs again.
    void setMessageStarred(const QString& messageId, bool flag);
    // The furthest position only grows (capped by the duration, never below 0) unless
    // forced; once fully played, the message stays so. Other types and missing rows are
    // left alone; a failure is logged.
    void updateVoiceLocalListenState(const QString& messageId, qint64 positionMs, const VoiceListenSave& save = {});

protected:
    ~MessageFlags() = default;

private:
    DatabaseService& service();
};

}  // namespace velm::chat
