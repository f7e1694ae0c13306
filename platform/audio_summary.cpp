#include "platform/audio_summary.h"

#include "platform/ffmpeg_handles.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velm::platform {

namespace {
// Samples per measured piece: fine enough that even a short note's slices are exact.
constexpr int kPiece = 64;

double sampleAt(const uint8_t* data, AVSampleFormat format, int i) {
    switch (format) {
    case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(data)[i];
    case AV_SAMPLE_FMT_DBL: return reinterpret_cast<const double*>(data)[i];
    case AV_SAMPLE_FMT_S16: return reinterpret_cast<const int16_t*>(data)[i] / 32768.0;
    case AV_SAMPLE_FMT_S32: return reinterpret_cast<const int32_t*>(data)[i] / 2147483648.0;
    case AV_SAMPLE_FMT_U8: return (data[i] - 128) / 128.0;
    default: return 0;
    }
}

// Appends the largest absolute sample (0..1) of each kPiece samples of the frame.
void appendPeaks(const AVFrame* f, int codecChannels, std::vector<double>& pieces) {
    const int channels = std::max({1, f->ch_layout.nb_channels, codecChannels});
    const bool planar = ffmpeg::api().av_sample_fmt_is_planar(AVSampleFormat(f->format));
    const AVSampleFormat packed = ffmpeg::api().av_get_packed_sample_fmt(AVSampleFormat(f->format));
    for (int start = 0; start < f->nb_samples; start += kPiece) {
        double peak = 0;
        for (int s = start; s < std::min(f->nb_samples, start + kPiece); ++s) {
            for (int c = 0; c < channels; ++c) {
                const double v = planar ? sampleAt(f->extended_data[c], packed, s)
                                        : sampleAt(f->extended_data[0], packed, s * channels + c);
                if (std::isfinite(v)) peak = std::max(peak, std::abs(v));
            }
        }
        pieces.push_back(std::min(peak, 1.0));
    }
}
}  // namespace

std::optional<AudioSummary> summarizeAudio(const QString& path, int bars) {
    if (bars <= 0) return std::nullopt;
    ffmpeg::Format format = ffmpeg::open(path);
    if (!format) return std::nullopt;
    int stream = -1;
    ffmpeg::Codec codec = ffmpeg::openBestStream(format.get(), AVMEDIA_TYPE_AUDIO, stream);
    if (!codec || codec->sample_rate <= 0) return std::nullopt;
    ffmpeg::Packet packet(ffmpeg::api().av_packet_alloc());
    ffmpeg::Frame frame(ffmpeg::api().av_frame_alloc());
    std::vector<double> pieces;
    qint64 total = 0;
    auto drain = [&]() {
        while (ffmpeg::api().avcodec_receive_frame(codec.get(), frame.get()) == 0) {
            appendPeaks(frame.get(), codec->ch_layout.nb_channels, pieces);
            total += frame->nb_samples;
        }
    };
    // Bounded: a voice note longer than this many packets is summarised by its beginning.
    for (int read = 0; read < 200000 && ffmpeg::api().av_read_frame(format.get(), packet.get()) >= 0; ++read) {
        if (packet->stream_index == stream && ffmpeg::api().avcodec_send_packet(codec.get(), packet.get()) >= 0)
            drain();
        ffmpeg::api().av_packet_unref(packet.get());
    }
    ffmpeg::api().avcodec_send_packet(codec.get(), nullptr);
    drain();
    if (total <= 0) return std::nullopt;
    AudioSummary summary;
    summary.durationMs = total * 1000 / codec->sample_rate;
    std::vector<double> slices(size_t(bars), 0.0);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const size_t slice = std::min<size_t>(size_t(bars) - 1, i * size_t(bars) / pieces.size());
        slices[slice] = std::max(slices[slice], pieces[i]);
    }
    for (double v : slices) summary.peaks << std::round(v * 1000) / 1000;
    return summary;
}

}  // namespace velm::platform
