#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace velm::app {

// The on-disk avatar cache: one file "avatar_<id>.jpg" per logical id (a user id, or
// "grp_" + a conversation id) in one folder, and, in the preferences, the URL each file was
// fetched from ("cached_avatar_urls") and when ("cached_avatar_metadata"). Nothing throws:
// a failure is logged and answers as "not cached".
class AvatarCache {
public:
    // folder: empty for the application-support folder's "avatar_cache".
    explicit AvatarCache(QString folder = {});

    // The process-wide cache, created on first use.
    static AvatarCache& shared();
    // "avatar_" + the id with every character outside a-z, A-Z, 0-9 and "-" as "_" + ".jpg".
    static QString fileNameFor(const QString& logicalId);

    QString folder() const;
    // At once: the cached file of the id when it exists.
    std::optional<QString> trySynchronousCachedPathForLogicalId(const QString& logicalId) const;
    // True when the file is missing or was fetched from another URL (or that is unknown).
    bool needsUpdate(const QString& logicalId, const QString& url) const;
    // Stores the picture of the id as fetched from the URL; its path, or none.
    std::optional<QString> store(const QString& logicalId, const QString& url, const QByteArray& bytes);
    // Deletes the id's file and forgets its URL.
    void removeCachedAvatar(const QString& logicalId);

private:
    QString pathFor(const QString& logicalId) const;
    QString folder_;
};

}  // namespace velm::app
