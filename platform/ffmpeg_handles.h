#pragma once

#include "platform/ffmpeg_api.h"

#include <QFile>
#include <QString>

#include <memory>

namespace velm::platform::ffmpeg {

// Owners of FFmpeg's objects, for the units that decode media files.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { ffmpeg::api().avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { ffmpeg::api().avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { ffmpeg::api().av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { ffmpeg::api().av_packet_free(&p); }
};
using Format = std::unique_ptr<AVFormatContext, FormatCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;

// The file opened with its stream information read; none when it is no readable media file.
inline Format open(const QString& source) {
    AVFormatContext* raw = nullptr;
    if (ffmpeg::api().avformat_open_input(&raw, QFile::encodeName(source).constData(), nullptr, nullptr) < 0)
        return nullptr;
    Format format(raw);
    if (ffmpeg::api().avformat_find_stream_info(format.get(), nullptr) < 0) return nullptr;
    return format;
}

// A decoder opened for the best stream of the type; the stream index is written to `stream`.
inline Codec openBestStream(AVFormatContext* format, AVMediaType type, int& stream) {
    const AVCodec* decoder = nullptr;
    stream = ffmpeg::api().av_find_best_stream(format, type, -1, -1, &decoder, 0);
    if (stream < 0 || !decoder) return nullptr;
    Codec codec(ffmpeg::api().avcodec_alloc_context3(decoder));
    if (!codec || ffmpeg::api().avcodec_parameters_to_context(codec.get(), format->streams[stream]->codecpar) < 0 ||
        ffmpeg::api().avcodec_open2(codec.get(), decoder, nullptr) < 0)
        return nullptr;
    return codec;
}

}  // namespace velm::platform::ffmpeg
