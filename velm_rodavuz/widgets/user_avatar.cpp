#include "velm_rodavuz/widgets/user_avatar.h"

#include "core/async.h"
#include "core/provider_scope.h"
#include "velm_chat/providers/avatar_provider.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/friendship/profile_service.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/avatar_cache.h"
#include "velm_rodavuz/widgets/group_avatar_loader.h"

#include <QFileInfo>

#include <cmath>

namespace velm::app {

namespace {

thread_local std::shared_ptr<AvatarSources> currentSources;

QString orNull(const std::optional<QString>& text) { return text.value_or(QStringLiteral("null")); }

// The shared avatar cache, filled from the profiles' avatar addresses over this thread's
// backend client; once this context's friendship cache is loaded only friends are fetched.
class CachedUserAvatarSources final : public AvatarSources {
public:
    std::optional<QString> trySynchronousCachedPath(const QString& logicalId) override {
        return AvatarCache::shared().trySynchronousCachedPathForLogicalId(logicalId);
    }
    QCoro::Task<std::optional<QString>> getCachedAvatarPath(QString userId) override {
        std::optional<QString> path = trySynchronousCachedPath(userId);
        co_return path;
    }
    QCoro::Task<std::optional<QString>> getUserAvatarUrl(QString userId) override {
        std::optional<QString> none;
        if (!supabase::SupabaseClient::isInitialized()) co_return none;
        chat::ProfileService profiles;
        co_return co_await profiles.getUserAvatarUrl(userId);
    }
    QCoro::Task<std::optional<QString>> getAvatarPath(QString userId) override {
        if (std::optional<QString> cached = trySynchronousCachedPath(userId)) co_return cached;
        const std::optional<QString> url = co_await getUserAvatarUrl(userId);
        const std::shared_ptr<GroupAvatarLoader> loader = GroupAvatarLoader::live();
        std::optional<QString> none;
        if (!url || url->isEmpty() || !loader) co_return none;
        co_return co_await loader->getUserAvatarPath(userId, *url);
    }
    void deleteCachedFile(const QString& path) override {
        // Only a file of the cache's own folder, by the id its name holds.
        const QFileInfo file(path);
        const QString name = file.fileName();
        if (file.absolutePath() != QFileInfo(AvatarCache::shared().folder()).absoluteFilePath()) return;
        if (!name.startsWith(QStringLiteral("avatar_")) || !name.endsWith(QStringLiteral(".jpg"))) return;
        AvatarCache::shared().removeCachedAvatar(name.mid(7, name.size() - 11));
    }
    void registerAvatarCacheSize(int pixels) override { app::registerAvatarCacheSize(pixels); }
    bool friendshipLoaded() override { return chat::FriendshipService::isLoaded(); }
    bool isFriendCached(const QString& userId) override { return chat::FriendshipService::isFriendCached(userId); }
    std::optional<QString> signedInUserId() override { return chat::SupabaseAuthProvider::signedInUserId(); }
};

}  // namespace

std::shared_ptr<AvatarSources> avatarSources() { return currentSources; }
void setAvatarSources(std::shared_ptr<AvatarSources> sources) { currentSources = std::move(sources); }

std::shared_ptr<AvatarSources> liveUserAvatarSources() { return std::make_shared<CachedUserAvatarSources>(); }

bool isLocalAvatarPath(const QString& source) {
    return source.startsWith(QLatin1Char('/')) || source.contains(QStringLiteral(":\\"));
}

UserAvatarState::UserAvatarState(QObject* parent) : QObject(parent) {}

QString UserAvatarState::imageKey() const { return avatarPathText() + QLatin1Char('_') + refreshKey_.value_or(QString()); }

int UserAvatarState::decodeSize() const { return int(std::lround(radius_ * 6)); }

void UserAvatarState::configure(const QString& userId, const QString& username, double radius,
                                const std::optional<QString>& refreshKey) {
    const bool first = !configured_;
    const bool newUser = first || userId != userId_;
    const bool reload = newUser || refreshKey != refreshKey_;
    const bool newRadius = first || radius != radius_;
    userId_ = userId;
    username_ = username;
    radius_ = radius;
    refreshKey_ = refreshKey;
    configured_ = true;
    const auto sources = avatarSources();
    if (newRadius && sources) sources->registerAvatarCacheSize(decodeSize());
    if (newUser) {
        // The new person's cached picture shows at once; the old person's never does.
        hasError_ = false;
        avatarPath_ = sources ? sources->trySynchronousCachedPath(userId) : std::nullopt;
        Q_EMIT changed();
    }
    if (reload) core::start(loadAvatar(), QStringLiteral("user avatar load"));
}

bool UserAvatarState::mayFetch(const std::shared_ptr<AvatarSources>& sources) const {
    if (sources->signedInUserId() == userId_) return true;
    return !sources->friendshipLoaded() || sources->isFriendCached(userId_);
}

QCoro::Task<> UserAvatarState::loadAvatar() {
    QPointer<UserAvatarState> self(this);
    const auto sources = avatarSources();
    if (!sources) co_return;
    const QString userId = userId_;
    if (hasError_) {
        hasError_ = false;
        Q_EMIT changed();
    }
    Logger::info(QStringLiteral("🔍 AVATAR DEBUG: Starting load for user ") + userId + QStringLiteral(" (") + username_ +
                 QLatin1Char(')'));
    try {
        const std::optional<QString> cached = co_await sources->getCachedAvatarPath(userId);
        if (!self || self->userId_ != userId) co_return;
        Logger::info(QStringLiteral("🔍 AVATAR DEBUG: Cached path for ") + userId + QStringLiteral(": ") + orNull(cached));
        if (cached) {
            const bool exists = QFileInfo::exists(*cached);
            Logger::info(QStringLiteral("🔍 AVATAR DEBUG: Cached file exists? ") +
                         (exists ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(" for ") + userId);
            if (exists) {
                Logger::info(QStringLiteral("✅ AVATAR DEBUG: Using cached avatar for ") + userId);
                avatarPath_ = cached;
                isLoading_ = false;
                Q_EMIT changed();
                co_return;
            }
            Logger::warning(QStringLiteral("⚠️ AVATAR DEBUG: Cached path exists but file is missing for ") + userId +
                            QStringLiteral("! Removing bad cache entry."));
            sources->deleteCachedFile(*cached);
        }
        if (!mayFetch(sources)) {
            Logger::info(QStringLiteral("🚫 AVATAR DEBUG: Non-friend ") + userId + QStringLiteral(" — showing initials (no fetch)"));
            avatarPath_.reset();
            isLoading_ = false;
            Q_EMIT changed();
            co_return;
        }
        const std::optional<QString> url = co_await sources->getUserAvatarUrl(userId);
        if (!self || self->userId_ != userId) co_return;
        Logger::info(QStringLiteral("🔍 AVATAR DEBUG: Avatar URL from server for ") + userId + QStringLiteral(": ") + orNull(url));
        if (!url || url->isEmpty()) {
            Logger::info(QStringLiteral("👤 AVATAR DEBUG: No avatar URL for ") + userId + QStringLiteral(", showing fallback"));
            avatarPath_.reset();
            isLoading_ = false;
            Q_EMIT changed();
            co_return;
        }
        if (!avatarPath_) {
            isLoading_ = true;
            Q_EMIT changed();
        }
        Logger::info(QStringLiteral("📥 AVATAR DEBUG: Downloading avatar for ") + userId);
        // Only the cache's file is drawn: the loader alone checks where an address points.
        auto fetching = sources->getAvatarPath(userId);
        const std::optional<QString> shown = co_await std::move(fetching);
        if (!self || self->userId_ != userId) co_return;
        Logger::info(QStringLiteral("🔍 AVATAR DEBUG: Final avatar path for ") + userId + QStringLiteral(": ") + orNull(shown));
        avatarPath_ = shown;
        isLoading_ = false;
        Q_EMIT changed();
    } catch (...) {
        Logger::error(QStringLiteral("❌ AVATAR DEBUG: Failed to load avatar for user ") + userId + QStringLiteral(": ") +
                      core::currentExceptionText());
        if (!self || self->userId_ != userId) co_return;
        const std::optional<QString> fallback = sources->trySynchronousCachedPath(userId);
        const std::optional<QString> candidate = fallback ? fallback : avatarPath_;
        if (candidate && isLocalAvatarPath(*candidate) && QFileInfo::exists(*candidate)) {
            avatarPath_ = candidate;
            hasError_ = false;
        } else {
            hasError_ = true;
        }
        isLoading_ = false;
        Q_EMIT changed();
    }
}

void UserAvatarState::imageFailed() {
    Logger::error(QStringLiteral("❌ Failed to load avatar image: ") + userId_);
    Logger::error(QStringLiteral("❌ Avatar path was: ") + avatarPathText());
    if (avatarPath_ && isLocalAvatarPath(*avatarPath_)) {
        core::start(recoverCorruptFile(), QStringLiteral("avatar recovery"));
        return;
    }
    hasError_ = true;
    Q_EMIT changed();
}

QCoro::Task<> UserAvatarState::recoverCorruptFile() {
    QPointer<UserAvatarState> self(this);
    const auto sources = avatarSources();
    if (!sources) co_return;
    const QString userId = userId_;
    try {
        const std::optional<QString> cached = co_await sources->getCachedAvatarPath(userId);
        if (cached && QFileInfo::exists(*cached)) {
            sources->deleteCachedFile(*cached);
            Logger::info(QStringLiteral("🗑️ Deleted corrupted cached avatar for ") + userId);
        }
        if (!self || self->userId_ != userId) co_return;
        const bool fetch = mayFetch(sources);
        Logger::info(QStringLiteral("📥 Re-downloading avatar from server for ") + userId + QStringLiteral(" (mayFetch=") +
                     (fetch ? QStringLiteral("true") : QStringLiteral("false")) + QLatin1Char(')'));
        std::optional<QString> path;
        if (fetch) path = co_await sources->getAvatarPath(userId);
        if (!self || self->userId_ != userId) co_return;
        if (!path) {
            hasError_ = true;
            Logger::info(QStringLiteral("👤 No avatar available for ") + userId + QStringLiteral(", showing initials"));
        } else {
            avatarPath_ = path;
            hasError_ = false;
            Logger::info(QStringLiteral("✅ Avatar recovered successfully for ") + userId);
        }
        Q_EMIT changed();
    } catch (...) {
        Logger::error(QStringLiteral("❌ Avatar recovery failed for ") + userId + QStringLiteral(": ") +
                      core::currentExceptionText());
        if (!self) co_return;
        hasError_ = true;
        Q_EMIT changed();
    }
}

RefreshingUserAvatar::RefreshingUserAvatar(core::ProviderScope& scope, QObject* parent)
    : UserAvatarState(parent), refresh_(scope.read(chat::avatarRefreshProvider)) {
    connect(refresh_.get(), &core::NotifierBase::stateChanged, this, [this]() { apply(); });
}

void RefreshingUserAvatar::show(const QString& userId, const QString& username, double radius) {
    shownId_ = userId;
    shownName_ = username;
    shownRadius_ = radius;
    apply();
}

void RefreshingUserAvatar::apply() {
    if (shownId_.isEmpty()) return;
    const QMap<QString, QString> stamps = refresh_->state();
    const auto stamp = stamps.constFind(shownId_);
    configure(shownId_, shownName_, shownRadius_, stamp == stamps.cend() ? std::nullopt : std::optional<QString>(*stamp));
}

}  // namespace velm::app
