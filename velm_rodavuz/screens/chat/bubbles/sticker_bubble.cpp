/*
 * Decides while a sticker row is being built whether it shows the picture, a progress ring or a
 * download or retry control, and where the picture comes from. Local stickers take the address
 * handed in; web stickers are looked up in one shared cache and, when absent there, fetched by a
 * coroutine that sets the source and emits changed(). Only the source can change after
 * construction, as content and progress are read from the message once. The three controls start
 * coroutines that log a failure and go no further.
 */
#include "velm_rodavuz/screens/chat/bubbles/sticker_bubble.h"

#include "core/async.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/services/transfer/background_download_manager.h"
#include "velm_rodavuz/services/link_preview/outside_picture_cache.h"
#include "velm_rodavuz/utils/logger.h"

#include <QUrl>

#include <algorithm>

namespace velm::app {

OutsidePictureCache& stickerPictureCache() {
    // Built at the first call and shared by the sticker rows from then on.
    static OutsidePictureCache cache(OutsidePictureLimits{QStringLiteral("sticker_pictures"), 200, 2 * 1024 * 1024, 18000,
                                                          QStringLiteral("StickerPictureCache")});
    return cache;
}

StickerBubbleModel::StickerBubbleModel(const chat::Message& message, bool isMe, QString localSource, QObject* parent)
    : QObject(parent), messageId_(message.id), content_(QStringLiteral("image")) {
    const QString path = message.mediaPath.value_or(QString()).trimmed();
    const bool web = path.startsWith(QLatin1String("http://")) || path.startsWith(QLatin1String("https://"));
    // For a web address localSource is ignored and the source stays empty until a cached or
    // fetched copy is known.
    if (!web) source_ = path.isEmpty() ? QString() : localSource;
    // A status not named below, or none, leaves "image" in place.
    if (!isMe) {
        const QString status = message.downloadStatus.value_or(QString());
        if (status == u"downloading") {
            content_ = QStringLiteral("progress");
            // The stored value is held to the property's range: 1.3 becomes 1, and an absent value
            // 0.
            progress_ = std::clamp(message.downloadProgress.value_or(0.0), 0.0, 1.0);
        } else if (status == u"pending") {
            content_ = QStringLiteral("download");
        } else if (status == u"failed" || status == u"cancelled") {
            content_ = QStringLiteral("retry");
        }
    }
    // A row showing progress or a control starts no fetch, even when its path is a web address.
    if (!web || content_ != u"image") return;
    // A copy already on disk is set inside the constructor, before anyone can be connected, so no
    // signal is needed.
    if (std::optional<QString> copy = stickerPictureCache().pathIfExistsSync(path)) {
        source_ = QUrl::fromLocalFile(*copy).toString();
        return;
    }
    // The guarded pointer lets the fetch outlive the row.
    core::start(fetch(QPointer<StickerBubbleModel>(this), path), QStringLiteral("sticker picture"));
}

QCoro::Task<> StickerBubbleModel::fetch(QPointer<StickerBubbleModel> self, QString address) {
    auto fetching = stickerPictureCache().getOrDownload(address);
    const std::optional<QString> path = co_await std::move(fetching);
    // The row may have been destroyed during the await, so this test has to come before any use of
    // self. Without a path the source stays empty.
    if (!self || !path) co_return;
    self->source_ = QUrl::fromLocalFile(*path).toString();
    Q_EMIT self->changed();
}

// The coroutines are static and get a copy of the id, so they do not depend on the model staying
// alive.
void StickerBubbleModel::startDownload() { core::start(startStickerDownload(messageId_), QStringLiteral("sticker.download")); }
void StickerBubbleModel::retryDownload() { core::start(retryStickerDownload(messageId_), QStringLiteral("sticker.retry")); }
void StickerBubbleModel::cancelDownload() { core::start(cancelStickerDownload(messageId_), QStringLiteral("sticker.cancel")); }

QCoro::Task<> StickerBubbleModel::startStickerDownload(QString messageId) {
    Logger::info(QStringLiteral("🔄 STICKER BUBBLE: Starting download for ") + messageId);
    try {
        // A first download goes through the same manager call as a retry; the log texts tell them
        // apart.
        co_await chat::BackgroundDownloadManager::instance().retryDownload(messageId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ STICKER BUBBLE: Failed to start download: ") + core::currentExceptionText());
    }
}

QCoro::Task<> StickerBubbleModel::retryStickerDownload(QString messageId) {
    Logger::info(QStringLiteral("🔄 STICKER BUBBLE: Retrying download for ") + messageId);
    try {
        co_await chat::BackgroundDownloadManager::instance().retryDownload(messageId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ STICKER BUBBLE: Failed to retry download: ") + core::currentExceptionText());
    }
}

QCoro::Task<> StickerBubbleModel::cancelStickerDownload(QString messageId) {
    Logger::info(QStringLiteral("🚫 STICKER BUBBLE: Cancelling download for ") + messageId);
    try {
        co_await chat::BackgroundDownloadManager::instance().cancelDownload(messageId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ STICKER BUBBLE: Failed to cancel download: ") + core::currentExceptionText());
    }
}

}  // namespace velm::app
