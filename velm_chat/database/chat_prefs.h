#pragma once

#include "core/date_time.h"

#include <QString>

#include <optional>

namespace velm::chat {

class ChatDatabase;

// A mute remembered for a deleted chat; no end means muted without end.
struct RememberedChatPrefs {
    std::optional<core::DateTime> muteExpiresAt;
    bool muted = true;
    bool operator==(const RememberedChatPrefs&) const = default;
};

// The remembered chat preferences of ChatDatabase, kept as "chat_prefs" rows of "settings"
// (at most 200). No failure reaches the caller: each is logged as a warning.
class ChatPrefs {
public:
    static constexpr int kMaxRemembered = 200;

    void rememberChatPrefs(const QString& chatId, bool muted, const std::optional<core::DateTime>& muteEnd);
    // None when nothing live is remembered; an expired entry is forgotten on reading.
    std::optional<RememberedChatPrefs> readRememberedChatPrefs(const QString& chatId);
    void forgetChatPrefs(const QString& chatId);

protected:
    ~ChatPrefs() = default;

private:
    ChatDatabase& db();
    static QString chatPrefsKey(const QString& chatId);
};

}  // namespace velm::chat
