#pragma once

#include <QJsonObject>
#include <QSet>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// A video's picture size; equal (and hashed) by width and height alone.
struct VideoDimensions {
    int width = 0;
    int height = 0;
    double aspectRatio = 0;

    QJsonObject toJson() const;
    QString toString() const;
    bool operator==(const VideoDimensions& other) const { return width == other.width && height == other.height; }
};
size_t qHash(const VideoDimensions& value, size_t seed = 0);

// The folder, picture size and thumbnails of videos sent from this device ("video_messages"
// in the support folder). One instance per thread context.
class VideoMessageService {
public:
    static constexpr int kThumbnailSize = 512;
    static constexpr int kThumbnailQuality = 88;
    static constexpr qint64 kLookupPollMs = 100;

    static VideoMessageService& instance();

    QCoro::Task<> initialize();
    // None without a local file; 1920 x 1080 when the file's size cannot be read.
    QCoro::Task<std::optional<VideoDimensions>> getVideoDimensions(QString messageId, QString videoPath);
    // "thumbnail_<id>.jpg" in the video folder, rendered again each time; none before
    // initialize or without a file to decode.
    QCoro::Task<std::optional<QString>> getVideoThumbnailPath(QString messageId, std::optional<QString> thumbnailSource,
                                                              QString videoPath);
    // The path when a local file is there (lookups of one id run one at a time).
    QCoro::Task<std::optional<QString>> getLocalVideoMessagePath(QString mediaPath, QString messageId);

    const std::optional<QString>& folder() const { return folder_; }

private:
    QSet<QString> resolving_;
    std::optional<QString> folder_;
};

// The folder of images sent from this device ("image_messages" in the support folder).
namespace ImageMessageService {
QCoro::Task<> initialize();
}

}  // namespace velm::chat
