#pragma once

#include <QColor>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

// What a group avatar uses of the avatar cache and the group picture loader.
class GroupAvatarSources {
public:
    virtual ~GroupAvatarSources() = default;
    // At once: the cached file of a logical id ("grp_" + conversation id) when it exists.
    virtual std::optional<QString> trySynchronousCachedPath(const QString& logicalId) = 0;
    virtual std::optional<QString> getCachedGroupAvatarPath(const QString& conversationId) = 0;
    // True when the cached file is not the one of this URL (or is missing).
    virtual bool needsUpdate(const QString& logicalId, const QString& url) = 0;
    // The group's picture fetched into the cache; none without one or on failure.
    virtual QCoro::Task<std::optional<QString>> getGroupAvatarPath(QString conversationId, QString url) = 0;
    virtual void removeCachedAvatar(const QString& logicalId) = 0;
    virtual void registerAvatarCacheSize(int pixels) = 0;
};

// The sources of this thread context's group avatars: the ones installed, else the shared
// avatar cache with the backend's avatars bucket, made on first use.
std::shared_ptr<GroupAvatarSources> groupAvatarSources();
void setGroupAvatarSources(std::shared_ptr<GroupAvatarSources> sources);

// The state of one group avatar. With a picture URL it shows a neutral disc until its first
// load has finished (never the initials first), then the picture, or the initials when
// there is none; a blank URL shows the initials at once.
class GroupAvatarState : public QObject {
    Q_OBJECT
    // "placeholder", "loading", "initials" or "picture".
    Q_PROPERTY(QString display READ display NOTIFY changed)
    Q_PROPERTY(QString avatarPath READ avatarPathText NOTIFY changed)
    Q_PROPERTY(bool isLocalFile READ isLocalFile NOTIFY changed)
    Q_PROPERTY(QString imageKey READ imageKey NOTIFY changed)
    Q_PROPERTY(int decodeSize READ decodeSize NOTIFY changed)
    Q_PROPERTY(QString initial READ initial NOTIFY changed)
    Q_PROPERTY(QColor initialBackground READ initialBackground NOTIFY changed)
    Q_PROPERTY(QColor initialForeground READ initialForeground NOTIFY changed)

public:
    explicit GroupAvatarState(QObject* parent = nullptr);

    // The first configuration, and each one the view is rebuilt with.
    void configure(const QString& conversationId, const QString& groupName, const std::optional<QString>& avatarUrl,
                   double radius, const std::optional<QString>& refreshKey = std::nullopt);

    QString display() const;
    const std::optional<QString>& avatarPath() const { return avatarPath_; }
    QString avatarPathText() const { return avatarPath_.value_or(QString()); }
    bool isLocalFile() const;
    bool isLoading() const { return isLoading_; }
    bool hasError() const { return hasError_; }
    bool resolved() const { return resolved_; }
    // The picture's identity: source + "_" + refresh key (+ the replacement count, so a
    // picture fetched anew into the same file is read again).
    QString imageKey() const;
    int decodeSize() const;
    QString initial() const;
    QColor initialBackground() const;
    QColor initialForeground() const;

    // The picture element could not show the source (the error's text): a local file is
    // dropped from the cache and fetched again once; a URL leaves the initials until the next load.
    Q_INVOKABLE void imageFailed(const QString& error);
    // The load of the current configuration.
    QCoro::Task<> loadAvatar();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> recoverCorruptFile();
    QString trimmedUrl() const { return avatarUrl_.value_or(QString()).trimmed(); }
    void setPath(std::optional<QString> path);

    QString conversationId_;
    QString groupName_;
    std::optional<QString> avatarUrl_;
    double radius_ = 0;
    std::optional<QString> refreshKey_;
    bool configured_ = false;
    std::optional<QString> avatarPath_;
    int replacements_ = 0;
    bool isLoading_ = false;
    bool hasError_ = false;
    bool resolved_ = false;
    bool recovered_ = false;
};

}  // namespace velm::app
