#include "velm_rodavuz/utils/video_compression_utils.h"

#include "core/async.h"
#include "platform/video_transcoder.h"
#include "velm_rodavuz/utils/logger.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace velm::app::video_compression_utils {

using Preset = platform::VideoTranscodeSettings::Preset;

platform::VideoTranscodeSettings tierFor(const QString& quality) {
    platform::VideoTranscodeSettings s;
    // Each quality transcodes with the preset one below its own word.
    if (quality == u"high") {
        s.preset = Preset::second;
        s.videoBitrate = 2000000;
        s.audioBitrate = 128000;
        s.frameRate = 30;
        s.audioSampleRate = 44100;
    } else if (quality == u"medium") {
        s.preset = Preset::third;
        s.videoBitrate = 800000;
        s.audioBitrate = 64000;
        s.frameRate = 30;
        s.audioSampleRate = 44100;
    } else {
        s.preset = Preset::lowest;
        s.videoBitrate = 300000;
        s.audioBitrate = 64000;
        s.frameRate = 24;
        s.audioSampleRate = 22050;
        s.monoAudio = true;
    }
    return s;
}

int edgeLimitFor(const QString& quality) {
    switch (tierFor(quality).preset) {
    case Preset::highest: return 1920;
    case Preset::second: return 1280;
    case Preset::third: return 854;
    case Preset::fourth: return 640;
    case Preset::lowest: break;
    }
    return 426;
}

double budgetFor(const QString& quality) {
    const platform::VideoTranscodeSettings tier = tierFor(quality);
    return double(tier.videoBitrate) + double(tier.audioBitrate);
}

QCoro::Task<VideoSendPlan> planVideoSend(std::shared_ptr<platform::VideoTranscoder> transcoder, QString path,
                                         QString quality) {
    std::optional<platform::VideoInfo> info;
    try {
        if (transcoder) {
            auto reading = transcoder->videoInfo(path);
            info = co_await std::move(reading);
        }
    } catch (...) {
        Logger::info(QStringLiteral("VideoSendPolicy: getVideoInfo failed for ") + path + QStringLiteral(": ") +
                     core::currentExceptionText());
        info.reset();
    }
    if (info && info->width > 0 && info->height > 0 && info->durationMs > 0) {
        const double measured = double(info->fileSize) * 8.0 / (double(info->durationMs) / 1000.0);
        const bool withinEdge = std::max(info->width, info->height) <= edgeLimitFor(quality);
        // A rate that is no number counts as over the budget.
        const bool withinRate = !std::isnan(measured) && measured <= budgetFor(quality);
        if (withinEdge && withinRate) co_return VideoSendPlan{false, QStringLiteral("already-within-policy")};
        co_return VideoSendPlan{true, QStringLiteral("transcode")};
    }
    co_return VideoSendPlan{true, QStringLiteral("no-info")};
}

QCoro::Task<std::optional<QString>> compressVideoWithQuality(std::shared_ptr<platform::VideoTranscoder> transcoder,
                                                             QString path, QString quality,
                                                             std::function<void(double fraction)> onProgress) {
    std::optional<QString> none;
    try {
        auto planning = planVideoSend(transcoder, path, quality);
        const VideoSendPlan plan = co_await std::move(planning);
        if (!plan.transcodeNeeded) {
            Logger::info(QStringLiteral("VideoSendPolicy: no export for ") + path + QStringLiteral(" (") + plan.reason +
                         QStringLiteral(")"));
            co_return none;
        }
        if (!transcoder) co_return none;
        // The transcoder counts in percent.
        auto progress = [onProgress](double percent) {
            if (onProgress) onProgress(std::clamp(percent / 100.0, 0.0, 1.0));
        };
        auto transcoding = transcoder->compress(path, tierFor(quality), progress);
        const std::optional<platform::VideoTranscodeOutput> output = co_await std::move(transcoding);
        if (!output) co_return none;
        const QFileInfo written(output->path);
        if (!written.isFile()) co_return none;
        if (written.absoluteFilePath() == QFileInfo(path).absoluteFilePath()) co_return none;
        if (written.size() < QFileInfo(path).size()) co_return output->path;
        QFile::remove(output->path);
    } catch (...) {
        Logger::error(QStringLiteral("Video compression failed: ") + core::currentExceptionText());
    }
    co_return none;
}

}  // namespace velm::app::video_compression_utils
