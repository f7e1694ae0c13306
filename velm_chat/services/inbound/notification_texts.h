#pragma once

#include "velm_chat/database/tables/users_table.h"

#include <QString>

#include <optional>

// The texts of the notifications of incoming messages.
namespace velm::chat::notification_texts {

// Mention tokens turned into "@" + the local user's label, "@everyone" or "@member".
QString bodyWithMentionsResolved(const QString& content);
// The text of a group membership notice for the user; "New activity" for any other.
QString groupSystemMessageText(const QString& content, const QString& userId, const QString& conversationId);
// The name of a shared contact card, at most 60 characters; "Contact" without one.
QString contactName(const QString& content);
// The trimmed nickname, else the display name, else the username, else "Unknown User".
QString senderName(const std::optional<User>& user);
// By stored type: "🎤 Voice message", "📷 Photo", ..., the text itself, else "New message".
QString bodyForType(const QString& storedType, const QString& content, const QString& userId,
                    const QString& conversationId);

}  // namespace velm::chat::notification_texts
