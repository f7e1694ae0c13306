#include "velm_rodavuz/screens/chat/bubbles/media_item_view_model.h"

#include "core/async.h"
#include "velm_chat/utils/bidi_text_handler.h"
#include "velm_chat/utils/emoji_text.h"
#include "velm_chat/utils/view_once_marker.h"
#include "velm_chat/utils/view_once_utils.h"
#include "velm_rodavuz/screens/chat/bubbles/media_bubble_files.h"
#include "velm_rodavuz/screens/chat/bubbles/media_download_failure_label.h"
#include "velm_rodavuz/screens/chat/bubbles/media_resend.h"
#include "velm_rodavuz/screens/chat/bubbles/text_body.h"
#include "velm_rodavuz/screens/chat/bubbles/upload_state.h"
#include "velm_rodavuz/screens/media/media_viewer.h"
#include "velm_rodavuz/services/persistent_image_dimensions_cache.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/logger.h"

#include <QFileInfo>
#include <algorithm>
#include <QHash>
#include <QImageReader>
#include <QSet>
#include <QUrl>

namespace velm::app {

namespace {
namespace mediaRules = media_bubble_rules;
using mediaRules::ImageContent;
using mediaRules::VideoOverlay;

// Laid-out image sizes of the process, by message id and grid placement.
QHash<QString, QSizeF>& dimensionsCache() {
    static QHash<QString, QSizeF> cache;
    return cache;
}
// Images whose size could not be read: not tried again in this process.
QSet<QString>& failedDecodes() {
    static QSet<QString> ids;
    return ids;
}
// The user's own view-once messages whose consumption was already asked for: however often
// a bubble is rebuilt before its host removes the message, it is asked once.
QSet<QString>& senderViewOnceConsumedIds() {
    static QSet<QString> ids;
    return ids;
}
// File lengths, by path; -1 when unreadable.
QHash<QString, qint64>& localFileSizes() {
    static QHash<QString, qint64> sizes;
    return sizes;
}

QString imageContentName(ImageContent c) {
    switch (c) {
    case ImageContent::upload: return QStringLiteral("upload");
    case ImageContent::failedSend: return QStringLiteral("failedSend");
    case ImageContent::downloading: return QStringLiteral("downloading");
    case ImageContent::manualDownload: return QStringLiteral("manualDownload");
    case ImageContent::failedDownload: return QStringLiteral("failedDownload");
    case ImageContent::loaded: return QStringLiteral("loaded");
    case ImageContent::spinner: return QStringLiteral("spinner");
    }
    return QStringLiteral("spinner");
}

QString videoOverlayName(VideoOverlay o) {
    switch (o) {
    case VideoOverlay::retryUpload: return QStringLiteral("retryUpload");
    case VideoOverlay::upload: return QStringLiteral("upload");
    case VideoOverlay::play: return QStringLiteral("play");
    case VideoOverlay::downloadButton: return QStringLiteral("downloadButton");
    case VideoOverlay::downloadProgress: return QStringLiteral("downloadProgress");
    case VideoOverlay::failed: return QStringLiteral("failed");
    case VideoOverlay::none: return QStringLiteral("none");
    }
    return QStringLiteral("none");
}

QString fileUrl(const QString& path) { return path.isEmpty() ? QString() : QUrl::fromLocalFile(path).toString(); }

// The size an image decodes to for the bubble: fitted into 280 x 350, never enlarged.
std::optional<QSize> decodedImageSize(const QString& path) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) return std::nullopt;
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
    if (size.width() > mediaRules::kImageBoxWidth || size.height() > mediaRules::kImageBoxHeight)
        size = size.scaled(int(mediaRules::kImageBoxWidth), int(mediaRules::kImageBoxHeight), Qt::KeepAspectRatio);
    return size;
}

using media_transfer_actions::logged;
}  // namespace

std::optional<QSizeF> MediaItemViewModel::imageLayoutSize(const QString& messageId, bool inMediaGroup,
                                                          const QString& localPath) {
    const QString key = messageId + (inMediaGroup ? QStringLiteral("_true") : QStringLiteral("_false"));
    const qreal w = inMediaGroup ? mediaRules::kGroupTile : mediaRules::kImageBoxWidth;
    const qreal h = inMediaGroup ? mediaRules::kGroupTile : mediaRules::kImageBoxHeight;
    auto& cache = dimensionsCache();
    if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;
    std::optional<QSizeF> intrinsic = PersistentImageDimensionsCache::intrinsicSizeFor(messageId);
    if (!intrinsic && !localPath.isEmpty() && !failedDecodes().contains(messageId) && QFileInfo(localPath).isFile()) {
        if (const std::optional<QSize> decoded = decodedImageSize(localPath)) {
            PersistentImageDimensionsCache::recordIntrinsic(messageId, decoded->width(), decoded->height());
            intrinsic = QSizeF(*decoded);
        } else {
            failedDecodes().insert(messageId);
        }
    }
    if (!intrinsic) return std::nullopt;
    const QSizeF fitted = mediaRules::sizeForAspectInBox(intrinsic->width() / intrinsic->height(), w, h);
    cache.insert(key, fitted);
    return fitted;
}

