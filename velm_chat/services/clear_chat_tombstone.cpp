#include "velm_chat/services/clear_chat_tombstone.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

namespace {
QString keyFor(const QString& conversationId) { return QStringLiteral("cleared_at_") + conversationId; }
}  // namespace

void ClearChatTombstone::markCleared(const QString& conversationId) {
    try {
        const QString time = core::DateTime::nowUtc().toIso8601String();
        platform::Preferences::instance().setString(keyFor(conversationId), time);
        Logger::info(QStringLiteral("TOMBSTONE: Marked ") + conversationId + QStringLiteral(" as cleared at ") + time);
    } catch (...) {
        Logger::error(QStringLiteral("TOMBSTONE: Failed to mark ") + conversationId + QStringLiteral(" cleared: ") +
                      core::currentExceptionText());
    }
}

std::optional<core::DateTime> ClearChatTombstone::readClearedAt(const QString& conversationId) {
    try {
        const auto text = platform::Preferences::instance().getString(keyFor(conversationId));
        if (!text || text->isEmpty()) return std::nullopt;
        const auto time = core::DateTime::tryParse(*text);
        if (!time) throw std::runtime_error("not a time: " + text->toStdString());
        return time;
    } catch (...) {
        Logger::error(QStringLiteral("TOMBSTONE: Failed to read ") + conversationId + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
    return std::nullopt;
}

bool ClearChatTombstone::shouldSkip(const QString& conversationId, const QString& createdAt) {
    const auto clearedAt = readClearedAt(conversationId);
    if (!clearedAt) return false;
    const auto created = core::DateTime::tryParse(createdAt);
    if (!created) return false;
    return created->toUtc().millisecondsSinceEpoch() < clearedAt->toUtc().millisecondsSinceEpoch() - kGraceMs;
}

void ClearChatTombstone::remove(const QString& conversationId) {
    try {
        platform::Preferences::instance().remove(keyFor(conversationId));
    } catch (...) {
        Logger::error(QStringLiteral("TOMBSTONE: Failed to remove ") + conversationId + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
}

}  // namespace velm::chat
