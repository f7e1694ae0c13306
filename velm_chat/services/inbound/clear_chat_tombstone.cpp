/*
 * Stores the time a conversation was cleared and uses it to decide whether an item created earlier
 * should be skipped. Each conversation has its own preferences entry, read afresh on every check.
 * Storage errors are logged and not passed on, and when no usable time is found nothing is
 * skipped.
 */
#include "velm_chat/services/inbound/clear_chat_tombstone.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

namespace {
constexpr qint64 kGraceSeconds = 5;
}

QString ClearChatTombstone::key(const QString& conversationId) { return QStringLiteral("cleared_at_") + conversationId; }

// Marking again overwrites the earlier time, so the latest clear counts.
void ClearChatTombstone::markCleared(const QString& conversationId) {
    try {
        const QString time = core::DateTime::nowUtc().toIso8601String();
        platform::Preferences::instance().setString(key(conversationId), time);
        Logger::info(QStringLiteral("TOMBSTONE: Marked ") + conversationId + QStringLiteral(" as cleared at ") + time);
    } catch (...) {
        Logger::error(QStringLiteral("TOMBSTONE: Failed to mark ") + conversationId + QStringLiteral(" cleared: ") +
                      core::currentExceptionText());
    }
}

// No entry, an empty one, unparsable text and a read error all look the same to the caller: not
// cleared.
std::optional<core::DateTime> ClearChatTombstone::readClearedAt(const QString& conversationId) {
    try {
        const auto text = platform::Preferences::instance().getString(key(conversationId));
        if (!text || text->isEmpty()) return std::nullopt;
        return core::DateTime::tryParse(*text);
    } catch (...) {
        Logger::error(QStringLiteral("TOMBSTONE: Failed to read ") + conversationId + QStringLiteral(": ") +
                      core::currentExceptionText());
        return std::nullopt;
    }
}

bool ClearChatTombstone::shouldSkip(const QString& conversationId, const QString& createdAt) {
    const auto clearedAt = readClearedAt(conversationId);
    if (!clearedAt) return false;
    const auto created = core::DateTime::tryParse(createdAt);
    if (!created) return false;
    // Strictly before, with five seconds of grace: for a clear at 10:00:10, an item from 10:00:04
    // is skipped, while one from 10:00:05 is kept.
    return created->isBefore(clearedAt->addSeconds(-kGraceSeconds));
}

// Once the entry is gone, shouldSkip returns false for all items of the conversation, however old.
void ClearChatTombstone::remove(const QString& conversationId) {
    try {
        platform::Preferences::instance().remove(key(conversationId));
    } catch (...) {
        Logger::error(QStringLiteral("TOMBSTONE: Failed to remove ") + conversationId + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
}

}  // namespace velm::chat
