/*
 * Copies the access and refresh tokens from the plain preferences to the secure token store and
 * then clears what the old scheme left behind. A preference flag marks the work as finished, and a
 * call that finds it set returns before it touches any token. The order of steps carries the
 * logic: secure write first, then the removals, then the flag.
 */
#include "velm_rodavuz/services/token_migration.h"

#include "core/async.h"
#include "platform/app_folders.h"
#include "platform/preferences.h"
#include "velm_chat/services/session/secure_token_manager.h"
#include "velm_rodavuz/utils/logger.h"

#include <QDir>
#include <QFile>

namespace velm::app {

namespace {
const QString kLegacyAccess = QStringLiteral("user_jwt_token");
const QString kLegacyRefresh = QStringLiteral("user_refresh_token");

// A missing file needs no work, and a failed delete is logged without throwing, so the caller goes
// on to its last step.
void removeBackupFile() {
    const QString path = QDir(platform::AppFolders::instance().applicationSupport()).filePath(QStringLiteral("token_backup.json"));
    if (QFile::exists(path) && !QFile::remove(path))
        Logger::warning(QStringLiteral("⚠️ MIGRATION: token_backup.json could not be deleted"));
}
}  // namespace

QCoro::Task<> TokenMigration::migrateIfNeeded() {
    try {
        platform::Preferences& prefs = platform::Preferences::instance();
        const QString flag = QString::fromLatin1(kCompleteFlag);
        if (prefs.getBool(flag).value_or(false)) {
            Logger::info(QStringLiteral("MIGRATION: tokens already in secure storage"));
            co_return;
        }
        const bool hasSecure = co_await chat::SecureTokenManager::hasTokens();
        const std::optional<QString> access = prefs.getString(kLegacyAccess);
        const std::optional<QString> refresh = prefs.getString(kLegacyRefresh);
        // Only a full legacy pair and an empty secure store lead to a move, so tokens already in
        // the secure store are not overwritten by old ones. In the other cases the flag alone is
        // set.
        if (hasSecure || !access || !refresh) {
            prefs.setBool(flag, true);
            co_return;
        }
        Logger::info(QStringLiteral("MIGRATION: moving tokens to secure storage (access %1 chars, refresh %2 chars)")
                         .arg(access->size())
                         .arg(refresh->size()));
        const QString userId = prefs.getString(QStringLiteral("current_user_id")).value_or(QString());
        const bool written = co_await chat::SecureTokenManager::writeTokens(*access, *refresh, userId);
        if (!written) {
            Logger::error(QStringLiteral("❌ MIGRATION: Failed to migrate tokens"));
            co_return;
        }
        // "current_user_id" stays: it is also the account store's pointer.
        prefs.remove(kLegacyAccess);
        prefs.remove(kLegacyRefresh);
        prefs.remove(QStringLiteral("velm_token_version"));
        prefs.remove(QStringLiteral("velm_last_refresh"));
        removeBackupFile();
        // Set last: an exception in a step above skips this line.
        prefs.setBool(flag, true);
    } catch (...) {
        Logger::error(QStringLiteral("❌ MIGRATION: Error during migration: ") + core::currentExceptionText());
    }
}

}  // namespace velm::app
