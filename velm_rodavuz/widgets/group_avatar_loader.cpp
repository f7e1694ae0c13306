#include "velm_rodavuz/widgets/group_avatar_loader.h"

#include "core/async.h"
#include "core/completer.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/transfer/transfer_facility.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/avatar_fetch.h"
#include "velm_rodavuz/widgets/avatar_cache.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPointer>

#include <map>
#include <stdexcept>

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

// The loads under way on this thread, by cache and key: a second load of a picture that is
// already being fetched from the same URL waits for that one instead of asking again.
struct Flight {
    QString url;
    std::shared_ptr<core::Completer<std::optional<QString>>> done;
};
std::map<std::pair<const AvatarCache*, QString>, Flight>& flights() {
    thread_local std::map<std::pair<const AvatarCache*, QString>, Flight> all;
    return all;
}

// Each body streams under the cap and the time-out rather than arriving whole. A member's
// read names the object without "public/" and carries the session's credentials.
QCoro::Task<QByteArray> viaTransfer(QPointer<supabase::SupabaseClient> owner, QString path, QString scratch,
                                    bool asMember) {
    if (!owner) throw std::runtime_error("signed out");
    const supabase::SupabaseClient& client = *owner;
    QString url = client.storage().publicUrl(kBucket, path).toString();
    QList<QPair<QByteArray, QByteArray>> headers;
    if (asMember) {
        url.replace(QStringLiteral("/object/public/") + kBucket + QLatin1Char('/'), QStringLiteral("/object/") + kBucket + QLatin1Char('/'));
        headers = client.headers();
    }
    auto reading = AvatarFetch::get(chat::TransferFacility::instance(), url, headers, scratch);
    QByteArray bytes = co_await std::move(reading);
    co_return bytes;
}

}  // namespace

bool GroupAvatarLoader::isPictureWithinDecodeLimit(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The header's size, before a pixel is decoded: a small file can name a huge picture.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxPictureSide || size.height() > kMaxPictureSide) return false;
    return !reader.read().isNull();
}

void registerAvatarCacheSize(int pixels) {
    if (pixels <= 0) return;
    std::lock_guard lock(sizesMutex());
    sizes().insert(pixels);
}

std::set<int> registeredAvatarCacheSizes() {
    std::lock_guard lock(sizesMutex());
    return sizes();
}

GroupAvatarLoader::GroupAvatarLoader(AvatarCache& cache, QString publicPrefix, Fetch fetch, Fetch fetchPublic)
    : cache_(cache), publicPrefix_(std::move(publicPrefix)), fetch_(std::move(fetch)),
      fetchPublic_(fetchPublic ? std::move(fetchPublic) : fetch_) {}

std::shared_ptr<GroupAvatarLoader> GroupAvatarLoader::live() {
    if (!supabase::SupabaseClient::isInitialized()) return nullptr;
    return over(supabase::SupabaseClient::instance(), AvatarCache::shared());
}

std::shared_ptr<GroupAvatarLoader> GroupAvatarLoader::over(supabase::SupabaseClient& client, AvatarCache& cache) {
    // The bucket's public address is that of an object, less the object's name.
    const QString probe = client.storage().publicUrl(kBucket, QStringLiteral("_")).toString();
    const QString prefix = probe.left(probe.size() - 1);
    QPointer<supabase::SupabaseClient> owner(&client);
    const QString scratch = cache.folder() + QStringLiteral("/incoming");
    Fetch fetch = [owner, scratch](QString path) -> QCoro::Task<QByteArray> {
        auto reading = viaTransfer(owner, path, scratch, true);
        QByteArray bytes = co_await std::move(reading);
        co_return bytes;
    };
    Fetch fetchPublic = [owner, scratch](QString path) -> QCoro::Task<QByteArray> {
        auto reading = viaTransfer(owner, path, scratch, false);
        QByteArray bytes = co_await std::move(reading);
        co_return bytes;
    };
    return std::make_shared<GroupAvatarLoader>(cache, prefix, std::move(fetch), std::move(fetchPublic));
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
    // As the server's own check: no empty, dot ("." "..", a dot file) or backslashed segment.
    if (path.contains(QLatin1Char('\\'))) return std::nullopt;
    for (const QString& segment : path.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment.startsWith(QLatin1Char('.'))) return std::nullopt;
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
    auto fetching = fetchIntoCache(key, url, *objectPath, fetch_, QStringLiteral("Group avatar of ") + conversationId);
    std::optional<QString> stored = co_await std::move(fetching);
    co_return stored;
}

