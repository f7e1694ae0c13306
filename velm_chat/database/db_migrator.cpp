#include "velm_chat/database/db_migrator.h"

#include "core/async.h"
#include "core/clock.h"
#include "platform/app_folders.h"
#include "platform/preferences.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

namespace velm::chat {

namespace {
const QString kAdoptedKey = QStringLiteral("db_legacy_adopted_v1");
const QString kLegacyName = QStringLiteral("velm_chat.db");

QString notMineKey(const AccountId& account) { return QStringLiteral("db_legacy_not_mine_") + account.owner(); }

// The id of the legacy file's signed-in user; none when it names nobody.
std::optional<QString> legacyOwner(sqlite::Connection& legacy) {
    const auto rows = legacy.select(QStringLiteral("SELECT id FROM users WHERE is_current_user = 1 LIMIT 1"));
    if (rows.empty() || rows.front().at(0).isNull()) return std::nullopt;
    const sqlite::SqlValue& id = rows.front().at(0);
    return id.isText() ? id.toText() : id.debugText();
}

// Whether a file that names no signed-in user says in its own settings that it was the
// account's. A users row of the account proves nothing: the table holds every contact.
bool settingsNameAccount(sqlite::Connection& legacy, const AccountId& account) {
    return !legacy
                .select(QStringLiteral("SELECT 1 FROM settings WHERE key = 'current_user_id' AND value = ? LIMIT 1"),
                        {account.owner()})
                .empty();
}

// Renames the file and its sidecars aside, so that no account adopts it; nothing is deleted.
void setAside(const QString& legacyPath) {
    const QString aside = legacyPath + QStringLiteral(".unowned");
    for (const QString& side : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        if (!QFileInfo::exists(legacyPath + side) || QFileInfo::exists(aside + side)) continue;
        if (!QFile::rename(legacyPath + side, aside + side))
            throw std::runtime_error("could not set aside " + (legacyPath + side).toStdString());
    }
}
}  // namespace

void DbMigrator::adoptLegacyDatabaseIfNeeded(const AccountId& account) {
    std::unique_ptr<sqlite::Connection> legacy;
    QString tmp;
    try {
        platform::Preferences& prefs = platform::Preferences::instance();
        if (prefs.getBool(kAdoptedKey).value_or(false)) return;
        if (prefs.getBool(notMineKey(account)).value_or(false)) return;

        const QDir folder(platform::AppFolders::instance().applicationSupport());
        const QString targetName = chatDatabaseFileName(account);
        const QString target = folder.filePath(targetName);
        const QString legacyPath = folder.filePath(kLegacyName);
        if (QFileInfo::exists(target)) return;
        if (!QFileInfo::exists(legacyPath)) return;

        // Read-only, so that neither reading nor closing checkpoints or rewrites the backup.
        legacy = std::make_unique<sqlite::Connection>(legacyPath, sqlite::OpenMode::readOnly);
        std::optional<QString> owner;
        try {
            owner = legacyOwner(*legacy);
        } catch (...) {
            Logger::warning(QStringLiteral("[DB_MIGRATOR] Could not read legacy ownership: ") +
                            core::currentExceptionText());
            legacy.reset();
            return;
        }
        if (owner && *owner != account.owner()) {
            prefs.setBool(notMineKey(account), true);
            Logger::info(QStringLiteral("[DB_MIGRATOR] Legacy chat DB belongs to ") + *owner + QStringLiteral(", not ") +
                         account.owner() + QStringLiteral(" — left untouched as backup."));
            legacy.reset();
            return;
        }
        bool proven = owner.has_value();
        if (!proven) {
            try {
                proven = settingsNameAccount(*legacy, account);
            } catch (...) {
                proven = false;  // no settings table: nothing names the account
            }
        }
        if (!proven) {
            // Another person's history must not land in whichever account opens first.
            legacy.reset();
            setAside(legacyPath);
            Logger::warning(QStringLiteral("[DB_MIGRATOR] Legacy chat DB names no signed-in user and not ") +
                            account.owner() + QStringLiteral(" — set aside as \"") + kLegacyName +
                            QStringLiteral(".unowned\"."));
            return;
        }

        tmp = target + QStringLiteral(".tmp.") + QString::number(core::clock().nowMicros());
        if (QFileInfo::exists(tmp)) QFile::remove(tmp);
        // The path is bound, never spliced into the statement.
        legacy->execute(QStringLiteral("VACUUM INTO ?"), {tmp});
        legacy->close();
        legacy.reset();

        if (QFileInfo::exists(target)) {
            QFile::remove(tmp);
            Logger::warning(
                QStringLiteral("[DB_MIGRATOR] Target appeared while copying — discarded tmp, adoption NOT marked done."));
            return;
        }
        if (!QFile::rename(tmp, target)) {
            throw std::runtime_error("could not rename " + tmp.toStdString() + " to " + target.toStdString());
        }
        tmp.clear();
        prefs.setBool(kAdoptedKey, true);
        Logger::warning(QStringLiteral("[DB_MIGRATOR] Adopted legacy chat DB → ") + targetName +
                        QStringLiteral(" (legacy \"") + kLegacyName + QStringLiteral("\" kept as backup) for user ") +
                        account.owner());
    } catch (...) {
        Logger::error(QStringLiteral("[DB_MIGRATOR] adoptLegacyDatabaseIfNeeded failed: ") +
                      core::currentExceptionText() + QStringLiteral("\n"));
        legacy.reset();
        // The copy exists only during the operation.
        if (!tmp.isEmpty()) QFile::remove(tmp);
    }
}

}  // namespace velm::chat
