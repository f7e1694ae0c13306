#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <QJsonObject>

#include <atomic>
#include <mutex>
#include <optional>

namespace velm::platform {
class PreferencesStore;
}

namespace velm::app {

// The on-disk avatar cache: one file "avatar_<id>.jpg" per logical id (a user id, or
// "grp_" + a conversation id) in the signed-in account's "avatar_cache" folder (below
// "accounts/<owner id>/" of the support folder), and, in the preferences under the account's
// id, the URL each file was fetched from ("cached_avatar_urls_" + owner id) and when
// ("cached_avatar_metadata_" + owner id). With no account signed in nothing is cached.
// Nothing throws: a failure is logged and answers as "not cached".
class AvatarCache {
public:
    // folder: empty for the signed-in account's "avatar_cache"; preferences: none for the
    // program's (a second device in a test brings its own).
    explicit AvatarCache(QString folder = {}, platform::PreferencesStore* preferences = nullptr);

    // The process-wide cache, created on first use.
    static AvatarCache& shared();
    // "avatar_" + the id with every character outside a-z, A-Z, 0-9 and "-" as "_" + ".jpg".
    static QString fileNameFor(const QString& logicalId);

    // The support folder start-up saw last time ("velm_avatar_cache_dir_path"), for views
    // drawn before `initialize` has run.
    void primeCacheDirFromPreferences();
    // Records the support folder in the preferences and makes the account's folder exist.
    void initialize();
    QString folder() const;
    // At once: the cached file of the id when it exists.
    std::optional<QString> trySynchronousCachedPathForLogicalId(const QString& logicalId) const;
    // True when the file is missing or was fetched from another URL (or that is unknown).
    bool needsUpdate(const QString& logicalId, const QString& url) const;
    // Stores the picture of the id as fetched from the URL; its path, or none.
    std::optional<QString> store(const QString& logicalId, const QString& url, const QByteArray& bytes);
    // The URL the id's file was stored for, trimmed; none when unknown.
    std::optional<QString> cachedUrl(const QString& logicalId) const;
    // {"avatar_url", "cached_at", "last_checked"} of the id's file; none when unknown.
    std::optional<QJsonObject> getCachedAvatarMetadata(const QString& logicalId) const;
    // Deletes the id's file and forgets its URL.
    void removeCachedAvatar(const QString& logicalId);
    // Empties the folder (it stays) and forgets every URL: nothing of one account's
    // contacts is kept for the next.
    void clearCache();
    // Changes with every clearCache: a download begun before it must not store after it.
    quint64 generation() const { return generation_.load(); }

private:
    QString pathFor(const QString& logicalId) const;
    std::optional<QJsonValue> read(const QString& key) const;
    std::optional<QJsonValue> readRecord(const QString& base) const;
    void setEntry(const QString& base, const QString& id, const std::optional<QJsonValue>& value);
    void write(const QString& key, const QJsonValue& value);
    QString folder_;
    platform::PreferencesStore* preferences_;
    mutable std::mutex folderMutex_;
    QString initialized_;
    QString primed_;
    std::atomic<quint64> generation_{0};
};

}  // namespace velm::app