MediaItemViewModel::MediaItemViewModel(MediaItemInputs inputs, QObject* parent)
    : QObject(parent), in_(std::move(inputs)) {
    const chat::Message& m = in_.message;
    video_ = m.type == QLatin1String("video");
    viewOnce_ = chat::view_once_utils::isViewOnceMessage(m.content);
    path_ = media_bubble_files::resolvedPath(m.mediaPath);
    // A caption without the view-once mark is the sender's as typed, spaces and all.
    caption_ = chat::view_once_utils::stripViewOnceMarker(m.content);
    if (caption_.trimmed().isEmpty() && in_.storedCaption) {
        const QString copy = chat::view_once_utils::stripViewOnceMarker(in_.storedCaption);
        if (!copy.isEmpty()) caption_ = copy;
    }
    facts_ = mediaRules::MediaRowFacts::of(m, in_.isMe, path_);
    if (video_) {
        state_ = videoOverlayName(mediaRules::videoOverlay(facts_));
        if (in_.inMediaGroup) box_ = mediaRules::groupedVideoTileSize(mediaRules::parseVideoDimensions(m.videoDimensions));
        else box_ = QSizeF(std::min<qreal>(300, in_.windowWidth * 0.7), mediaRules::kVideoBoxHeight);
        QString thumbnail = media_bubble_files::existingLocalFile(m.videoThumbnailPath);
        if (thumbnail.isEmpty() && !in_.isMe) thumbnail = media_bubble_files::existingThumbnail(m.id);
        source_ = fileUrl(thumbnail);
    } else {
        state_ = imageContentName(mediaRules::imageContent(facts_));
        const QString local = facts_.local() ? path_ : QString();
        box_ = imageLayoutSize(m.id, in_.inMediaGroup, local).value_or(mediaRules::defaultImageSize(in_.inMediaGroup));
        source_ = local.isEmpty() || !QFileInfo(local).isFile() ? QString() : fileUrl(local);
    }
    if (viewOnce_) consumeDeliveredViewOnce();
}

void MediaItemViewModel::consumeDeliveredViewOnce() {
    const chat::Message& m = in_.message;
    if (!in_.isMe || in_.viewOnceConsumed || !in_.viewOnceConsumedBy) return;
    if (m.status != QLatin1String("delivered") && m.status != QLatin1String("read")) return;
    if (senderViewOnceConsumedIds().contains(m.id)) return;
    senderViewOnceConsumedIds().insert(m.id);
    // The host deletes the row: not while the list is still building this bubble.
    FrameScheduler::instance().afterNextFrame([consume = in_.viewOnceConsumedBy, id = m.id]() { consume(id); });
}

MediaItemViewModel::~MediaItemViewModel() = default;

void MediaItemViewModel::setThumbnail(const QString& url) {
    if (!video_ || url == source_) return;
    source_ = url;
    Q_EMIT sourceChanged();
}

int MediaItemViewModel::decodeSize() const {
    if (in_.inMediaGroup) return int(mediaRules::kGroupTile);
    return qRound(std::clamp<qreal>(std::max(box_.width(), box_.height()), 1, 560));
}

double MediaItemViewModel::progress() const {
    const bool downloading = state_ == QLatin1String("downloading") || state_ == QLatin1String("downloadProgress");
    if (downloading) return mediaRules::clampedProgress(in_.message.downloadProgress);
    return mediaRules::clampedProgress(in_.message.uploadProgress);
}

QString MediaItemViewModel::progressText() const { return QString::number(qRound(progress() * 100)) + QLatin1Char('%'); }

QString MediaItemViewModel::uploadText() const {
    return mediaRules::uploadStatusText(in_.message.uploadStatus, in_.message.status, in_.message.uploadProgress);
}

QString MediaItemViewModel::failureReason() const { return sendFailureReason(in_.message, in_.isMe); }

bool MediaItemViewModel::canCancelUpload() const { return in_.message.uploadStatus != QStringLiteral("completed"); }

