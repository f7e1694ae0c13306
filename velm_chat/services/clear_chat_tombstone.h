#pragma once

#include "core/date_time.h"

#include <QString>

#include <optional>

namespace velm::chat {

// When the user last cleared a chat on this device ("cleared_at_" + conversation id, UTC
// ISO-8601), so that ingest and sync do not bring cleared messages back from the server.
class ClearChatTombstone {
public:
    static void markCleared(const QString& conversationId);
    // None when never cleared or unreadable.
    static std::optional<core::DateTime> readClearedAt(const QString& conversationId);
    // True only for a message created more than 5 s before the clear.
    static bool shouldSkip(const QString& conversationId, const QString& createdAt);
    static void remove(const QString& conversationId);

    static constexpr qint64 kGraceMs = 5000;
};

}  // namespace velm::chat
