#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class SupabaseClient;
}

namespace velm::app {

class AvatarCache;

// Puts avatar pictures on the backend's "avatars" bucket and finds them again: the signed-in
// user's own picture (recorded in the profile), group pictures, and the local files of both
// through the avatar cache. Instances are cheap; nothing throws (failures are logged and
// answer none or false).
class AvatarService {
public:
    // The picture that leaves the device: the largest centred square, 400 x 400, JPEG 85.
    static constexpr int kSide = 400;
    static constexpr int kQuality = 85;

    // Over this thread's backend client and the shared cache when none are given.
    explicit AvatarService(supabase::SupabaseClient* client = nullptr, AvatarCache* cache = nullptr);

    // The prepared picture of any decodable image's bytes; none for anything else.
    static std::optional<QByteArray> compressImage(const QByteArray& bytes);
    static QString groupAvatarCacheKey(const QString& conversationId);

    // The new public URL, recorded in the profile and already cached; none on failure (a
    // file that is no picture uploads nothing).
    QCoro::Task<std::optional<QString>> uploadAndSetAvatar(QString imageFile, QString userId);
    // True once the profile names no picture; its object and the cached file are gone too.
    QCoro::Task<bool> removeAvatar(QString userId);
    // The public URL of a new group picture; neither the conversation nor the cache changes.
    QCoro::Task<std::optional<QString>> uploadGroupAvatar(QString imageFile, QString conversationId);
    // The chosen file's bytes, unchanged, as the group's cached picture for the URL.
    QCoro::Task<> cacheGroupAvatarFromLocalFile(QString avatarUrl, QString conversationId, QString imageFile);

    QCoro::Task<std::optional<QString>> getUserAvatarUrl(QString userId);
    // The cached file whatever URL it came from; otherwise the profile's picture fetched.
    QCoro::Task<std::optional<QString>> getAvatarPath(QString userId);
    std::optional<QString> getCachedAvatarPath(const QString& userId) const;
    // The cached group picture while it is the URL's, else fetched; none for a blank URL.
    QCoro::Task<std::optional<QString>> getGroupAvatarPath(QString conversationId, QString avatarUrl);
    std::optional<QString> getCachedGroupAvatarPath(const QString& conversationId) const;
    // The pictures of these users that changed, fetched in one profiles read.
    QCoro::Task<> syncAvatarsForUsers(QStringList userIds);

private:
    static void forgetCallProfile();
    supabase::SupabaseClient& client() const;
    supabase::SupabaseClient* client_;
    AvatarCache& cache_;
};

}  // namespace velm::app