QString MediaItemViewModel::failureTitle() const { return mediaDownloadFailureTitle(in_.message.downloadError); }

QString MediaItemViewModel::sizeBadge() const {
    const bool shown = video_ ? mediaRules::videoShowsSizeBadge(facts_, in_.message.mediaSize)
                              : mediaRules::imageShowsSizeBadge(mediaRules::imageContent(facts_));
    if (!shown || viewOnce_) return QString();
    if (in_.message.mediaSize) return mediaRules::formatFileSize(*in_.message.mediaSize);
    if (!facts_.local()) return QString();
    auto& sizes = localFileSizes();
    auto it = sizes.constFind(path_);
    if (it == sizes.constEnd()) {
        const QFileInfo info(path_);
        it = sizes.insert(path_, info.isFile() ? info.size() : -1);
    }
    return *it < 0 ? QString() : mediaRules::formatFileSize(*it);
}

QString MediaItemViewModel::durationText() const {
    if (!video_ || !in_.message.mediaDuration || in_.inMediaGroup || mediaRules::videoIsSending(facts_)) return QString();
    return mediaRules::formatVideoDuration(*in_.message.mediaDuration);
}

QString MediaItemViewModel::captionHtml() const {
    if (in_.searchTerm.isEmpty() || caption_.isEmpty()) return QString();
    return searchHitHtml(caption_, in_.searchTerm);
}

bool MediaItemViewModel::captionRightToLeft() const {
    return chat::BidiTextHandler::getTextDirection(caption_) == chat::TextDirection::rtl;
}

int MediaItemViewModel::captionFontSize() const {
    if (chat::emoji_text::isSingleOrFewEmojis(caption_)) return 32;
    if (chat::emoji_text::isEmojiOnlyMessage(caption_)) return 24;
    return 16;
}

QColor MediaItemViewModel::background() const {
    const bool sending = video_ ? mediaRules::videoIsSending(facts_) : mediaRules::imageIsSending(facts_);
    if (!in_.isMe || !sending) return in_.background;
    if (!video_) return QColor(0x75, 0x75, 0x75);
    return in_.dark ? QColor(0x75, 0x75, 0x75) : QColor(0xBD, 0xBD, 0xBD);
}

QString MediaItemViewModel::statusMark() const {
    if (!in_.isMe) return QString();
    const QString& s = in_.message.status;
    const bool sending = video_ ? mediaRules::videoIsSending(facts_) : mediaRules::imageIsSending(facts_);
    if (sending || s == QLatin1String("pending") || s == QLatin1String("uploading") || s == QLatin1String("sending") ||
        in_.message.id.startsWith(QLatin1String("temp_")))
        return QStringLiteral("clock");
    if (s == QLatin1String("failed")) return QStringLiteral("send");
    if (s == QLatin1String("decryption_failed")) return QStringLiteral("resend");
    if (s == QLatin1String("delivered")) return QStringLiteral("delivered");
    if (s == QLatin1String("read")) return QStringLiteral("read");
    return QString();
}

QString MediaItemViewModel::accessibleName() const {
    if (viewOnce_) return QStringLiteral("View once");
    return video_ ? QStringLiteral("Video") : QStringLiteral("Photo");
}

bool MediaItemViewModel::hint(const QString& text, qint64 ms) const {
    if (in_.snackBars) in_.snackBars->show(text, ms);
    return true;
}

void MediaItemViewModel::open() {
    const chat::Message& m = in_.message;
    if (viewOnce_) {
        if (in_.isMe) return;
        if (in_.viewOnceConsumed) hint(QStringLiteral("Already viewed"), 2000);
        else hint(QStringLiteral("For your privacy, view-once media can only be opened on your phone"), 3000);
        return;
    }
    if (video_) {
        openVideo();
        return;
    }
    if (path_.isEmpty() && m.mediaPath.value_or(QString()).isEmpty()) return;
    if (in_.openGallery) {
        in_.openGallery(m.id, m.conversationId);
        return;
    }
    MediaViewer::instance().showImage(path_, caption_, m.createdAt, in_.forwardImage);
}

void MediaItemViewModel::openVideo() {
    if (mediaRules::videoIsSending(facts_)) return;
    try {
        openLocalVideo();
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::info(QStringLiteral("❌ Video action failed: ") + error);
        if (in_.snackBars) in_.snackBars->show(QStringLiteral("Failed to open video: ") + error, 3000, SnackTone::Error);
    }
}

