#include "velm_rodavuz/widgets/avatar_cache.h"

#include "core/async.h"
#include "core/clock.h"
#include "platform/app_folders.h"
#include "platform/preferences.h"
#include "velm_rodavuz/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace velm::app {

namespace {

const QString kUrls = QStringLiteral("cached_avatar_urls");
const QString kMetadata = QStringLiteral("cached_avatar_metadata");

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

// Sets (or with none removes) the id's entry of a preference that holds one JSON object.
void AvatarCache::setEntry(const QString& key, const QString& id, const std::optional<QJsonValue>& value) {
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
        preferences_->update(key, change);
    } else {
        platform::Preferences::instance().update(key, change);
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

QString AvatarCache::folder() const {
    if (!folder_.isEmpty()) return folder_;
    const QString support = platform::AppFolders::instance().applicationSupport();
    return support.isEmpty() ? QString() : QDir(support).filePath(QStringLiteral("avatar_cache"));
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
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath())) return std::nullopt;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        Logger::warning(QStringLiteral("Avatar cache: could not write ") + path + QStringLiteral(": ") + file.errorString());
        return std::nullopt;
    }
    try {
        setEntry(kUrls, logicalId, QJsonValue(url));
        setEntry(kMetadata, logicalId, QJsonValue(QJsonObject{{"cachedAt", core::clock().nowMicros() / 1000}}));
    } catch (...) {
        // The file stays; without its URL record it is fetched again next time.
        Logger::warning(QStringLiteral("Avatar cache: could not record ") + logicalId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    return path;
}

std::optional<QString> AvatarCache::cachedUrl(const QString& logicalId) const {
    try {
        const QJsonValue recorded = entries(read(kUrls)).value(logicalId);
        if (recorded.isString()) return recorded.toString().trimmed();
    } catch (...) {
        Logger::warning(QStringLiteral("Avatar cache: could not read the URL of ") + logicalId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    return std::nullopt;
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
            QDir().mkpath(dir);
        }
        if (preferences_) {
            preferences_->remove(kUrls);
            preferences_->remove(kMetadata);
        } else {
            platform::Preferences::instance().remove(kUrls);
            platform::Preferences::instance().remove(kMetadata);
        }
        Logger::info(QStringLiteral("Cleared all avatar cache"));
    } catch (...) {
        Logger::error(QStringLiteral("Failed to clear avatar cache: ") + core::currentExceptionText());
    }
}

}  // namespace velm::app
