/*
 * Turns a chosen image file into a square JPEG of fixed size, uploads it for a user or a group,
 * and resolves ids to local picture files through the avatar cache. User pictures go through a
 * ProfileService, and the cache is touched only after the server step has succeeded, so a failed
 * upload or removal leaves the cached picture alone. Group pictures go straight to storage, and
 * caching them is a separate call. Downloads run through a GroupAvatarLoader built over the same
 * client and cache. The coroutines take their arguments by value, because a reference could dangle
 * once they suspend.
 */
#include "velm_rodavuz/services/avatar_service.h"

#include "core/async.h"
#include "core/clock.h"
#include "supabase/http_transport.h"
#include "supabase/supabase_client.h"
#include "velm_chat/providers/call_providers.h"
#include "velm_chat/services/call/call_service.h"
#include "velm_chat/services/friendship/profile_service.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/avatar_cache.h"
#include "velm_rodavuz/widgets/group_avatar_loader.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velm::app {

namespace {

const QString kBucket = QStringLiteral("avatars");

QString sizeText(const QImage& image) { return QString::number(image.width()) + QLatin1Char('x') + QString::number(image.height()); }

// The file's bytes; none when it cannot be read.
std::optional<QByteArray> readFile(const QString& path) {
    // An empty file gives an empty array, not none; the image decoding in the callers then rejects
    // it.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

}  // namespace

// Both objects are borrowed, so a client or cache passed in must outlive the service. A missing
// cache is settled here once, a missing client on each use.
AvatarService::AvatarService(supabase::SupabaseClient* client, AvatarCache* cache)
    : client_(client), cache_(cache ? *cache : AvatarCache::shared()) {}

supabase::SupabaseClient& AvatarService::client() const {
    return client_ ? *client_ : supabase::SupabaseClient::instance();
}

// Asks the loader for the key, so files stored here and files it fetches share one key format.
QString AvatarService::groupAvatarCacheKey(const QString& conversationId) {
    return GroupAvatarLoader::groupAvatarCacheKey(conversationId);
}

std::optional<QByteArray> AvatarService::compressImage(const QByteArray& bytes) {
    try {
        QImage image = QImage::fromData(bytes);
        // Undecodable bytes are an expected case: fromData gives a null image instead of throwing.
        if (image.isNull()) {
            Logger::error(QStringLiteral("Failed to decode image"));
            return std::nullopt;
        }
        Logger::info(QStringLiteral("Original image size: ") + sizeText(image));
        // The shorter edge sets the square and the surplus is cut evenly from both ends. For 1000
        // x 600, side is 600 and the copy starts at x = 200, y = 0, keeping columns 200 to 799. An
        // odd surplus rounds down, so 1001 x 600 loses 200 columns on the left and 201 on the
        // right.
        const int side = std::min(image.width(), image.height());
        image = image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side);
        Logger::info(QStringLiteral("Cropped to square: ") + sizeText(image));
        // The picture is square by now, so ignoring the aspect ratio cannot distort it. Pictures
        // smaller than kSide are enlarged.
        image = image.scaled(kSide, kSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        Logger::info(QStringLiteral("Resized to: ") + sizeText(image));
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        // JPEG has no alpha channel, so the picture is made opaque first. A refused save is thrown
        // so that the catch below logs it and the answer is none.
        if (!image.convertToFormat(QImage::Format_RGB32).save(&buffer, "JPEG", kQuality))
            throw std::runtime_error("the JPEG encoder refused the picture");
        return jpeg;
    } catch (...) {
        Logger::error(QStringLiteral("Image compression failed: ") + core::currentExceptionText());
    }
    return std::nullopt;
}

// The next call invitation reads the own picture again.
void AvatarService::forgetCallProfile() {
    if (chat::CallService* engine = chat::CallServiceHolder::instance().engine()) engine->invalidateMyProfileCache();
}

QCoro::Task<std::optional<QString>> AvatarService::uploadAndSetAvatar(QString imageFile, QString userId) {
    std::optional<QString> none;
    const std::optional<QByteArray> source = readFile(imageFile);
    // An unreadable file and an undecodable one both end as an empty jpeg, so one check covers
    // them before anything is sent.
    const std::optional<QByteArray> jpeg = source ? compressImage(*source) : std::nullopt;
    if (!jpeg) {
        Logger::error(QStringLiteral("Failed to compress image"));
        co_return none;
    }
    // The profile service uploads to the user's folder and records the public URL.
    chat::ProfileService profiles(&client());
    const std::optional<QString> url = co_await profiles.uploadAndSetAvatar(*jpeg, userId);
    if (!url) {
        Logger::error(QStringLiteral("Failed to update profile with avatar URL"));
        co_return none;
    }
    forgetCallProfile();
    // The new picture shows without a download.
    cache_.removeCachedAvatar(userId);
    // A failed store is only a warning, because the profile already names the new picture and the
    // caller still needs its URL. The old entry was removed first, so the previous picture is not
    // left under this id.
    if (!cache_.store(userId, *url, *jpeg)) Logger::warning(QStringLiteral("Avatar upload failed: the picture was not cached"));
    co_return url;
}

QCoro::Task<bool> AvatarService::removeAvatar(QString userId) {
    chat::ProfileService profiles(&client());
    // Deletes the current object (a failure there only logged), then clears the profile.
    const bool cleared = co_await profiles.removeAvatar(userId);
    // On failure the profile may still name the picture, so the cached file has to stay.
    if (!cleared) co_return false;
    forgetCallProfile();
    cache_.removeCachedAvatar(userId);
    co_return true;
}

QCoro::Task<std::optional<QString>> AvatarService::uploadGroupAvatar(QString imageFile, QString conversationId) {
    std::optional<QString> none;
    const std::optional<QByteArray> source = readFile(imageFile);
    const std::optional<QByteArray> jpeg = source ? compressImage(*source) : std::nullopt;
    if (!jpeg) co_return none;
    try {
        // The millisecond stamp gives each upload its own object name, so a new picture also gets
        // a new URL, which is what the cache compares. Conversation c1 at clock 5000 gives
        // groups/c1/avatar_5000.jpg.
        const QString path = QStringLiteral("groups/") + conversationId + QStringLiteral("/avatar_") +
                             QString::number(core::clock().nowMs()) + QStringLiteral(".jpg");
        supabase::UploadOptions options;
        // Two uploads to one conversation within the same millisecond share a path; with upsert
        // the second replaces the first instead of being refused.
        options.upsert = true;
        options.contentType = QStringLiteral("image/jpeg");
        const supabase::StorageClient storage = client().storage();
        auto uploading = storage.upload(kBucket, path, *jpeg, options);
        co_await std::move(uploading);
        // Built only after the upload has finished, so a failed upload never hands out a URL.
        const QString url = storage.publicUrl(kBucket, path).toString();
        Logger::info(QStringLiteral("Group avatar public URL: ") + url);
        co_return url;
    } catch (...) {
        Logger::error(QStringLiteral("Group avatar upload failed: ") + core::currentExceptionText());
    }
    co_return none;
}

QCoro::Task<> AvatarService::cacheGroupAvatarFromLocalFile(QString avatarUrl, QString conversationId, QString imageFile) {
    const QString url = avatarUrl.trimmed();
    if (url.isEmpty()) co_return;
    const std::optional<QByteArray> bytes = readFile(imageFile);
    // Only a picture is kept, as for a fetched one.
    if (!bytes || QImage::fromData(*bytes).isNull()) {
        Logger::warning(QStringLiteral("Group avatar of ") + conversationId + QStringLiteral(": the chosen file is not a picture"));
        co_return;
    }
    const QString key = groupAvatarCacheKey(conversationId);
    // The earlier entry goes only once the new bytes have proved to be a picture, so a bad file
    // costs the group nothing.
    cache_.removeCachedAvatar(key);
    cache_.store(key, url, *bytes);
}

QCoro::Task<std::optional<QString>> AvatarService::getUserAvatarUrl(QString userId) {
    chat::ProfileService profiles(&client());
    std::optional<QString> url = co_await profiles.getUserAvatarUrl(userId);
    co_return url;
}

std::optional<QString> AvatarService::getCachedAvatarPath(const QString& userId) const {
    return cache_.trySynchronousCachedPathForLogicalId(userId);
}

std::optional<QString> AvatarService::getCachedGroupAvatarPath(const QString& conversationId) const {
    return cache_.trySynchronousCachedPathForLogicalId(groupAvatarCacheKey(conversationId));
}

QCoro::Task<std::optional<QString>> AvatarService::getAvatarPath(QString userId) {
    if (std::optional<QString> cached = getCachedAvatarPath(userId)) {
        Logger::info(QStringLiteral("Using cached avatar for user: ") + userId);
        co_return cached;
    }
    Logger::info(QStringLiteral("Downloading avatar for user: ") + userId);
    std::optional<QString> none;
    // The client may be destroyed while the profile read is suspended. The QPointer then turns
    // null, and the check before the loader is built ends the call.
    QPointer<supabase::SupabaseClient> owner(&client());
    const std::optional<QString> url = co_await getUserAvatarUrl(userId);
    if (!url || url->trimmed().isEmpty()) {
        Logger::info(QStringLiteral("No avatar URL for user: ") + userId);
        co_return none;
    }
    if (!owner) co_return none;
    // Held in the coroutine's frame, so the loader lives until its download has finished.
    const auto loader = GroupAvatarLoader::over(*owner, cache_);
    auto loading = loader->getUserAvatarPath(userId, *url);
    std::optional<QString> path = co_await std::move(loading);
    co_return path;
}

QCoro::Task<std::optional<QString>> AvatarService::getGroupAvatarPath(QString conversationId, QString avatarUrl) {
    const auto loader = GroupAvatarLoader::over(client(), cache_);
    auto loading = loader->getGroupAvatarPath(conversationId, avatarUrl);
    std::optional<QString> path = co_await std::move(loading);
    co_return path;
}

// One query reads all the URLs, then the downloads run one after another. The single catch spans
// both, so an exception from any step ends the rest of the batch.
QCoro::Task<> AvatarService::syncAvatarsForUsers(QStringList userIds) {
    if (userIds.isEmpty()) co_return;
    QPointer<supabase::SupabaseClient> owner(&client());
    try {
        auto query = client().from(QStringLiteral("profiles"));
        query.select(QStringLiteral("id,avatar_url")).in(QStringLiteral("id"), userIds);
        query.timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
        auto reading = query.execute();
        const QJsonValue rows = co_await std::move(reading);
        if (!owner) co_return;
        std::vector<std::pair<QString, QString>> pictures;
        for (const QJsonValue& value : rows.toArray()) {
            const QJsonObject row = value.toObject();
            const QString id = row.value(QLatin1String("id")).toString();
            const QString url = row.value(QLatin1String("avatar_url")).toString();
            // A null avatar_url reads as an empty string and is left out, so a removed picture is
            // not dropped from the cache here; AvatarSyncService::refreshUserAvatar does that.
            if (!id.isEmpty() && !url.isEmpty()) pictures.emplace_back(id, url);
        }
        if (!pictures.empty()) {
            Logger::info(QStringLiteral("Batch caching ") + QString::number(pictures.size()) + QStringLiteral(" avatars..."));
            const auto loader = GroupAvatarLoader::over(*owner, cache_);
            for (const auto& [id, url] : pictures) {
                // A current picture skips the pause as well as the download: ten users with three
                // outdated pictures cost three downloads and three pauses of 100 ms.
                if (!cache_.needsUpdate(id, url)) continue;
                auto loading = loader->getUserAvatarPath(id, url);
                co_await std::move(loading);
                // Downloads are spaced, so a long list does not burst the server.
                co_await core::sleep(100);
            }
            Logger::info(QStringLiteral("Batch avatar caching completed"));
        }
        // Counts the users who have a picture, not the downloads made.
        Logger::info(QStringLiteral("Avatar sync completed for ") + QString::number(pictures.size()) +
                     QStringLiteral(" users with avatars"));
    } catch (...) {
        Logger::error(QStringLiteral("Failed to sync avatars: ") + core::currentExceptionText());
    }
}

}  // namespace velm::app
