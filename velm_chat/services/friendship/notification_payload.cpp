/*
 * Derives notification ids by hashing and translates between tap targets and the payload strings
 * that notifications carry. parseMessagePayload reads back what messagePayload writes, the name
 * being its one encoded part. parseSocialPayload reads a separate, colon-separated form.
 */
#include "velm_chat/services/friendship/notification_payload.h"

#include <QStringList>
#include <QUrl>

namespace velm::chat::notification_payload {

namespace {

constexpr std::uint32_t kLow30 = (1u << 30) - 1;

}  // namespace

int timeHash(std::int64_t value) {
    // The 128-bit product keeps the bits that overflow 64, and both halves are folded together
    // before the mask. A value of 1 gives 11601.
    const unsigned __int128 product = static_cast<unsigned __int128>(static_cast<std::uint64_t>(value)) * 0x2D51u;
    std::uint64_t h = static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product);
    h ^= h >> 32;
    return int(h & kLow30);
}

int textHash(const QString& text) {
    std::uint32_t h = 0;
    for (const QChar c : text) {
        h += c.unicode();
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    const int out = int(h & kLow30);
    // Empty text hashes to 0, for example, and is moved to 1.
    return out == 0 ? 1 : out;
}

QString messagePayload(const QString& conversationId, const QString& senderId, const QString& senderName) {
    // Only the separator and the escape itself are encoded: other names read as they are.
    QString name = senderName;
    // The percent sign must go first, or the one in "%7C" would be encoded again. "A|B%" becomes
    // "A%7CB%25".
    name.replace(QLatin1Char('%'), QLatin1String("%25")).replace(QLatin1Char('|'), QLatin1String("%7C"));
    return conversationId + QLatin1Char('|') + senderId + QLatin1Char('|') + name;
}

std::optional<MessageTap> parseMessagePayload(const QString& payload) {
    const QStringList parts = payload.split(QLatin1Char('|'));
    if (parts.size() < 2) return std::nullopt;
    MessageTap tap{parts[0], parts[1], std::nullopt, std::nullopt};
    if (parts.size() > 2) tap.senderName = QUrl::fromPercentEncoding(parts[2].toUtf8());
    if (parts.size() > 3 && !parts[3].isEmpty()) tap.scrollToMessageId = parts[3];
    return tap;
}

std::optional<SocialTap> parseSocialPayload(const QString& payload, bool* malformedGroupInvite) {
    if (malformedGroupInvite) *malformedGroupInvite = false;
    const QStringList parts = payload.split(QLatin1Char(':'));
    if (parts.size() < 3 || parts[0] != QLatin1String("social")) return std::nullopt;
    const QString kind = parts[1];
    if (kind == QLatin1String("group_invite")) {
        if (parts.size() < 4) {
            if (malformedGroupInvite) *malformedGroupInvite = true;
            return std::nullopt;
        }
        // The conversation comes before the actor in the payload, but after it in SocialTap.
        return SocialTap{kind, parts[3], parts[2]};
    }
    return SocialTap{kind, parts[2], std::nullopt};
}

}  // namespace velm::chat::notification_payload
