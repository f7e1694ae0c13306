/*
 * Decides what an image or video bubble draws from a snapshot of its row: the box size, the
 * transfer state, the size badge and the labels. MediaRowFacts::of gathers the fields, the two "is
 * sending" tests read them, and imageContent and videoOverlay build on those tests. Their checks
 * run from the strongest state to the weakest, so the order of the lines is part of the rule. The
 * functions keep no state; the one side effect is a log line for unreadable video dimensions.
 */
#include "velm_rodavuz/screens/chat/bubbles/media_bubble_rules.h"

#include "velm_rodavuz/utils/logger.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>

#include <cmath>

namespace velm::app::media_bubble_rules {

namespace {
// An absent value matches no name, so callers need no null check and an unset status falls through
// to their later lines.
bool is(const std::optional<QString>& value, const char* name) { return value && *value == QLatin1String(name); }
bool failedOrCancelled(const std::optional<QString>& value) { return is(value, "failed") || is(value, "cancelled"); }
bool sendingStatus(const QString& status) {
    return status == QLatin1String("pending") || status == QLatin1String("uploading") || status == QLatin1String("sending");
}
}  // namespace

QSizeF sizeForAspectInBox(qreal aspect, qreal boxWidth, qreal boxHeight) {
    // Leaving early here also keeps the divisions below away from zero.
    if (!std::isfinite(aspect) || aspect <= 0 || boxWidth <= 0 || boxHeight <= 0) return QSizeF(boxWidth, boxHeight);
    // A picture wider than the box is limited by its width, any other by its height. In 280 x 350,
    // aspect 16:9 gives 280 x 157.5 and aspect 0.5 gives 175 x 350.
    if (aspect > boxWidth / boxHeight) return QSizeF(boxWidth, boxWidth / aspect);
    return QSizeF(aspect * boxHeight, boxHeight);
}

QSizeF defaultImageSize(bool inMediaGroup) {
    return inMediaGroup ? sizeForAspectInBox(16.0 / 9.0, kGroupTile, kGroupTile)
                        : sizeForAspectInBox(16.0 / 9.0, kImageBoxWidth, kImageBoxHeight);
}

// MB is the largest unit, so 2 GiB reads "2048.0 MB".
QString formatFileSize(qint64 bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1048576) return QString::number(double(bytes) / 1024, 'f', 1) + QStringLiteral(" KB");
    return QString::number(double(bytes) / 1048576, 'f', 1) + QStringLiteral(" MB");
}

QString formatVideoDuration(qint64 ms) {
    // Negative times count as 0 and part seconds are cut off: 5999 ms gives "00:05". 3725000 ms is
    // 3725 s, which splits into 1, 2 and 5 for "01:02:05".
    const qint64 total = std::max<qint64>(0, ms) / 1000;
    auto two = [](qint64 v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); };
    const qint64 h = total / 3600, m = total / 60 % 60, s = total % 60;
    if (h == 0) return two(m) + QLatin1Char(':') + two(s);
    return two(h) + QLatin1Char(':') + two(m) + QLatin1Char(':') + two(s);
}

std::optional<QHash<QString, int>> parseVideoDimensions(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
    QString fault;
    QHash<QString, int> out;
    if (error.error != QJsonParseError::NoError) fault = error.errorString();
    else if (!doc.isObject()) fault = QStringLiteral("not an object");
    else {
        const QJsonObject object = doc.object();
        // The first bad value ends the loop and discards the whole map, so callers never get half
        // of the dimensions. An empty object is accepted and gives an empty map.
        for (auto it = object.begin(); it != object.end() && fault.isEmpty(); ++it) {
            const double v = it.value().toDouble(std::nan(""));
            // 1920.0 passes and 1920.5 does not. The range test must come before the cast, since
            // converting a double that does not fit an int is undefined.
            if (!it.value().isDouble() || std::floor(v) != v || std::abs(v) > 2147483647.0)
                fault = QStringLiteral("'") + it.key() + QStringLiteral("' is not a whole number");
            else out.insert(it.key(), int(v));
        }
    }
    if (fault.isEmpty()) return out;
    Logger::info(QStringLiteral("Failed to parse video dimensions: ") + fault);
    return std::nullopt;
}

QSizeF groupedVideoTileSize(const std::optional<QHash<QString, int>>& dimensions) {
    qreal aspect = 16.0 / 9.0;
    if (dimensions) {
        // A missing key takes its 16:9 part, while a zero or negative value drops both and keeps
        // 16:9. 1080 x 1920 gives aspect 0.5625 and a tile of 57.375 x 102.
        const int w = dimensions->value(QStringLiteral("width"), 16);
        const int h = dimensions->value(QStringLiteral("height"), 9);
        if (w > 0 && h > 0) aspect = qreal(w) / h;
    }
    return sizeForAspectInBox(aspect, kGroupTile, kGroupTile);
}

MediaRowFacts MediaRowFacts::of(const chat::Message& m, bool isMe, const QString& resolvedPath) {
    // The values are matched to the struct's fields by position; swapping the two transfer
    // statuses would still compile.
    return MediaRowFacts{m.id, isMe, m.status, m.uploadStatus, m.downloadStatus, resolvedPath};
}

