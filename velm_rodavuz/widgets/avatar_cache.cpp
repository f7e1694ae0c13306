#include "velm_rodavuz/widgets/avatar_cache.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/date_time.h"
#include "platform/app_folders.h"
#include "platform/preferences.h"
#include "platform/private_files.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/providers/account_preferences.h"
#include "velm_rodavuz/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace velm::app {

namespace {

const QString kUrls = QStringLiteral("cached_avatar_urls");
const QString kMetadata = QStringLiteral("cached_avatar_metadata");
const QString kFolderPath = QStringLiteral("velm_avatar_cache_dir_path");

// A record of the signed-in account's pictures: the base name with its id, as each account
// keeps only its own; none when nobody is signed in.
std::optional<QString> recordKey(const QString& base) { return AccountPreferences::signedInKey(base); }

// The preference as the JSON object text it holds; an unreadable text counts as empty.
QJsonObject entries(const std::optional<QJsonValue>& stored) {
    if (!stored || !stored->isString()) return {};
    return QJsonDocument::fromJson(stored->toString().toUtf8()).object();
}

}  // namespace

AvatarCache::AvatarCache(QString folder, platform::PreferencesStore* preferences)
    : folder_(std::move(folder)), preferences_(preferences) {}

std::optional<QJsonValue> AvatarCache::read(const QString& key) const {
    if (preferences_) return preferences_->value(key);
    const std::optional<QString> text = platform::Preferences::instance().getString(key);
    return text ? std::optional<QJsonValue>(*text) : std::nullopt;
}

void AvatarCache::write(const QString& key, const QJsonValue& value) {
    if (preferences_) {
        preferences_->setValue(key, value);
    } else {
        platform::Preferences::instance().setString(key, value.toString());
    }
}

std::optional<QJsonValue> AvatarCache::readRecord(const QString& base) const {
    const std::optional<QString> key = recordKey(base);
    return key ? read(*key) : std::nullopt;
}

// Sets (or with none removes) the id's entry of the account's record that holds one JSON object.
void AvatarCache::setEntry(const QString& base, const QString& id, const std::optional<QJsonValue>& value) {
    const std::optional<QString> key = recordKey(base);
    if (!key) return;
    auto change = [&](const std::optional<QJsonValue>& current) {
        QJsonObject map = entries(current);
        if (value) {
            map.insert(id, *value);
        } else {
            map.remove(id);
        }
        return std::optional<QJsonValue>(QString::fromUtf8(QJsonDocument(map).toJson(QJsonDocument::Compact)));
    };
    if (preferences_) {
        preferences_->update(*key, change);
    } else {
        platform::Preferences::instance().update(*key, change);
    }
}

AvatarCache& AvatarCache::shared() {
    static AvatarCache cache;
    return cache;
}

QString AvatarCache::fileNameFor(const QString& logicalId) {
    QString safe = logicalId;
    for (QChar& c : safe) {
        const char16_t u = c.unicode();
        const bool kept = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
        if (!kept) c = QLatin1Char('_');
    }
    return QStringLiteral("avatar_") + safe + QStringLiteral(".jpg");
}

void AvatarCache::primeCacheDirFromPreferences() {
    try {
        const std::optional<QJsonValue> stored = read(kFolderPath);
        const QString path = stored && stored->isString() ? stored->toString() : QString();
        if (path.isEmpty()) return;
        std::lock_guard lock(folderMutex_);
        primed_ = path;
    } catch (...) {
        Logger::warning(QStringLiteral("Could not read avatar cache dir path: ") + core::currentExceptionText());
    }
}

void AvatarCache::initialize() {
    try {
        QString path = folder_;
        if (path.isEmpty()) {
            path = platform::AppFolders::instance().applicationSupport();
            if (path.isEmpty()) throw std::runtime_error("no application support folder");
        }
        {
            std::lock_guard lock(folderMutex_);
            initialized_ = path;
            primed_ = path;
        }
        const QString pictures = folder();
        if (!pictures.isEmpty() && !QDir(pictures).exists()) {
            if (!platform::ensurePrivateFolder(pictures))
                throw std::runtime_error(("could not create " + pictures).toStdString());
            Logger::info(QStringLiteral("Created avatar cache directory: ") + pictures);
        }
        try {
            write(kFolderPath, QJsonValue(path));
        } catch (...) {
            Logger::warning(QStringLiteral("Could not persist avatar cache dir path: ") + core::currentExceptionText());
        }
    } catch (...) {
        Logger::error(QStringLiteral("Failed to initialize avatar cache: ") + core::currentExceptionText());
    }
}

