#pragma once

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// JPEG stills of local video files through the native video facility. One decode runs at a
// time in a thread context, in the order asked; a decode that takes longer than 15 s is
// abandoned (not stopped) so that its caller goes on without a thumbnail. Never throws.
class VideoThumbnailHelper {
public:
    static constexpr qint64 kDecodeTimeoutMs = 15000;

    // The full path of the thumbnail written to folder/name (size: the box it fits in), or
    // none. name must be a plain file name.
    static QCoro::Task<std::optional<QString>> generateThumbnail(int size, QString folder, QString name, int quality,
                                                                 QString videoPath);

    // (source, destination, width, height, quality) → whether it wrote the file; runs on a
    // worker thread. Tests put a scripted facility in place; null restores the native one.
    using Native = std::function<bool(QString, QString, int, int, int)>;
    static void setNativeForTests(Native native);

private:
    static QCoro::Task<> acquire();
    static void release();
};

// The thumbnail of a received video, shared with its bubble: "thumb_" + message id + ".jpg"
// in the support folder's "video_thumbnails", 320 px at quality 85, reused when present.
namespace MediaUploadService {
QCoro::Task<std::optional<QString>> generateThumbnailForReceivedVideo(QString videoPath, QString messageId);
}

}  // namespace velm::chat