bool imageIsSending(const MediaRowFacts& row) {
    // For an own row the upload status outranks the message status: a failed upload is not sending
    // even if the status says "sending". "completed" decides nothing and leaves it to the lines
    // below.
    if (row.isMe && row.uploadStatus) {
        if (failedOrCancelled(row.uploadStatus)) return false;
        if (is(row.uploadStatus, "pending") || is(row.uploadStatus, "uploading")) return true;
    }
    if (sendingStatus(row.status)) return true;
    return row.messageId.startsWith(QLatin1String("temp_"));
}

// Unlike the image test, an upload status of "pending" or "uploading" is not enough here; the
// message status or a "temp_" id has to say so.
bool videoIsSending(const MediaRowFacts& row) {
    if (failedOrCancelled(row.uploadStatus)) return false;
    if (sendingStatus(row.status)) return true;
    return row.messageId.startsWith(QLatin1String("temp_"));
}

ImageContent imageContent(const MediaRowFacts& row) {
    if (imageIsSending(row)) return ImageContent::upload;
    // An own failed upload gets here because imageIsSending answers false for it, even with a
    // "temp_" id.
    if (row.isMe && (failedOrCancelled(row.uploadStatus) || row.status == QLatin1String("failed")))
        return ImageContent::failedSend;
    if (!row.isMe && row.downloadStatus) {
        if (is(row.downloadStatus, "downloading")) return ImageContent::downloading;
        if (is(row.downloadStatus, "pending")) return ImageContent::manualDownload;
        if (failedOrCancelled(row.downloadStatus)) return ImageContent::failedDownload;
        // "completed" without a local file falls through to the spinner.
        if (is(row.downloadStatus, "completed") && row.local()) return ImageContent::loaded;
    }
    if (!row.isMe && !row.downloadStatus && row.remote()) return ImageContent::manualDownload;
    if (row.local()) return ImageContent::loaded;
    return ImageContent::spinner;
}

// An own video that is neither failed nor sending gets the play button whatever its path. A
// received one does so on "completed" without a look at the path, where imageContent asks for a
// local file. An unknown download status draws no overlay.
VideoOverlay videoOverlay(const MediaRowFacts& row) {
    if (row.isMe && failedOrCancelled(row.uploadStatus)) return VideoOverlay::retryUpload;
    if (videoIsSending(row)) return VideoOverlay::upload;
    if (row.isMe) return VideoOverlay::play;
    if (!row.downloadStatus) return row.remote() ? VideoOverlay::downloadButton : VideoOverlay::play;
    if (is(row.downloadStatus, "downloading")) return VideoOverlay::downloadProgress;
    if (is(row.downloadStatus, "pending")) return VideoOverlay::downloadButton;
    if (failedOrCancelled(row.downloadStatus)) return VideoOverlay::failed;
    if (is(row.downloadStatus, "completed")) return VideoOverlay::play;
    return VideoOverlay::none;
}

bool showsMobileDataHint(const MediaRowFacts& row) { return !row.isMe && is(row.downloadStatus, "pending"); }

// The upload status is asked before the message status. progress is a fraction, so 0.456 shows as
// 46.
QString uploadStatusText(const std::optional<QString>& uploadStatus, const QString& status, double progress) {
    const QString p = QString::number(qRound(progress * 100));
    if (is(uploadStatus, "uploading")) return QStringLiteral("Uploading ") + p + QStringLiteral("%...");
    if (is(uploadStatus, "pending")) return QStringLiteral("Preparing...");
    if (is(uploadStatus, "completed")) return QStringLiteral("Uploaded");
    if (status == QLatin1String("sending")) return QStringLiteral("Sending ") + p + QStringLiteral("%...");
    return QStringLiteral("Sending...");
}

bool imageShowsSizeBadge(ImageContent content) {
    return content == ImageContent::downloading || content == ImageContent::manualDownload ||
           content == ImageContent::failedDownload || content == ImageContent::failedSend;
}

// The size must be obtainable, from a local file or the stored value. Own videos show it only
// after a failure, received ones until the download is completed.
bool videoShowsSizeBadge(const MediaRowFacts& row, std::optional<qint64> mediaSize) {
    const bool known = row.local() || mediaSize.has_value();
    if (!known) return false;
    if (row.isMe) return failedOrCancelled(row.uploadStatus) || row.status == QLatin1String("failed");
    if (!row.downloadStatus) return row.remote();
    return is(row.downloadStatus, "downloading") || is(row.downloadStatus, "pending") ||
           failedOrCancelled(row.downloadStatus);
}

// Three decimals limit the rebuilds: 0.1231 and 0.1234 both give "0.123". Absent values stay as
// empty fields, which keeps the positions fixed and tells no download progress from "0.000".
QString transferSignature(const chat::Message& m) {
    return QStringList{m.uploadStatus.value_or(QString()),
                       QString::number(m.uploadProgress, 'f', 3),
                       m.downloadStatus.value_or(QString()),
                       m.downloadProgress ? QString::number(*m.downloadProgress, 'f', 3) : QString(),
                       m.downloadError.value_or(QString()),
                       m.mediaSize ? QString::number(*m.mediaSize) : QString(),
                       m.mediaDuration ? QString::number(*m.mediaDuration) : QString(),
                       m.videoDimensions.value_or(QString())}
        .join(QLatin1Char('|'));
}

double clampedProgress(std::optional<double> progress) {
    // The finite test matters because NaN passes "< 0" and std::min would then return 1.0, a full
    // ring. Infinity gives 0 as well, while 1.2 is cut to 1.
    if (!progress || !std::isfinite(*progress) || *progress < 0) return 0;
    return std::min(1.0, *progress);
}

}  // namespace velm::app::media_bubble_rules
