/*
 * Encodes pictures one by one into an MP4 file through FFmpeg. open() prepares everything in a
 * local State and stores it only when each step has succeeded, so a set state_ means write() can
 * run. write() converts a picture, hands it to the encoder and moves finished packets to the file.
 * finish() must end the recording: destroying the writer closes the file without the trailer.
 */
#include "platform/video_file_writer.h"

#include "platform/ffmpeg_handles.h"
#include "platform/private_files.h"

#include <QFile>
#include <QImage>

extern "C" {
#include <libswscale/swscale.h>
}

namespace velm::platform {

// Frees what it holds when destroyed, so the early returns in open() need no clean-up of their
// own.
struct VideoFileWriter::State {
    AVFormatContext* out = nullptr;
    // Belongs to out and is freed with it.
    AVStream* stream = nullptr;
    ffmpeg::Codec codec;
    ffmpeg::Frame frame;
    ffmpeg::Packet packet;
    SwsContext* scale = nullptr;
    QSize size;
    // The next picture's timestamp, counted in frames, and so also the number of pictures handed
    // to the encoder.
    qint64 next = 0;
    bool headerWritten = false;

    ~State() {
        ffmpeg::api().sws_freeContext(scale);
        if (out) {
            // Freeing the context does not close the file, so that comes first.
            if (out->pb) ffmpeg::api().avio_closep(&out->pb);
            ffmpeg::api().avformat_free_context(out);
        }
    }

    bool drain() {
        int got = 0;
        // One picture may yield no packet or several, so the encoder is read until it has no more.
        while ((got = ffmpeg::api().avcodec_receive_packet(codec.get(), packet.get())) == 0) {
            // The muxer may choose another time base when the header is written. With 1/12800,
            // frame 3 at 25 fps becomes 3 * 12800 / 25 = 1536.
            ffmpeg::api().av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (ffmpeg::api().av_interleaved_write_frame(out, packet.get()) < 0) return false;
        }
        // EAGAIN means the encoder wants another picture, EOF that it is fully flushed; both are
        // normal ends.
        return got == AVERROR(EAGAIN) || got == AVERROR_EOF;
    }
};

VideoFileWriter::VideoFileWriter() = default;
VideoFileWriter::~VideoFileWriter() = default;

bool VideoFileWriter::open(const QString& path, QSize size, int fps) {
    // Opening again drops a file still in progress without finishing it.
    state_.reset();
    // The 4:2:0 format stores one colour sample for 2 by 2 pixels, hence the even sides.
    if (size.width() <= 0 || size.height() <= 0 || size.width() % 2 || size.height() % 2 || fps <= 0) return false;
    auto s = std::make_unique<State>();
    const QByteArray name = QFile::encodeName(path);
    if (ffmpeg::api().avformat_alloc_output_context2(&s->out, nullptr, "mp4", name.constData()) < 0) return false;
    const AVCodec* encoder = ffmpeg::api().avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!encoder) return false;
    s->stream = ffmpeg::api().avformat_new_stream(s->out, nullptr);
    s->codec.reset(ffmpeg::api().avcodec_alloc_context3(encoder));
    if (!s->stream || !s->codec) return false;
    AVCodecContext* c = s->codec.get();
    c->width = size.width();
    c->height = size.height();
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, fps};
    c->framerate = AVRational{fps, 1};
    // At most a second of pictures between key frames, which keeps seeking quick.
    c->gop_size = fps;
    c->bit_rate = 2'000'000;
    // MP4 keeps the codec's parameters in the file header, and the encoder must know that before
    // it is opened.
    if (s->out->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (ffmpeg::api().avcodec_open2(c, encoder, nullptr) < 0 ||
        ffmpeg::api().avcodec_parameters_from_context(s->stream->codecpar, c) < 0)
        return false;
    // Only a proposal; avformat_write_header() may replace it, which is why drain() rescales.
    s->stream->time_base = c->time_base;
    // Made 0600 first: the writer keeps the mode of the file it truncates.
    if (!ensurePrivateFile(path) || ffmpeg::api().avio_open(&s->out->pb, name.constData(), AVIO_FLAG_WRITE) < 0)
        return false;
    if (ffmpeg::api().avformat_write_header(s->out, nullptr) < 0) return false;
    s->headerWritten = true;
    s->frame.reset(ffmpeg::api().av_frame_alloc());
    s->packet.reset(ffmpeg::api().av_packet_alloc());
    if (!s->frame || !s->packet) return false;
    s->frame->format = c->pix_fmt;
    s->frame->width = c->width;
    s->frame->height = c->height;
    if (ffmpeg::api().av_frame_get_buffer(s->frame.get(), 0) < 0) return false;
    // Both sizes are equal: this converts pixels only, as write() has already scaled the picture.
    s->scale = ffmpeg::api().sws_getContext(c->width, c->height, AV_PIX_FMT_BGRA, c->width, c->height,
                                            AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!s->scale) return false;
    s->size = size;
    state_ = std::move(s);
    return true;
}

bool VideoFileWriter::write(const QImage& picture) {
    if (!state_ || picture.isNull()) return false;
    State& s = *state_;
    // ARGB32 lies in memory as B, G, R, A on the little-endian machines this runs on.
    QImage bgra =
        picture.size() == s.size ? picture : picture.scaled(s.size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (bgra.format() != QImage::Format_ARGB32 && bgra.format() != QImage::Format_RGB32)
        bgra = bgra.convertToFormat(QImage::Format_RGB32);
    // The encoder may still refer to the last picture's buffer; this gives the frame a fresh one
    // instead of overwriting it.
    if (ffmpeg::api().av_frame_make_writable(s.frame.get()) < 0) return false;
    const uint8_t* source[1] = {bgra.constBits()};
    const int stride[1] = {int(bgra.bytesPerLine())};
    ffmpeg::api().sws_scale(s.scale, source, stride, 0, s.size.height(), s.frame->data, s.frame->linesize);
    // Timestamps count in 1/fps seconds: at 25 fps, frame 50 is shown at 2 s.
    s.frame->pts = s.next++;
    if (ffmpeg::api().avcodec_send_frame(s.codec.get(), s.frame.get()) < 0) return false;
    return s.drain();
}

bool VideoFileWriter::finish() {
    if (!state_) return false;
    // Taken out of the writer first, so it is closed whatever happens; the file closes when s goes
    // out of scope.
    std::unique_ptr<State> s = std::move(state_);
    // A null frame tells the encoder that no more follow, and drain() then collects what it held
    // back.
    bool ok = ffmpeg::api().avcodec_send_frame(s->codec.get(), nullptr) >= 0 && s->drain();
    // The trailer is written even after a failed flush, which is why ok comes last in the
    // condition.
    ok = s->headerWritten && ffmpeg::api().av_write_trailer(s->out) >= 0 && ok;
    // A file without a single picture counts as a failure.
    return ok && s->next > 0;
}

}  // namespace velm::platform
