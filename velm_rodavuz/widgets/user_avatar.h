#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}
namespace velm::chat {
class AvatarRefreshNotifier;
}

namespace velm::app {

// What a user avatar uses of the avatar cache, the avatar service and the friendship cache.
class AvatarSources {
public:
    virtual ~AvatarSources() = default;
    // At once: the cached file of a user id (or group key) when it exists.
    virtual std::optional<QString> trySynchronousCachedPath(const QString& logicalId) = 0;
    // The path the cache names for the user, whether or not the file still exists.
    virtual QCoro::Task<std::optional<QString>> getCachedAvatarPath(QString userId) = 0;
    virtual QCoro::Task<std::optional<QString>> getUserAvatarUrl(QString userId) = 0;
    // Downloads the user's picture into the cache; none without one or on failure.
    virtual QCoro::Task<std::optional<QString>> getAvatarPath(QString userId) = 0;
    // Deletes a file of the avatar cache; the cache refuses paths outside itself.
    virtual void deleteCachedFile(const QString& path) = 0;
    virtual void registerAvatarCacheSize(int pixels) = 0;
    virtual bool friendshipLoaded() = 0;
    virtual bool isFriendCached(const QString& userId) = 0;
    virtual std::optional<QString> signedInUserId() = 0;
};

// The sources the avatars of this thread context use; none: every avatar shows its initials.
std::shared_ptr<AvatarSources> avatarSources();
// The program's sources: the shared avatar cache, and a person's picture fetched into it from
// the address in their profile (only an address in their own folder of the avatars bucket).
std::shared_ptr<AvatarSources> liveUserAvatarSources();
void setAvatarSources(std::shared_ptr<AvatarSources> sources);

// Whether a shown source is a local file: it begins with "/" or holds a drive path ":\".
bool isLocalAvatarPath(const QString& source);

// The state of one user avatar: the cached picture from the first frame when there is one,
// then a load that may fetch it (for friends and the signed-in user once the friendship
// cache is known), and the initials whenever no picture can be shown.
class UserAvatarState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString avatarPath READ avatarPathText NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(bool showsPicture READ showsPicture NOTIFY changed)
    Q_PROPERTY(QString imageKey READ imageKey NOTIFY changed)
    Q_PROPERTY(int decodeSize READ decodeSize NOTIFY changed)

public:
    explicit UserAvatarState(QObject* parent = nullptr);

    // The first configuration, and each one the view is rebuilt with.
    void configure(const QString& userId, const QString& username, double radius,
                   const std::optional<QString>& refreshKey);

    const std::optional<QString>& avatarPath() const { return avatarPath_; }
    QString avatarPathText() const { return avatarPath_.value_or(QString()); }
    bool isLoading() const { return isLoading_; }
    bool hasError() const { return hasError_; }
    bool showsPicture() const { return !isLoading_ && !hasError_ && avatarPath_ && !avatarPath_->isEmpty(); }
    // The picture's identity: source + "_" + refresh key.
    QString imageKey() const;
    // Three times the diameter, rounded.
    int decodeSize() const;

    // The picture element could not show the source: a local file is deleted and fetched
    // again where fetching is allowed; a URL leaves the initials until the next load.
    Q_INVOKABLE void imageFailed();
    // The load of the current configuration; a load that ends after a newer one began, or
    // after the avatar went away, changes nothing.
    QCoro::Task<> loadAvatar();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> recoverCorruptFile();
    bool mayFetch(const std::shared_ptr<AvatarSources>& sources) const;

    QString userId_;
    QString username_;
    double radius_ = 0;
    std::optional<QString> refreshKey_;
    bool configured_ = false;
    std::optional<QString> avatarPath_;
    bool isLoading_ = false;
    bool hasError_ = false;
};

// A user avatar that reloads whenever the user's stamp in the avatar refresh map changes.
class RefreshingUserAvatar : public UserAvatarState {
public:
    explicit RefreshingUserAvatar(core::ProviderScope& scope, QObject* parent = nullptr);
    // Shows this user; none shows nobody's picture.
    void show(const QString& userId, const QString& username, double radius);

private:
    void apply();
    std::shared_ptr<chat::AvatarRefreshNotifier> refresh_;
    QString shownId_;
    QString shownName_;
    double shownRadius_ = 0;
};

}  // namespace velm::app
