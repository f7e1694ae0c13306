#include "velm_rodavuz/widgets/group_avatar_loader.h"

#include "core/async.h"
#include "supabase/supabase_client.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/avatar_cache.h"

#include <QImage>

#include <mutex>

namespace velm::app {

namespace {

const QString kBucket = QStringLiteral("avatars");

std::mutex& sizesMutex() {
    static std::mutex m;
    return m;
}
std::set<int>& sizes() {
    static std::set<int> all;
    return all;
}

}  // namespace

void registerAvatarCacheSize(int pixels) {
    if (pixels <= 0) return;
    std::lock_guard lock(sizesMutex());
    sizes().insert(pixels);
}

std::set<int> registeredAvatarCacheSizes() {
    std::lock_guard lock(sizesMutex());
    return sizes();
}

GroupAvatarLoader::GroupAvatarLoader(AvatarCache& cache, QString publicPrefix, Fetch fetch)
    : cache_(cache), publicPrefix_(std::move(publicPrefix)), fetch_(std::move(fetch)) {}

std::shared_ptr<GroupAvatarLoader> GroupAvatarLoader::live() {
    if (!supabase::SupabaseClient::isInitialized()) return nullptr;
    const auto& client = supabase::SupabaseClient::instance();
    // The bucket's public address is that of an object, less the object's name.
    const QString probe = client.storage().publicUrl(kBucket, QStringLiteral("_")).toString();
    const QString prefix = probe.left(probe.size() - 1);
    Fetch fetch = [](QString path) -> QCoro::Task<QByteArray> {
        auto reading = supabase::SupabaseClient::instance().storage().download(kBucket, path);
        QByteArray bytes = co_await std::move(reading);
        co_return bytes;
    };
    return std::make_shared<GroupAvatarLoader>(AvatarCache::shared(), prefix, std::move(fetch));
}

QString GroupAvatarLoader::groupAvatarCacheKey(const QString& conversationId) {
    return QStringLiteral("grp_") + conversationId;
}

std::optional<QString> GroupAvatarLoader::avatarObjectPath(const QString& url) const {
    if (publicPrefix_.isEmpty() || !url.startsWith(publicPrefix_)) return std::nullopt;
    QString rest = url.mid(publicPrefix_.size());
    // A cache-busting query is no part of the object's name.
    rest = rest.section(QLatin1Char('?'), 0, 0).section(QLatin1Char('#'), 0, 0);
    const QString path = QUrl::fromPercentEncoding(rest.toUtf8());
    if (path.isEmpty()) return std::nullopt;
    for (const QString& segment : path.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) return std::nullopt;
    }
    return path;
}

std::optional<QString> GroupAvatarLoader::getCachedGroupAvatarPath(const QString& conversationId) const {
    return cache_.trySynchronousCachedPathForLogicalId(groupAvatarCacheKey(conversationId));
}

QCoro::Task<std::optional<QString>> GroupAvatarLoader::getGroupAvatarPath(QString conversationId, QString avatarUrl) {
    std::optional<QString> none;
    const QString url = avatarUrl.trimmed();
    if (url.isEmpty()) co_return none;
    const QString key = groupAvatarCacheKey(conversationId);
    if (const auto cached = cache_.trySynchronousCachedPathForLogicalId(key); cached && !cache_.needsUpdate(key, url))
        co_return cached;
    const std::optional<QString> objectPath = avatarObjectPath(url);
    if (!objectPath) {
        Logger::warning(QStringLiteral("Group avatar of ") + conversationId +
                        QStringLiteral(" is not in the avatars bucket; not fetched"));
        co_return none;
    }
    try {
        auto fetching = fetch_(*objectPath);
        const QByteArray bytes = co_await std::move(fetching);
        if (bytes.size() > kMaxPictureBytes) {
            Logger::warning(QStringLiteral("Group avatar of ") + conversationId + QStringLiteral(" is too large"));
            co_return none;
        }
        if (QImage::fromData(bytes).isNull()) {
            Logger::warning(QStringLiteral("Group avatar of ") + conversationId + QStringLiteral(" is not a picture"));
            co_return none;
        }
        cache_.removeCachedAvatar(key);
        std::optional<QString> stored = cache_.store(key, url, bytes);
        co_return stored;
    } catch (...) {
        Logger::error(QStringLiteral("Group avatar download failed for ") + conversationId + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
    co_return none;
}

}  // namespace velm::app
