#include "velm_rodavuz/widgets/group_avatar.h"

#include "core/async.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/avatar_cache.h"
#include "velm_rodavuz/widgets/colorful_avatar.h"
#include "velm_rodavuz/widgets/group_avatar_loader.h"
#include "velm_rodavuz/widgets/user_avatar.h"

#include <QPointer>

#include <cmath>

namespace velm::app {

namespace {

// The shared cache and, once the backend client exists, the avatars bucket.
class LiveGroupAvatarSources final : public GroupAvatarSources {
public:
    std::optional<QString> trySynchronousCachedPath(const QString& logicalId) override {
        return AvatarCache::shared().trySynchronousCachedPathForLogicalId(logicalId);
    }
    std::optional<QString> getCachedGroupAvatarPath(const QString& conversationId) override {
        return trySynchronousCachedPath(GroupAvatarLoader::groupAvatarCacheKey(conversationId));
    }
    bool needsUpdate(const QString& logicalId, const QString& url) override {
        return AvatarCache::shared().needsUpdate(logicalId, url);
    }
    QCoro::Task<std::optional<QString>> getGroupAvatarPath(QString conversationId, QString url) override {
        std::optional<QString> path;
        const std::shared_ptr<GroupAvatarLoader> loader = GroupAvatarLoader::live();
        if (!loader) co_return path;
        path = co_await loader->getGroupAvatarPath(conversationId, url);
        co_return path;
    }
    void removeCachedAvatar(const QString& logicalId) override { AvatarCache::shared().removeCachedAvatar(logicalId); }
    void registerAvatarCacheSize(int pixels) override { app::registerAvatarCacheSize(pixels); }
};

thread_local std::shared_ptr<GroupAvatarSources> installedSources;

}  // namespace

std::shared_ptr<GroupAvatarSources> groupAvatarSources() {
    if (!installedSources) installedSources = std::make_shared<LiveGroupAvatarSources>();
    return installedSources;
}

void setGroupAvatarSources(std::shared_ptr<GroupAvatarSources> sources) { installedSources = std::move(sources); }

GroupAvatarState::GroupAvatarState(QObject* parent) : QObject(parent) {}

void GroupAvatarState::configure(const QString& conversationId, const QString& groupName,
                                 const std::optional<QString>& avatarUrl, double radius,
                                 const std::optional<QString>& refreshKey) {
    const bool first = !configured_;
    const bool newGroup = first || conversationId != conversationId_;
    const bool reload = newGroup || refreshKey != refreshKey_ || avatarUrl != avatarUrl_;
    const bool newRadius = first || radius != radius_;
    const bool renamed = groupName != groupName_;
    conversationId_ = conversationId;
    groupName_ = groupName;
    avatarUrl_ = avatarUrl;
    radius_ = radius;
    refreshKey_ = refreshKey;
    configured_ = true;
    const auto sources = groupAvatarSources();
    if (newRadius) sources->registerAvatarCacheSize(decodeSize());
    if (newGroup) {
        // Another group's picture never shows for this one, not even for a frame.
        resolved_ = false;
        hasError_ = false;
        recovered_ = false;
        avatarPath_ = trimmedUrl().isEmpty()
                          ? std::nullopt
                          : sources->trySynchronousCachedPath(GroupAvatarLoader::groupAvatarCacheKey(conversationId));
    }
    if (reload) recovered_ = false;
    if (newGroup || newRadius || renamed) Q_EMIT changed();
    if (reload) core::start(loadAvatar(), QStringLiteral("group avatar load"));
}

QString GroupAvatarState::display() const {
    const bool noPath = !avatarPath_ || avatarPath_->isEmpty();
    if (!trimmedUrl().isEmpty() && !resolved_ && noPath) return QStringLiteral("placeholder");
    if (isLoading_) return QStringLiteral("loading");
    if (noPath || hasError_) return QStringLiteral("initials");
    return QStringLiteral("picture");
}

bool GroupAvatarState::isLocalFile() const { return avatarPath_ && isLocalAvatarPath(*avatarPath_); }

QString GroupAvatarState::imageKey() const {
    QString key = avatarPathText() + QLatin1Char('_') + refreshKey_.value_or(QString());
    if (replacements_ > 0) key += QLatin1Char('_') + QString::number(replacements_);
    return key;
}

int GroupAvatarState::decodeSize() const { return int(std::lround(radius_ * 6)); }
QString GroupAvatarState::initial() const { return colorful_avatar::initialFor(groupName_); }
QColor GroupAvatarState::initialBackground() const { return colorful_avatar::schemeFor(conversationId_).background; }
QColor GroupAvatarState::initialForeground() const { return colorful_avatar::schemeFor(conversationId_).foreground; }

void GroupAvatarState::setPath(std::optional<QString> path) {
    // The same file written anew must be read again.
    if (path && path == avatarPath_) ++replacements_;
    avatarPath_ = std::move(path);
}

QCoro::Task<> GroupAvatarState::loadAvatar() {
    QPointer<GroupAvatarState> self(this);
    const auto sources = groupAvatarSources();
    const QString conversationId = conversationId_;
    const QString url = trimmedUrl();
    // A load that ends after the avatar was given another group changes nothing.
    auto current = [self, conversationId]() { return self && self->conversationId_ == conversationId; };
    if (url.isEmpty()) {
        avatarPath_.reset();
        isLoading_ = false;
        hasError_ = false;
        resolved_ = true;
        Q_EMIT changed();
        co_return;
    }
    hasError_ = false;
    try {
        const std::optional<QString> cached = sources->getCachedGroupAvatarPath(conversationId);
        if (cached) {
            const bool stale = sources->needsUpdate(GroupAvatarLoader::groupAvatarCacheKey(conversationId), url);
            avatarPath_ = cached;
            isLoading_ = false;
            Q_EMIT changed();
            if (stale) {
                try {
                    auto refreshing = sources->getGroupAvatarPath(conversationId, url);
                    const std::optional<QString> fresh = co_await std::move(refreshing);
                    if (!current()) co_return;
                    if (fresh && !fresh->isEmpty()) setPath(fresh);
                } catch (...) {
                    Logger::warning(QStringLiteral("⚠️ Group avatar refresh failed (keeping stale cache): ") +
                                    core::currentExceptionText());
                    if (!current()) co_return;
                }
            }
        } else {
            if (!avatarPath_) {
                isLoading_ = true;
                Q_EMIT changed();
            }
            auto fetching = sources->getGroupAvatarPath(conversationId, url);
            const std::optional<QString> fetched = co_await std::move(fetching);
            if (!current()) co_return;
            setPath(fetched);
        }
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to load group avatar for ") + conversationId + QStringLiteral(": ") +
                      core::currentExceptionText());
        if (!current()) co_return;
        if (!avatarPath_) hasError_ = true;
    }
    isLoading_ = false;
    resolved_ = true;
    Q_EMIT changed();
}

