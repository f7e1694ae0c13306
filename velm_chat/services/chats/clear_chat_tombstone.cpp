/*
 * Remembers for each account and chat when the chat was last cleared, so that older messages
 * arriving afterwards can be skipped. markCleared stores the UTC time as text in the preferences,
 * shouldSkip compares a message's creation time with it, and remove forgets it. The overloads
 * without an account use that of the current session. Failures while storing, parsing or removing
 * a time are logged instead of thrown, and a time that cannot be read skips nothing.
 */
#include "velm_chat/services/chats/clear_chat_tombstone.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/logger.h"

#include <QStringBuilder>

namespace velm::chat {

namespace {

// Built in one piece (every received row asks for its chat's keys).
QString legacyKeyFor(const QString& conversationId) { return QStringLiteral("cleared_at_") % conversationId; }

std::optional<QString> sessionAccount() {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    if (!session) return std::nullopt;
    return session->account().owner();
}

// Moves the conversation's older key to the account when its installed database holds
// the chat; the key then belongs to nobody else.
// Whether it was adopted.
bool adoptLegacyKey(const QString& account, const QString& conversationId) {
    platform::Preferences& prefs = platform::Preferences::instance();
    const std::optional<QString> legacy = prefs.getString(legacyKeyFor(conversationId));
    if (!legacy) return false;
    // The older key names no account, so it is taken over only by the account now signed in, and
    // only if that account's database knows the chat. Without a session the comparison differs
    // too, and the key stays.
    if (sessionAccount() != account || !DatabaseService::instance().getChatById(conversationId)) return false;
    // Written before the older key is removed, so an error in between leaves both keys rather than
    // none.
    prefs.setString(ClearChatTombstone::keyFor(account, conversationId), *legacy);
    prefs.remove(legacyKeyFor(conversationId));
    Logger::info(QStringLiteral("TOMBSTONE: ") + conversationId + QStringLiteral(" adopted by its account"));
    return true;
}

}  // namespace

// Account a1 and conversation c1 give cleared_at_a1_c1, where the older form was cleared_at_c1.
QString ClearChatTombstone::keyFor(const QString& account, const QString& conversationId) {
    return QStringLiteral("cleared_at_") % account % QLatin1Char('_') % conversationId;
}

void ClearChatTombstone::markCleared(const QString& conversationId) {
    try {
        const std::optional<QString> account = sessionAccount();
        // Thrown only to reach the catch below, so a caller such as clearChat carries on without a
        // tombstone.
        if (!account) throw std::runtime_error("nobody is signed in");
        const QString time = core::DateTime::nowUtc().toIso8601String();
        platform::Preferences::instance().setString(keyFor(*account, conversationId), time);
        Logger::info(QStringLiteral("TOMBSTONE: Marked ") + conversationId + QStringLiteral(" as cleared at ") + time);
    } catch (...) {
        Logger::error(QStringLiteral("TOMBSTONE: Failed to mark ") + conversationId + QStringLiteral(" cleared: ") +
                      core::currentExceptionText());
    }
}

std::optional<core::DateTime> ClearChatTombstone::readClearedAt(const QString& conversationId) {
    const std::optional<QString> account = sessionAccount();
    if (!account) return std::nullopt;
    return readClearedAt(*account, conversationId);
}

std::optional<core::DateTime> ClearChatTombstone::readClearedAt(const QString& account, const QString& conversationId) {
    try {
        const QString key = keyFor(account, conversationId);
        platform::Preferences& prefs = platform::Preferences::instance();
        // Read again only once the older key was moved to this one.
        std::optional<QString> text = prefs.getString(key);
        if (!text && adoptLegacyKey(account, conversationId)) text = prefs.getString(key);
        // An empty value counts as no tombstone and is not logged; text that is not a time is
        // logged by the catch and gives none either.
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
    const std::optional<QString> account = sessionAccount();
    return account && shouldSkip(*account, conversationId, createdAt);
}

bool ClearChatTombstone::shouldSkip(const QString& account, const QString& conversationId, const QString& createdAt) {
    const auto clearedAt = readClearedAt(account, conversationId);
    if (!clearedAt) return false;
    const auto created = core::DateTime::tryParse(createdAt);
    // A creation time that cannot be parsed keeps the message: in doubt nothing is skipped.
    if (!created) return false;
    // Strictly earlier than the clear less the grace period: a message created exactly kGraceMs
    // before the clear is kept, one a millisecond older is skipped. Both times are compared as UTC
    // milliseconds, so their time zones do not matter.
    return created->toUtc().millisecondsSinceEpoch() < clearedAt->toUtc().millisecondsSinceEpoch() - kGraceMs;
}

void ClearChatTombstone::remove(const QString& conversationId) {
    try {
        const std::optional<QString> account = sessionAccount();
        if (account) platform::Preferences::instance().remove(keyFor(*account, conversationId));
    } catch (...) {
        Logger::error(QStringLiteral("TOMBSTONE: Failed to remove ") + conversationId + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
}

}  // namespace velm::chat
