/*
 * Keeps each user's resume position for the catch-up sync in the preferences and turns the stored
 * text into a cursor. A compound text yields a time and an id bound, a bare time is moved back a
 * little, and without any cursor the first login time serves as the lower bound. Saving writes the
 * compound form, so the next read takes the compound branch.
 */
#include "velm_chat/services/sync/sync_cursor.h"

#include "core/date_time.h"
#include "platform/preferences.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

namespace {
QString shortId(const QString& id) { return id.left(8) + QStringLiteral("…"); }
}  // namespace

QString syncCursorKey(const QString& userId) { return QStringLiteral("last_synced_cursor_") + userId; }
QString firstLoginTimeKey(const QString& userId) { return QStringLiteral("first_login_time_") + userId; }

std::optional<QString> recordFirstLogin(const QString& userId) {
    auto& prefs = platform::Preferences::instance();
    // Once a cursor exists the first login time is not consulted, and none is written.
    if (prefs.getString(syncCursorKey(userId))) return std::nullopt;
    std::optional<QString> firstLogin = prefs.getString(firstLoginTimeKey(userId));
    if (firstLogin) return firstLogin;
    firstLogin = core::DateTime::nowUtc().toIso8601String();
    prefs.setString(firstLoginTimeKey(userId), *firstLogin);
    Logger::info(QStringLiteral("🆕 FIRST LOGIN: Saved login timestamp, syncing from NOW onwards"));
    // None although a time was just written: this is how the caller tells a first login from a
    // time left by an earlier one.
    return std::nullopt;
}

SyncCursor readSyncCursor(const QString& userId) {
    auto& prefs = platform::Preferences::instance();
    SyncCursor cursor;
    const std::optional<QString> stored = prefs.getString(syncCursorKey(userId));
    if (!stored) {
        if (const std::optional<QString> earlier = recordFirstLogin(userId)) {
            Logger::info("📱 REINSTALL: Syncing from first login time: " + *earlier);
        }
        // Read back from the store because recordFirstLogin answers none for the time it has just
        // written.
        cursor.lowerBound = prefs.getString(firstLoginTimeKey(userId)).value_or(QString());
    } else {
        const QString& text = *stored;
        const qsizetype bar = text.indexOf(QLatin1Char('|'));
        // Both sides of the bar must be non-empty: "T|abc" gives the time "T" and the id "abc",
        // while "|abc" and "T|" are treated as legacy text.
        if (bar > 0 && bar < text.size() - 1) {
            cursor.lowerBound = text.left(bar);
            cursor.idBound = text.mid(bar + 1);
            Logger::info("📋 Cursor sync: compound resume ts=" + cursor.lowerBound + " id=" + shortId(*cursor.idBound));
        } else {
            cursor.upgradeFromLegacy = true;
            // A legacy time of 12:00:07 resumes from 12:00:02, so rows already synced in those
            // seconds can be fetched again.
            if (const auto parsed = core::DateTime::tryParse(text)) {
                // Rows written in the same second as the legacy cursor may have been missed.
                cursor.lowerBound = parsed->toUtc().addSeconds(-5).toIso8601String();
                Logger::info("📋 Cursor sync: legacy ts-only " + text + " with 5s overlap -> " + cursor.lowerBound +
                             " (will upgrade to compound on advance)");
            } else {
                cursor.lowerBound = text;
                Logger::info("📋 Cursor sync: legacy unparseable " + text + " — proceeding as-is");
            }
        }
    }
    Logger::info("📅 Syncing from cursor: ts=" + cursor.lowerBound + " id=" + cursor.idBound.value_or(QStringLiteral("-")));
    return cursor;
}

void saveSyncCursor(const QString& userId, const QString& createdAt, const QString& id, bool upgradedFromLegacy) {
    // The reader splits at the first bar, so createdAt must not contain one.
    platform::Preferences::instance().setString(syncCursorKey(userId), createdAt + QLatin1Char('|') + id);
    Logger::info("📌 Cursor advanced to: ts=" + createdAt + " id=" + shortId(id) +
                 (upgradedFromLegacy ? QStringLiteral(" (upgraded from legacy ts-only)") : QString()));
}

}  // namespace velm::chat
