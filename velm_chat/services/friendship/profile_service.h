#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class SupabaseClient;
}

namespace velm::chat {

// The signed-in user's row of the backend's profiles: made at registration or the first
// sign-in, afterwards only its avatar changes here. Nothing throws: failures are logged and
// answered as false or none.
class ProfileService {
public:
    // Over this thread's backend client when none is given.
    explicit ProfileService(supabase::SupabaseClient* client = nullptr);

    QCoro::Task<bool> profileExists(QString userId);
    // A row that exists already counts as made.
    QCoro::Task<bool> createUserProfile(QString userId, QString username, QString displayName,
                                        std::optional<QString> avatarUrl = std::nullopt);
    QCoro::Task<bool> ensureCurrentUserProfile();
    // A null URL removes the avatar.
    QCoro::Task<bool> updateUserProfile(QString userId, std::optional<QString> avatarUrl);
    // Uploads the encoded picture to "avatars" at user id + "/avatar_" + ms + ".jpg" and
    // writes its public address into the profile; none when either step fails.
    QCoro::Task<std::optional<QString>> uploadAndSetAvatar(QByteArray jpeg, QString userId);
    // The profile's avatar_url; none when it has none or on failure.
    QCoro::Task<std::optional<QString>> getUserAvatarUrl(QString userId);
    // Deletes the stored object the address names; false when it names none or the removal failed.
    QCoro::Task<bool> deleteAvatarObject(QString avatarUrl);
    // Deletes the current picture's object (a failure there only logged), then clears the
    // profile's avatar_url; true when the profile no longer names a picture.
    QCoro::Task<bool> removeAvatar(QString userId);

    // The object path of an avatar address: its path segments after the first "avatars";
    // none when there is no such segment or it is the last, or a segment is empty, "." or "..".
    static std::optional<QString> avatarObjectPath(const QString& avatarUrl);

    // The local time without a zone designator, as the profile columns take it.
    static QString localTimestamp();

private:
    supabase::SupabaseClient& client() const;
    supabase::SupabaseClient* client_;
};

}  // namespace velm::chat
