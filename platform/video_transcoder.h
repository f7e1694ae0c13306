#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::platform {

// The outside video transcoder that shrinks a video before it is sent. This desktop has
// none: the registered one answers nothing to either call and the video goes out as it is.
struct VideoTranscodeSettings {
    // The transcoder's preset quality levels, in the order of its list.
    enum class Preset { highest, second, third, fourth, lowest };
    Preset preset = Preset::lowest;
    int videoBitrate = 0;   // bit/s
    int audioBitrate = 0;   // bit/s
    int frameRate = 0;
    int audioSampleRate = 0;  // Hz
    bool monoAudio = false;
    // Asked of every transcode: H.264 with hardware acceleration, the audio and metadata
    // kept, the index at the front for streaming, a variable bit rate in one pass, the input
    // kept and nothing put into the photo gallery.
    bool h264 = true;
    bool hardwareAcceleration = true;
    bool keepAudio = true;
    bool includeMetadata = true;
    bool copyMetadata = true;
    bool fastStart = true;
    bool variableBitrate = true;
    bool twoPass = false;
    bool keepInput = true;
    bool saveToGallery = false;

    bool operator==(const VideoTranscodeSettings&) const = default;
};

// What the transcoder reads of a video.
struct VideoInfo {
    qint64 fileSize = 0;  // bytes
    qint64 durationMs = 0;
    int width = 0;
    int height = 0;
};

struct VideoTranscodeOutput {
    QString path;
    // The transcoder's description of the output's resolution ("1280x720").
    QString resolution;
};

class VideoTranscoder {
public:
    virtual ~VideoTranscoder() = default;
    // The transcoded file, or none when it made none. Progress comes as a percentage.
    // The video's size, duration and picture size, or none when it cannot read them.
    virtual QCoro::Task<std::optional<VideoInfo>> videoInfo(QString path) = 0;
    virtual QCoro::Task<std::optional<VideoTranscodeOutput>> compress(QString input, VideoTranscodeSettings settings,
                                                                      std::function<void(double percent)> onProgress) = 0;
};

// The transcoder this machine registers: one that answers nothing.
std::shared_ptr<VideoTranscoder> registeredVideoTranscoder();

}  // namespace velm::platform