QString AvatarCache::folder() const {
    if (!folder_.isEmpty()) return folder_;
    QString support;
    {
        std::lock_guard lock(folderMutex_);
        support = initialized_.isEmpty() ? primed_ : initialized_;
    }
    // The support folder is known here without waiting, so a view drawn before start-up got
    // this far still finds its file.
    if (support.isEmpty()) support = platform::AppFolders::instance().applicationSupport();
    // Each account's pictures lie in its own folder: one account's clear never reaches
    // another's; with none signed in nothing is cached.
    const std::optional<QString> account = chat::MediaPathResolver::sessionAccountFolder(support);
    return account ? QDir(*account).filePath(QStringLiteral("avatar_cache")) : QString();
}

QString AvatarCache::pathFor(const QString& logicalId) const {
    const QString dir = folder();
    return dir.isEmpty() ? QString() : QDir(dir).filePath(fileNameFor(logicalId));
}

std::optional<QString> AvatarCache::trySynchronousCachedPathForLogicalId(const QString& logicalId) const {
    const QString path = pathFor(logicalId);
    if (path.isEmpty() || !QFile::exists(path)) return std::nullopt;
    return path;
}

bool AvatarCache::needsUpdate(const QString& logicalId, const QString& url) const {
    try {
        if (!trySynchronousCachedPathForLogicalId(logicalId)) return true;
        const std::optional<QString> recorded = cachedUrl(logicalId);
        return !recorded || *recorded != url.trimmed();
    } catch (...) {
        Logger::warning(QStringLiteral("Avatar cache: could not read the URL of ") + logicalId + QStringLiteral(": ") +
                        core::currentExceptionText());
        return true;
    }
}

std::optional<QString> AvatarCache::store(const QString& logicalId, const QString& url, const QByteArray& bytes) {
    const QString path = pathFor(logicalId);
    if (path.isEmpty() || !platform::ensurePrivateFolder(QFileInfo(path).absolutePath())) return std::nullopt;
    QString error;
    if (!platform::writePrivateFile(path, bytes, &error)) {
        Logger::warning(QStringLiteral("Avatar cache: could not write ") + path + QStringLiteral(": ") + error);
        return std::nullopt;
    }
    try {
        const QString now = core::DateTime::fromMicrosecondsSinceEpoch(core::clock().nowMicros()).toIso8601String();
        setEntry(kMetadata, logicalId,
                 QJsonValue(QJsonObject{{"avatar_url", url}, {"cached_at", now}, {"last_checked", now}}));
        setEntry(kUrls, logicalId, QJsonValue(url));
        Logger::info(QStringLiteral("Stored avatar metadata for ") + logicalId);
    } catch (...) {
        // The file stays; without its URL record it is fetched again next time.
        Logger::warning(QStringLiteral("Failed to store avatar metadata: ") + core::currentExceptionText());
    }
    return path;
}

std::optional<QString> AvatarCache::cachedUrl(const QString& logicalId) const {
    try {
        const QJsonValue recorded = entries(readRecord(kUrls)).value(logicalId);
        if (recorded.isString()) return recorded.toString().trimmed();
    } catch (...) {
        Logger::warning(QStringLiteral("Avatar cache: could not read the URL of ") + logicalId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    return std::nullopt;
}

std::optional<QJsonObject> AvatarCache::getCachedAvatarMetadata(const QString& logicalId) const {
    try {
        const std::optional<QJsonValue> stored = readRecord(kMetadata);
        if (!stored || !stored->isString()) return std::nullopt;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(stored->toString().toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            throw std::runtime_error(error.errorString().toStdString());
        const QJsonValue entry = doc.object().value(logicalId);
        if (!entry.isObject()) return std::nullopt;
        return entry.toObject();
    } catch (...) {
        Logger::warning(QStringLiteral("Failed to get cached avatar metadata: ") + core::currentExceptionText());
        return std::nullopt;
    }
}

void AvatarCache::removeCachedAvatar(const QString& logicalId) {
    try {
        const QString path = pathFor(logicalId);
        if (!path.isEmpty() && QFile::exists(path) && !QFile::remove(path))
            Logger::warning(QStringLiteral("Avatar cache: could not delete ") + path);
        setEntry(kUrls, logicalId, std::nullopt);
        setEntry(kMetadata, logicalId, std::nullopt);
    } catch (...) {
        Logger::warning(QStringLiteral("Avatar cache: could not remove ") + logicalId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
}

void AvatarCache::clearCache() {
    ++generation_;
    try {
        const QString dir = folder();
        if (!dir.isEmpty() && QDir(dir).exists()) {
            QDir(dir).removeRecursively();
            platform::ensurePrivateFolder(dir);
        }
        for (const QString& base : {kUrls, kMetadata}) {
            const std::optional<QString> key = recordKey(base);
            if (!key) continue;
            if (preferences_) {
                preferences_->remove(*key);
            } else {
                platform::Preferences::instance().remove(*key);
            }
        }
        Logger::info(QStringLiteral("Cleared all avatar cache"));
    } catch (...) {
        Logger::error(QStringLiteral("Failed to clear avatar cache: ") + core::currentExceptionText());
    }
}

}  // namespace velm::app
