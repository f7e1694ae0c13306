/*
 * Makes a JPEG still from a video and reads a video's size. writeThumbnail() decodes the first
 * picture, fits its size into the limits, encodes it in memory and only then writes the
 * destination, so a failed decode leaves that file untouched. dimensions() decodes no picture and
 * relies on the stream's parameters.
 */
#include "platform/video_frames.h"

#include "platform/ffmpeg_handles.h"
#include "platform/private_files.h"

#include <QFile>

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace velm::platform::video_frames {

namespace {

using ffmpeg::Codec;
using ffmpeg::Format;
using ffmpeg::Frame;
using ffmpeg::Packet;
using ffmpeg::open;
struct ScalerFreer {
    void operator()(SwsContext* s) const { ffmpeg::api().sws_freeContext(s); }
};

// The first decoded picture of the best video stream.
Frame firstPicture(AVFormatContext* format) {
    int stream = -1;
    Codec codec = ffmpeg::openBestStream(format, AVMEDIA_TYPE_VIDEO, stream);
    if (!codec) return nullptr;
    Packet packet(ffmpeg::api().av_packet_alloc());
    Frame frame(ffmpeg::api().av_frame_alloc());
    // Bounded: a file that yields no picture in this many packets has none worth waiting for.
    for (int read = 0; read < 4096 && ffmpeg::api().av_read_frame(format, packet.get()) >= 0; ++read) {
        // Packets of other streams are skipped but still count towards the bound.
        const bool ours = packet->stream_index == stream;
        const int sent = ours ? ffmpeg::api().avcodec_send_packet(codec.get(), packet.get()) : 0;
        ffmpeg::api().av_packet_unref(packet.get());
        // A packet the decoder rejects is passed over, so a damaged start does not end the search.
        // EAGAIN means that decoded output is waiting, so the code goes on to fetch it.
        if (sent < 0 && sent != AVERROR(EAGAIN)) continue;
        // A decoder may need several packets before its first picture, so a failure here just
        // reads on.
        if (ours && ffmpeg::api().avcodec_receive_frame(codec.get(), frame.get()) == 0) return frame;
    }
    ffmpeg::api().avcodec_send_packet(codec.get(), nullptr);  // drain what the decoder still holds
    if (ffmpeg::api().avcodec_receive_frame(codec.get(), frame.get()) == 0) return frame;
    return nullptr;
}

// Keeps the aspect ratio and never enlarges. A 1000 by 750 picture in a 500 by 500 box scales by
// 0.5 to 500 by 375, and clearing the lowest bit makes that 500 by 374. Neither side falls below
// 2. The width and height must be positive, as they are divisors.
QSize fitted(int width, int height, int maxWidth, int maxHeight) {
    const double scale = std::min({1.0, double(maxWidth) / width, double(maxHeight) / height});
    // Even sizes for the 4:2:0 JPEG.
    const int w = std::max(2, int(width * scale) & ~1);
    const int h = std::max(2, int(height * scale) & ~1);
    return QSize(w, h);
}

QByteArray jpegOf(const AVFrame* picture, QSize size, int quality) {
    const AVCodec* encoder = ffmpeg::api().avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!encoder) return {};
    Codec codec(ffmpeg::api().avcodec_alloc_context3(encoder));
    codec->width = size.width();
    codec->height = size.height();
    codec->pix_fmt = AV_PIX_FMT_YUVJ420P;
    codec->time_base = AVRational{1, 25};
    // JPEG quality 100 is the finest quantiser (2), 1 the coarsest (31).
    const int q = std::clamp(2 + (100 - std::clamp(quality, 1, 100)) * 29 / 99, 2, 31);
    // Asks for a fixed quantiser instead of a bit rate. Quality 80 gives q = 2 + 20 * 29 / 99 = 7
    // in whole numbers.
    codec->flags |= AV_CODEC_FLAG_QSCALE;
    codec->global_quality = FF_QP2LAMBDA * q;
    // Equal bounds leave the encoder no room to choose another quantiser.
    codec->qmin = codec->qmax = q;
    if (ffmpeg::api().avcodec_open2(codec.get(), encoder, nullptr) < 0) return {};

    Frame scaled(ffmpeg::api().av_frame_alloc());
    // The full-range variant of 4:2:0, which JPEG uses; it must match the encoder's format set
    // above.
    scaled->format = AV_PIX_FMT_YUVJ420P;
    scaled->width = size.width();
    scaled->height = size.height();
    if (ffmpeg::api().av_frame_get_buffer(scaled.get(), 0) < 0) return {};
    // Converts the decoder's pixel format and scales in a single pass.
    std::unique_ptr<SwsContext, ScalerFreer> scaler(
        ffmpeg::api().sws_getContext(picture->width, picture->height, AVPixelFormat(picture->format), size.width(),
                                     size.height(), AV_PIX_FMT_YUVJ420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scaler) return {};
    ffmpeg::api().sws_scale(scaler.get(), picture->data, picture->linesize, 0, picture->height, scaled->data,
                            scaled->linesize);
    scaled->pts = 0;
    // With the fixed-quantiser flag the encoder takes the quality from the frame, so it is
    // repeated here.
    scaled->quality = codec->global_quality;

    Packet packet(ffmpeg::api().av_packet_alloc());
    if (ffmpeg::api().avcodec_send_frame(codec.get(), scaled.get()) < 0) return {};
    // Ends the input at once, so the encoder gives out the single picture without waiting for
    // more.
    ffmpeg::api().avcodec_send_frame(codec.get(), nullptr);
    if (ffmpeg::api().avcodec_receive_packet(codec.get(), packet.get()) < 0) return {};
    // Copies the bytes, because the packet is freed on return.
    return QByteArray(reinterpret_cast<const char*>(packet->data), packet->size);
}

}  // namespace

bool writeThumbnail(const QString& source, const QString& destination, int width, int height, int quality) {
    if (width <= 0 || height <= 0) return false;
    // Sets FFmpeg's log level for the whole process, not just for this call.
    ffmpeg::api().av_log_set_level(AV_LOG_ERROR);
    Format format = open(source);
    if (!format) return false;
    Frame picture = firstPicture(format.get());
    // fitted() divides by these sides, so they are checked first.
    if (!picture || picture->width <= 0 || picture->height <= 0) return false;
    const QByteArray jpeg = jpegOf(picture.get(), fitted(picture->width, picture->height, width, height), quality);
    if (jpeg.isEmpty()) return false;
    // A still of a received or sent video is its account's alone.
    return writePrivateFile(destination, jpeg);
}

std::optional<QSize> dimensions(const QString& source) {
    ffmpeg::api().av_log_set_level(AV_LOG_ERROR);
    Format format = open(source);
    if (!format) return std::nullopt;
    // The two -1 values leave the choice of stream to FFmpeg, with no wanted index or related
    // stream.
    const int stream = ffmpeg::api().av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) return std::nullopt;
    // The size as the stream declares it; rotation stored beside it is not applied.
    const AVCodecParameters* p = format->streams[stream]->codecpar;
    if (p->width <= 0 || p->height <= 0) return std::nullopt;
    return QSize(p->width, p->height);
}

}  // namespace velm::platform::video_frames
