#include "platform/video_transcoder.h"

namespace velm::platform {

namespace {

class NoVideoTranscoder final : public VideoTranscoder {
public:
    QCoro::Task<std::optional<VideoInfo>> videoInfo(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<VideoTranscodeOutput>> compress(QString, VideoTranscodeSettings,
                                                              std::function<void(double)>) override {
        co_return std::nullopt;
    }
};

}  // namespace

std::shared_ptr<VideoTranscoder> registeredVideoTranscoder() {
    static const std::shared_ptr<VideoTranscoder> none = std::make_shared<NoVideoTranscoder>();
    return none;
}

}  // namespace velm::platform
