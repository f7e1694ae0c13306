#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace velm::chat::notification_payload {

// Notification ids are below 2^30, so they fit the facility's 32-bit signed ids.
// The id of a moment: the milliseconds since the epoch, hashed.
int timeHash(std::int64_t value);
// The id of a text (a conversation's summary, a social event's key); never 0.
int textHash(const QString& text);

// A message notification's payload: conversation id "|" sender id "|" sender name, the
// name percent-encoded so a "|" in it stays part of the name.
QString messagePayload(const QString& conversationId, const QString& senderId, const QString& senderName);

struct MessageTap {
    QString conversationId;
    QString senderId;
    // None when the payload has no third part.
    std::optional<QString> senderName;
    // The fourth part when present and not empty.
    std::optional<QString> scrollToMessageId;
};
// None for fewer than two parts.
std::optional<MessageTap> parseMessagePayload(const QString& payload);

struct SocialTap {
    QString kind;
    QString actorId;
    std::optional<QString> conversationId;
};
// "social:" + kind + ":" + actor, or "social:group_invite:" + conversation + ":" + actor;
// none when malformed (`malformedGroupInvite` says whether it was a short group invitation).
std::optional<SocialTap> parseSocialPayload(const QString& payload, bool* malformedGroupInvite = nullptr);

}  // namespace velm::chat::notification_payload
