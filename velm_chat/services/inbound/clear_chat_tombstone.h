#pragma once

#include "core/date_time.h"

#include <QString>

#include <optional>

namespace velm::chat {

// When the user last cleared a chat on this device ("cleared_at_" + conversation id, UTC
// ISO-8601). A clear removes only local rows; without this record a sync or a realtime
// delivery would bring the messages back. Failures are logged; an unreadable record counts
// as none.
class ClearChatTombstone {
public:
    static void markCleared(const QString& conversationId);
    static std::optional<core::DateTime> readClearedAt(const QString& conversationId);
    // True only when the chat was cleared and the message was created more than 5 s before.
    static bool shouldSkip(const QString& conversationId, const QString& createdAt);
    static void remove(const QString& conversationId);

private:
    static QString key(const QString& conversationId);
};

}  // namespace velm::chat
