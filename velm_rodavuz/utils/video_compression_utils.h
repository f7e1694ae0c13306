#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::platform {
class VideoTranscoder;
struct VideoTranscodeSettings;
}  // namespace velm::platform

namespace velm::app {

// Whether a video must be transcoded before it goes out at a quality ("high", "medium",
// anything else is low), and the transcode itself, kept only when it came out smaller.
namespace video_compression_utils {

struct VideoSendPlan {
    bool transcodeNeeded = true;
    // "already-within-policy", "transcode" or "no-info".
    QString reason;
    bool operator==(const VideoSendPlan&) const = default;
};

// The transcoder's settings of a quality: preset, bit rates, frame rate, sample rate, mono.
platform::VideoTranscodeSettings tierFor(const QString& quality);
// The longest edge a quality lets through untranscoded: its preset's (1280, 854 or 426 px).
int edgeLimitFor(const QString& quality);
// The bit rate a quality lets through, video and audio together (bit/s).
double budgetFor(const QString& quality);

// Looks at the file only. A video the transcoder cannot measure is planned for a transcode.
QCoro::Task<VideoSendPlan> planVideoSend(std::shared_ptr<platform::VideoTranscoder> transcoder, QString path,
                                         QString quality);

// The path of a smaller transcoded copy, or none: then the video itself is sent. Progress
// comes as a fraction from 0 to 1. Never throws.
QCoro::Task<std::optional<QString>> compressVideoWithQuality(std::shared_ptr<platform::VideoTranscoder> transcoder,
                                                             QString path, QString quality,
                                                             std::function<void(double fraction)> onProgress);

}  // namespace video_compression_utils

}  // namespace velm::app