void GroupAvatarState::imageFailed(const QString& error) {
    Logger::error(QStringLiteral("❌ Failed to load group avatar image: ") + error);
    hasError_ = true;
    Q_EMIT changed();
    // One recovery per configuration: a picture that keeps failing stays on the initials.
    if (isLocalFile() && !recovered_) {
        recovered_ = true;
        core::start(recoverCorruptFile(), QStringLiteral("group avatar recovery"));
    }
}

QCoro::Task<> GroupAvatarState::recoverCorruptFile() {
    QPointer<GroupAvatarState> self(this);
    const auto sources = groupAvatarSources();
    const QString conversationId = conversationId_;
    const QString url = trimmedUrl();
    try {
        sources->removeCachedAvatar(GroupAvatarLoader::groupAvatarCacheKey(conversationId));
        std::optional<QString> path;
        if (!url.isEmpty()) {
            auto fetching = sources->getGroupAvatarPath(conversationId, url);
            path = co_await std::move(fetching);
        }
        if (!self || self->conversationId_ != conversationId) co_return;
        if (path) {
            setPath(path);
            hasError_ = false;
        } else {
            hasError_ = true;
        }
        Q_EMIT changed();
    } catch (...) {
        Logger::error(QStringLiteral("❌ Group avatar recovery failed: ") + core::currentExceptionText());
        if (!self || self->conversationId_ != conversationId) co_return;
        hasError_ = true;
        Q_EMIT changed();
    }
}

}  // namespace velm::app
