#pragma once

#include "velm_chat/database/tables/messages_table.h"

#include <QHash>
#include <QSizeF>
#include <QString>

#include <optional>

namespace velm::app {

// The rules the image and the video bubble share: box sizes, the overlay a row's transfer
// state shows, and the labels of sizes and durations.
namespace media_bubble_rules {

constexpr qreal kImageBoxWidth = 280;
constexpr qreal kImageBoxHeight = 350;
constexpr qreal kGroupTile = 102;
constexpr qreal kVideoBoxHeight = 200;

// The largest box of this aspect inside the given box; an aspect that is not a finite
// number above 0 (or an empty box) gives the box itself.
QSizeF sizeForAspectInBox(qreal aspect, qreal boxWidth, qreal boxHeight);
// 16:9 fitted into the box: the size of an image whose size is not known yet.
QSizeF defaultImageSize(bool inMediaGroup);

// "1023 B", "1.5 KB", "1.0 MB".
QString formatFileSize(qint64 bytes);
// "00:05", "01:02:05".
QString formatVideoDuration(qint64 ms);

// The row's video dimensions: a JSON object whose every value is a whole number; none (and
// an information line) for anything else.
std::optional<QHash<QString, int>> parseVideoDimensions(const std::optional<QString>& text);
// A grid tile of a video: its aspect (16:9 without usable dimensions) inside 102 x 102.
QSizeF groupedVideoTileSize(const std::optional<QHash<QString, int>>& dimensions);

enum class ImageContent { upload, failedSend, downloading, manualDownload, failedDownload, loaded, spinner };
enum class VideoOverlay { retryUpload, upload, play, downloadButton, downloadProgress, failed, none };

// What the rules read of a row.
struct MediaRowFacts {
    QString messageId;
    bool isMe = false;
    QString status;
    std::optional<QString> uploadStatus;
    std::optional<QString> downloadStatus;
    // The resolved media path: a local file path, or the remote URL ("http…"), or empty.
    QString path;

    static MediaRowFacts of(const chat::Message& m, bool isMe, const QString& resolvedPath);
    bool remote() const { return path.startsWith(QLatin1String("http")); }
    bool local() const { return !path.isEmpty() && !remote(); }
};

bool imageIsSending(const MediaRowFacts& row);
bool videoIsSending(const MediaRowFacts& row);
ImageContent imageContent(const MediaRowFacts& row);
VideoOverlay videoOverlay(const MediaRowFacts& row);
// The download button or panel of a download that has not started says it waits for Wi-Fi.
bool showsMobileDataHint(const MediaRowFacts& row);
// "Uploading 46%...", "Preparing...", "Uploaded", "Sending 46%...", "Sending...".
QString uploadStatusText(const std::optional<QString>& uploadStatus, const QString& status, double progress);
// Whether the image's size badge is drawn with its state.
bool imageShowsSizeBadge(ImageContent content);
bool videoShowsSizeBadge(const MediaRowFacts& row, std::optional<qint64> mediaSize);
// Everything of a row's transfer state a media bubble draws: a change of it rebuilds the
// bubble.
QString transferSignature(const chat::Message& m);
// A download progress as the ring and the label show it: 0..1, absent or negative 0.
double clampedProgress(std::optional<double> progress);

}  // namespace media_bubble_rules
}  // namespace velm::app
