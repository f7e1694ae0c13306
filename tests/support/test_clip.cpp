/*
 * Encodes 50 drawn frames with libavcodec's MPEG-4 encoder and muxes the packets into a container
 * file with libavformat. The flag ok carries the first failure forward: later steps are skipped,
 * the cleanup at the end still runs, and the caller gets false.
 */
#include "tests/support/test_clip.h"

#include <QFile>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace velm::test {

bool writeClip(const QString& path) {
    AVFormatContext* out = nullptr;
    // With no format given, libavformat picks the container from the file name's extension.
    if (avformat_alloc_output_context2(&out, nullptr, nullptr, QFile::encodeName(path).constData()) < 0) return false;
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    AVStream* stream = avformat_new_stream(out, nullptr);
    AVCodecContext* codec = avcodec_alloc_context3(encoder);
    codec->width = 320;
    codec->height = 240;
    codec->pix_fmt = AV_PIX_FMT_YUV420P;
    codec->time_base = AVRational{1, 25};
    codec->framerate = AVRational{25, 1};
    codec->gop_size = 5;
    codec->bit_rate = 800000;
    // Some containers keep the codec headers once, in the file header; the encoder must know this
    // before it is opened.
    if (out->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    bool ok = avcodec_open2(codec, encoder, nullptr) >= 0 && avcodec_parameters_from_context(stream->codecpar, codec) >= 0;
    stream->time_base = codec->time_base;
    ok = ok && avio_open(&out->pb, QFile::encodeName(path).constData(), AVIO_FLAG_WRITE) >= 0 &&
         avformat_write_header(out, nullptr) >= 0;
    AVFrame* frame = av_frame_alloc();
    frame->format = codec->pix_fmt;
    frame->width = 320;
    frame->height = 240;
    ok = ok && av_frame_get_buffer(frame, 0) >= 0;
    AVPacket* packet = av_packet_alloc();
    // Writing the header may change the stream's time base, so packet times are converted from the
    // codec's.
    auto drain = [&] {
        while (avcodec_receive_packet(codec, packet) == 0) {
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            av_interleaved_write_frame(out, packet);
        }
    };
    // BT.601 limited range: red Y 81 U 90 V 240, blue Y 41 U 240 V 110, green Y 145 U 54 V 34.
    for (int i = 0; ok && i < 50; ++i) {
        // The encoder may still hold the previous frame's buffer; this gives a copy to draw on
        // when it does.
        av_frame_make_writable(frame);
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x)
                frame->data[0][y * frame->linesize[0] + x] = y >= 180 ? 145 : (x < 160 ? 81 : 41);
        // In 4:2:0 the colour planes are half as wide and high: luma row 180 is row 90 here,
        // column 160 is column 80.
        for (int y = 0; y < 120; ++y) {
            for (int x = 0; x < 160; ++x) {
                const bool green = y >= 90;
                frame->data[1][y * frame->linesize[1] + x] = green ? 54 : (x < 80 ? 90 : 240);
                frame->data[2][y * frame->linesize[2] + x] = green ? 34 : (x < 80 ? 240 : 110);
            }
        }
        frame->pts = i;
        ok = avcodec_send_frame(codec, frame) >= 0;
        drain();
    }
    // A null frame flushes the packets the encoder still holds back; they must be written before
    // the trailer.
    avcodec_send_frame(codec, nullptr);
    drain();
    ok = ok && av_write_trailer(out) >= 0;
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    avio_closep(&out->pb);
    avformat_free_context(out);
    return ok;
}

}  // namespace velm::test
