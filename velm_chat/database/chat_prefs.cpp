/*
 * Stores a chat's mute as a JSON row of the settings table, keyed by the chat id, so it can
 * outlive the row in chats. Writing and reading both drop an entry whose end has passed, through
 * the same delete. createChat in chat_queries.cpp reads the entry before it inserts a new chat and
 * deletes it afterwards. A failed read gives the same empty answer as an absent entry, so callers
 * can't tell the two apart.
 */
#include "velm_chat/database/chat_prefs.h"

#include "core/async.h"
#include "core/ordered_json.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/date_time_text.h"
#include "velm_chat/utils/logger.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace velm::chat {

namespace {
const QString kCategory = QStringLiteral("chat_prefs");
}

// The downcast holds because this object is the ChatPrefs base of a ChatDatabase; on an object of
// another type it would be undefined.
ChatDatabase& ChatPrefs::db() { return static_cast<ChatDatabase&>(*this); }

QString ChatPrefs::chatPrefsKey(const QString& chatId) { return QStringLiteral("chat_pref_") + chatId; }

void ChatPrefs::rememberChatPrefs(const QString& chatId, bool muted, const std::optional<core::DateTime>& muteEnd) {
    try {
        const core::DateTime now = core::DateTime::nowUtc();
        // The end itself no longer counts as muted: a mute until 12:00:00 is over when now is
        // 12:00:00. An unmuted chat goes the same way, which also clears a mute remembered
        // earlier.
        if (!muted || (muteEnd && !now.isBefore(*muteEnd))) {
            forgetChatPrefs(chatId);
            return;
        }
        core::OrderedJsonObject value{{QStringLiteral("v"), 1}, {QStringLiteral("muted"), true}};
        // The key is left out for a mute without end, and the reader takes its absence that way.
        if (muteEnd) value.insert(QStringLiteral("muteExpiresAt"), muteEnd->toUtc().toIso8601String());
        // REPLACE writes the whole row anew, so created_at moves as well. The stamps are taken in
        // UTC because the trim below sorts them as text.
        const QString stamp = now.toIso8601String();
        db().execute(QStringLiteral("INSERT OR REPLACE INTO settings (key, value, data_type, category, requires_restart, "
                                    "is_user_configurable, created_at, updated_at) VALUES (?, ?, 'json', ?, 0, 0, ?, ?)"),
                     {chatPrefsKey(chatId), value.toJsonString(), kCategory, stamp, stamp});
        // Keeps the newest entries by updated_at: with 201 rows the subquery names 200 keys and
        // the oldest row goes. The outer category test keeps the delete off the other settings.
        db().execute(QStringLiteral("DELETE FROM settings WHERE category = ? AND key NOT IN (SELECT key FROM settings "
                                    "WHERE category = ? ORDER BY updated_at DESC LIMIT ?)"),
                     {kCategory, kCategory, kMaxRemembered});
        Logger::info(QStringLiteral("CHAT_PREFS: remembered mute for ") + chatId);
    } catch (...) {
        Logger::warning(QStringLiteral("CHAT_PREFS: could not remember prefs for ") + chatId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
}

std::optional<RememberedChatPrefs> ChatPrefs::readRememberedChatPrefs(const QString& chatId) {
    try {
        const auto rows = db().select(QStringLiteral("SELECT value FROM settings WHERE key = ?"), {chatPrefsKey(chatId)});
        if (rows.empty()) return std::nullopt;
        const auto& stored = rows.front().value(QStringLiteral("value"));
        if (stored.isNull() || !stored.isText() || stored.toText().isEmpty()) return std::nullopt;
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(stored.toText().toUtf8(), &error);
        if (error.error != QJsonParseError::NoError) {
            // Thrown into this method's own catch, so broken JSON is logged and then answered as
            // nothing remembered.
            throw std::runtime_error("FormatException: " + error.errorString().toStdString());
        }
        if (!doc.isObject()) return std::nullopt;
        const QJsonObject o = doc.object();
        // A JSON true is required; a number or a text in its place counts as no mute.
        if (!o.value(QStringLiteral("muted")).isBool() || !o.value(QStringLiteral("muted")).toBool()) return std::nullopt;
        std::optional<core::DateTime> muteEnd;
        const QJsonValue end = o.value(QStringLiteral("muteExpiresAt"));
        if (end.isString()) {
            if (auto parsed = core::DateTime::tryParse(end.toString())) muteEnd = parsed->toLocal();
        }
        // The same boundary as in rememberChatPrefs, checked again because the end may have passed
        // since the row was written.
        if (muteEnd && !core::DateTime::now().isBefore(*muteEnd)) {
            forgetChatPrefs(chatId);
            return std::nullopt;
        }
        return RememberedChatPrefs{muteEnd, true};
    } catch (...) {
        Logger::warning(QStringLiteral("CHAT_PREFS: could not read prefs for ") + chatId + QStringLiteral(": ") +
                        core::currentExceptionText());
        return std::nullopt;
    }
}

void ChatPrefs::forgetChatPrefs(const QString& chatId) {
    try {
        db().execute(QStringLiteral("DELETE FROM settings WHERE key = ?"), {chatPrefsKey(chatId)});
    } catch (...) {
        Logger::warning(QStringLiteral("CHAT_PREFS: could not forget prefs for ") + chatId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
}

}  // namespace velm::chat