void MediaItemViewModel::openLocalVideo() {
    QString path;
    if (in_.isMe && facts_.local()) {
        path = path_;
        Logger::info(QStringLiteral("🎬 SENDER: Using local video path directly: ") + path);
    } else {
        path = facts_.local() ? (QFileInfo(path_).isFile() ? path_ : QString()) : media_bubble_files::cachedVideo(in_.message.id);
        Logger::info(QStringLiteral("🎬 RECEIVER: Checked cached video path: ") + path);
    }
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        hint(QStringLiteral("Video is downloading in background..."), 2000);
        return;
    }
    Logger::info(QStringLiteral("VIDVIEW_DEBUG: Opening fullscreen video player for message ") + in_.message.id,
                 QStringLiteral("velm_chat"));
    Logger::info(QStringLiteral("VIDVIEW_DEBUG: Video path: ") + path, QStringLiteral("velm_chat"));
    // The chat's gallery pages through its stored files, so it takes the video whose own row
    // holds the file; one found only in the download cache plays by itself.
    if (in_.openGallery && facts_.local()) {
        in_.openGallery(in_.message.id, in_.message.conversationId);
        return;
    }
    if (in_.openVideo) in_.openVideo(path, in_.message.id);
    else MediaViewer::instance().showVideo(path, in_.message.id);
}

MediaSendRequest MediaItemViewModel::sendRequest() const {
    const chat::Message& m = in_.message;
    MediaSendRequest r;
    r.isVideo = video_;
    r.messageId = m.id;
    r.content = viewOnce_ ? chat::view_once_marker::addVelmViewOnceToContent(caption_) : caption_;
    r.conversationId = m.conversationId;
    r.path = facts_.local() ? path_ : QString();
    r.thumbnailPath = m.videoThumbnailPath;
    r.videoDimensions = m.videoDimensions;
    r.durationMs = m.mediaDuration;
    return r;
}

void MediaItemViewModel::cancelUpload() {
    const QString id = in_.message.id;
    if (video_) Logger::info(QStringLiteral("🚫 VIDEO BUBBLE: Cancel upload tapped for ") + id);
    core::start(logged(&MediaTransferHooks::cancelUpload, id, QStringLiteral("🚫 ") + who() + QStringLiteral(": Cancelling upload for ") + id,
                       QStringLiteral("✅ ") + who() + QStringLiteral(": Upload cancelled for ") + id,
                       QStringLiteral("❌ ") + who() + QStringLiteral(": Failed to cancel upload: ")),
                QStringLiteral("bubble.cancelUpload"));
}

void MediaItemViewModel::retryUpload() {
    core::start(MediaResend::retryFromBeginning(sendRequest()), QStringLiteral("bubble.retryUpload"));
}

void MediaItemViewModel::resend() {
    const bool decryptionFailed = in_.message.status == QLatin1String("decryption_failed");
    core::start(MediaResend::resendFromChip(sendRequest(), decryptionFailed, in_.reencryptInPlace),
                QStringLiteral("bubble.resend"));
}

void MediaItemViewModel::startDownload() {
    const QString id = in_.message.id;
    core::start(logged(&MediaTransferHooks::retryDownload, id, QStringLiteral("🔄 ") + who() + QStringLiteral(": Starting download for ") + id,
                       QStringLiteral("✅ ") + who() + QStringLiteral(": Download started for ") + id,
                       QStringLiteral("❌ ") + who() + QStringLiteral(": Failed to start download: ")),
                QStringLiteral("bubble.startDownload"));
}

void MediaItemViewModel::retryDownload() {
    const QString id = in_.message.id;
    core::start(logged(&MediaTransferHooks::retryDownload, id, QStringLiteral("🔄 ") + who() + QStringLiteral(": Retrying download for ") + id,
                       QStringLiteral("✅ ") + who() + QStringLiteral(": Retry initiated for ") + id,
                       QStringLiteral("❌ ") + who() + QStringLiteral(": Failed to retry download: ")),
                QStringLiteral("bubble.retryDownload"));
}

void MediaItemViewModel::cancelDownload() {
    const QString id = in_.message.id;
    Logger::info(QStringLiteral("🚫 ") + who() + QStringLiteral(": Cancel button tapped for ") + id);
    core::start(logged(&MediaTransferHooks::cancelDownload, id, QStringLiteral("🚫 ") + who() + QStringLiteral(": Cancelling download for ") + id,
                       QStringLiteral("✅ ") + who() + QStringLiteral(": Download cancelled for ") + id,
                       QStringLiteral("❌ ") + who() + QStringLiteral(": Failed to cancel download: ")),
                QStringLiteral("bubble.cancelDownload"));
}

}  // namespace velm::app
