#pragma once

#include "core/date_time.h"

#include <QString>

#include <vector>

namespace velm::chat {

class ChatDatabase;

// An incoming message that waits to be marked read.
struct ReadCandidate {
    QString id;
    QString senderId;
};

// The local part of marking a conversation read: one selection of the other users'
// "sent"/"delivered" messages, oldest first, and one update of them to "read".
namespace conversation_read_marker {

// Nothing when no local user is marked as the signed-in one.
std::vector<ReadCandidate> selectUnreadIncoming(ChatDatabase& db, const QString& conversationId);
// Status "read", read_at readAt and updated_at now, in one transaction; no other column.
void markRead(ChatDatabase& db, const std::vector<ReadCandidate>& messages, const core::DateTime& readAt);

}  // namespace conversation_read_marker

}  // namespace velm::chat
