#include "velm_chat/services/data/account_local_files.h"

#include "core/async.h"
#include "platform/app_folders.h"
#include "platform/preferences.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace velm::chat {

namespace {

QString removeFile(const QString& path) {
    if (!QFileInfo::exists(path)) return {};
    QFile file(path);
    if (file.remove()) return {};
    return path + QStringLiteral(": ") + file.errorString();
}

}  // namespace

QCoro::Task<QStringList> AccountLocalFiles::removeMediaFiles() {
    QStringList failures;
    QSet<QString> stored;
    try {
        const std::shared_ptr<ChatSession> session = ChatSession::require();
        co_await MediaPathResolver::ensureInitialized();
        for (const auto& row : ChatSession::dbOf(session).select(
                 QStringLiteral("SELECT media_path, video_thumbnail_path FROM messages "
                                "WHERE media_path IS NOT NULL OR video_thumbnail_path IS NOT NULL"))) {
            for (const char* column : {"media_path", "video_thumbnail_path"}) {
                const sqlite::SqlValue& value = row.value(QLatin1String(column));
                if (value.isNull()) continue;
                const QString path = value.toText();
                if (!path.isEmpty() && !path.startsWith(QLatin1String("http"))) stored.insert(path);
            }
        }
    } catch (...) {
        failures << QStringLiteral("media files: ") + core::currentExceptionText();
        co_return failures;
    }
    // No wait since dbOf proved the session current: the resolver's account is the wiped one.
    int removed = 0;
    for (const QString& path : stored) {
        QString resolved;
        try {
            resolved = MediaPathResolver::resolve(path);  // current-session: see above the loop
        } catch (const UnsafeMediaPath&) {
            // A path the resolver refuses names nothing of ours: there is nothing to delete.
            Logger::warning(QStringLiteral("ACCOUNT_WIPE: not deleting a file outside the app's media folders: ") + path);
            continue;
        }
        if (!QFileInfo::exists(resolved)) continue;
        if (!MediaPathResolver::isOwnMediaFile(resolved)) {  // current-session: see above the loop
            Logger::warning(QStringLiteral("ACCOUNT_WIPE: not deleting a file outside the app's media folders: ") + resolved);
            continue;
        }
        const QString failure = removeFile(resolved);
        if (failure.isEmpty()) {
            ++removed;
        } else {
            failures << failure;
        }
    }
    Logger::info(QStringLiteral("ACCOUNT_WIPE: removed ") + QString::number(removed) + QStringLiteral(" media files"));
    co_return failures;
}

QCoro::Task<QStringList> AccountLocalFiles::removeAccountFiles(AccountId account) {
    QStringList failures;
    QString database;
    try {
        database = platform::AppFolders::instance().applicationSupport() + QLatin1Char('/') + chatDatabaseFileName(account);
    } catch (...) {
        failures << QStringLiteral("database: ") + core::currentExceptionText();
        co_return failures;
    }
    // The database must be closed before its files go.
    const std::shared_ptr<ChatSession> open = ChatSession::current();
    if (open && open->account() == account) co_await ChatSession::uninstall();
    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")}) {
        const QString failure = removeFile(database + suffix);
        if (!failure.isEmpty()) failures << failure;
    }
    const QString& owner = account.owner();
    // Everything else of the account on this device lies in its own two folders.
    try {
        co_await MediaPathResolver::ensureInitialized();
        const QString media = MediaPathResolver::accountMediaPath(account);
        if (QFileInfo::exists(media) && !QDir(media).removeRecursively()) failures << media;
        MediaPathResolver::emptyAccountTemporaryFolder(account);
        const QString temporary = MediaPathResolver::accountTemporaryFolderPath(account);
        if (QFileInfo::exists(temporary)) failures << temporary;
    } catch (...) {
        failures << QStringLiteral("account folders: ") + core::currentExceptionText();
    }
    try {
        platform::Preferences& prefs = platform::Preferences::instance();
        for (const QString& key : prefs.keysWithPrefix(QString()))
            if (key.contains(owner)) prefs.remove(key);
        platform::AsyncPreferences& later = platform::AsyncPreferences::instance();
        const QStringList keys = co_await later.keysWithPrefix(QString());
        for (const QString& key : keys)
            if (key.contains(owner)) co_await later.remove(key);
    } catch (...) {
        failures << QStringLiteral("preferences: ") + core::currentExceptionText();
    }
    Logger::info(QStringLiteral("ACCOUNT_WIPE: removed the database, folders and preferences of ") + owner);
    co_return failures;
}

}  // namespace velm::chat
