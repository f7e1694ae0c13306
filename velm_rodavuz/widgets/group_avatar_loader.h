#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <qcoro/qcorotask.h>

namespace velm::app {

class AvatarCache;

// Remembers the decode sizes avatars use (positive ones), so a refresh of a picture can
// drop every decoded copy.
void registerAvatarCacheSize(int pixels);
std::set<int> registeredAvatarCacheSizes();

// A group's picture in the avatar cache under "grp_" + the conversation id, fetched from the
// backend's avatars bucket. Only an address of that bucket is fetched: a group's avatar URL
// is written by its members, and any other address would make every member's device call
// a server of someone's choosing. The bytes must be a picture before they are kept.
class GroupAvatarLoader {
public:
    static constexpr qint64 kMaxPictureBytes = 5 * 1024 * 1024;
    // Reads one object of the avatars bucket by its path.
    using Fetch = std::function<QCoro::Task<QByteArray>(QString objectPath)>;

    // publicPrefix: the public address of the avatars bucket, ending in "/".
    GroupAvatarLoader(AvatarCache& cache, QString publicPrefix, Fetch fetch);
    // Over this thread's backend client and the shared cache; none before the client exists.
    static std::shared_ptr<GroupAvatarLoader> live();

    static QString groupAvatarCacheKey(const QString& conversationId);
    // The object path of an address in the avatars bucket; none for any other address.
    std::optional<QString> avatarObjectPath(const QString& url) const;
    std::optional<QString> getCachedGroupAvatarPath(const QString& conversationId) const;
    // None for a blank URL; the cached file while it is the URL's; otherwise the stale
    // file is dropped and the URL fetched into the cache. None on any failure (logged).
    QCoro::Task<std::optional<QString>> getGroupAvatarPath(QString conversationId, QString avatarUrl);

private:
    AvatarCache& cache_;
    QString publicPrefix_;
    Fetch fetch_;
};

}  // namespace velm::app
