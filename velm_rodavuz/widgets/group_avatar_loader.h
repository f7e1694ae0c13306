#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class SupabaseClient;
}

namespace velm::app {

class AvatarCache;

// Remembers the decode sizes avatars use (positive ones), so a refresh of a picture can
// drop every decoded copy.
void registerAvatarCacheSize(int pixels);
std::set<int> registeredAvatarCacheSizes();

// A group's picture in the avatar cache under "grp_" + the conversation id, and a person's
// under the user id, fetched from the backend's avatars bucket. Only an address of that
// bucket is fetched: an avatar URL is written by a group's members or by the person, and any
// other address would make every viewer's device call a server of someone's choosing. The
// bytes must be a picture before they are kept.
class GroupAvatarLoader {
public:
    static constexpr qint64 kMaxPictureBytes = 5 * 1024 * 1024;  // as AvatarFetch::kMaxBytes
    // A kept picture decodes to at most this many pixels a side (an upload is 400).
    static constexpr int kMaxPictureSide = 4096;
    // Reads one object of the avatars bucket by its path.
    using Fetch = std::function<QCoro::Task<QByteArray>(QString objectPath)>;

    // publicPrefix: the public address of the avatars bucket, ending in "/". fetch reads a
    // group's picture as the member (the bucket's policy limits it to members); fetchPublic
    // reads a person's by its public address (fetch when none is given).
    GroupAvatarLoader(AvatarCache& cache, QString publicPrefix, Fetch fetch, Fetch fetchPublic = {});
    // Over this thread's backend client and the shared cache; none before the client exists.
    static std::shared_ptr<GroupAvatarLoader> live();
    // Over the given client (which may go away first: its loads then fail) and cache.
    static std::shared_ptr<GroupAvatarLoader> over(supabase::SupabaseClient& client, AvatarCache& cache);

    static QString groupAvatarCacheKey(const QString& conversationId);
    // Whether the bytes decode to a picture whose header names no side past kMaxPictureSide.
    static bool isPictureWithinDecodeLimit(const QByteArray& bytes);
    // The object path of an address in the avatars bucket; none for any other address.
    std::optional<QString> avatarObjectPath(const QString& url) const;
    std::optional<QString> getCachedGroupAvatarPath(const QString& conversationId) const;
    // None for a blank URL; the cached file while it is the URL's; otherwise the stale
    // file is dropped and the URL fetched into the cache. None on any failure (logged).
    QCoro::Task<std::optional<QString>> getGroupAvatarPath(QString conversationId, QString avatarUrl);
    // The same for a person's picture, which must lie in the person's own folder of the bucket.
    QCoro::Task<std::optional<QString>> getUserAvatarPath(QString userId, QString avatarUrl);

private:
    // The picture of the object path fetched into the cache under the key for the URL; two
    // loads of one key and URL at once make one request and both answer its result.
    QCoro::Task<std::optional<QString>> fetchIntoCache(QString key, QString url, QString objectPath, Fetch fetch,
                                                       QString owner);
    QCoro::Task<std::optional<QString>> loadIntoCache(QString key, QString url, QString objectPath, Fetch fetch,
                                                       QString owner);

    AvatarCache& cache_;
    QString publicPrefix_;
    Fetch fetch_;
    Fetch fetchPublic_;
};

}  // namespace velm::app