QCoro::Task<std::optional<QString>> GroupAvatarLoader::getUserAvatarPath(QString userId, QString avatarUrl) {
    std::optional<QString> none;
    const QString url = avatarUrl.trimmed();
    if (url.isEmpty() || userId.isEmpty()) co_return none;
    if (const auto cached = cache_.trySynchronousCachedPathForLogicalId(userId); cached && !cache_.needsUpdate(userId, url))
        co_return cached;
    const std::optional<QString> objectPath = avatarObjectPath(url);
    // A person's address names their own folder; one naming another's picture is not theirs.
    if (!objectPath || objectPath->section(QLatin1Char('/'), 0, 0) != userId) {
        Logger::warning(QStringLiteral("Avatar of ") + userId + QStringLiteral(" is not in their folder of the avatars bucket; not fetched"));
        co_return none;
    }
    auto fetching = fetchIntoCache(userId, url, *objectPath, fetchPublic_, QStringLiteral("Avatar of ") + userId);
    std::optional<QString> stored = co_await std::move(fetching);
    co_return stored;
}

QCoro::Task<std::optional<QString>> GroupAvatarLoader::fetchIntoCache(QString key, QString url, QString objectPath,
                                                                      Fetch fetch, QString owner) {
    const auto flightKey = std::make_pair(static_cast<const AvatarCache*>(&cache_), key);
    // A load of another URL for the key finishes first; then this one runs (or joins one).
    for (;;) {
        const auto it = flights().find(flightKey);
        if (it == flights().end()) break;
        const std::shared_ptr<core::Completer<std::optional<QString>>> running = it->second.done;
        const bool same = it->second.url == url;
        std::optional<QString> shared = co_await running->wait();
        if (same) co_return shared;
    }
    const auto done = std::make_shared<core::Completer<std::optional<QString>>>();
    flights().emplace(flightKey, Flight{url, done});
    auto loading = loadIntoCache(key, url, objectPath, std::move(fetch), owner);
    const std::optional<QString> stored = co_await std::move(loading);
    flights().erase(flightKey);
    done->complete(stored);
    co_return stored;
}

QCoro::Task<std::optional<QString>> GroupAvatarLoader::loadIntoCache(QString key, QString url, QString objectPath,
                                                                     Fetch fetch, QString owner) {
    std::optional<QString> none;
    const quint64 generation = cache_.generation();
    try {
        auto fetching = fetch(objectPath);
        const QByteArray bytes = co_await std::move(fetching);
        if (cache_.generation() != generation) {
            // The cache was emptied meanwhile (a sign-out, a switch): the picture is not kept.
            Logger::info(owner + QStringLiteral(": the cache was cleared during the download; not stored"));
            co_return none;
        }
        if (bytes.size() > kMaxPictureBytes) {
            Logger::warning(owner + QStringLiteral(" is too large"));
            co_return none;
        }
        if (!isPictureWithinDecodeLimit(bytes)) {
            Logger::warning(owner + QStringLiteral(" is not a picture of at most ") + QString::number(kMaxPictureSide) +
                            QStringLiteral(" pixels a side"));
            co_return none;
        }
        // The new file replaces the old one in one step: a failed write keeps the old picture.
        std::optional<QString> stored = cache_.store(key, url, bytes);
        co_return stored;
    } catch (...) {
        Logger::error(owner + QStringLiteral(": the download failed: ") + core::currentExceptionText());
    }
    co_return none;
}

}  // namespace velm::app
