#include "platform/video_frames.h"

#include "tests/support/temp_dir.h"

#include <QColor>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// Writes a 2 s MPEG-4 video of 320 x 240 at 25 frames a second: its left half red, its
// right half blue.
bool writeTwoSecondVideo(const QString& path) {
    AVFormatContext* out = nullptr;
    if (avformat_alloc_output_context2(&out, nullptr, nullptr, QFile::encodeName(path).constData()) < 0) return false;
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    AVStream* stream = avformat_new_stream(out, nullptr);
    AVCodecContext* codec = avcodec_alloc_context3(encoder);
    codec->width = 320;
    codec->height = 240;
    codec->pix_fmt = AV_PIX_FMT_YUV420P;
    codec->time_base = AVRational{1, 25};
    codec->framerate = AVRational{25, 1};
    codec->gop_size = 12;
    if (out->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    bool ok = avcodec_open2(codec, encoder, nullptr) >= 0 &&
              avcodec_parameters_from_context(stream->codecpar, codec) >= 0;
    stream->time_base = codec->time_base;
    ok = ok && avio_open(&out->pb, QFile::encodeName(path).constData(), AVIO_FLAG_WRITE) >= 0 &&
         avformat_write_header(out, nullptr) >= 0;
    AVFrame* frame = av_frame_alloc();
    frame->format = codec->pix_fmt;
    frame->width = 320;
    frame->height = 240;
    ok = ok && av_frame_get_buffer(frame, 0) >= 0;
    AVPacket* packet = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(codec, packet) == 0) {
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            av_interleaved_write_frame(out, packet);
        }
    };
    for (int i = 0; ok && i < 50; ++i) {
        av_frame_make_writable(frame);
        // Red is Y 81, U 90, V 240; blue is Y 41, U 240, V 110 (BT.601, limited range).
        for (int y = 0; y < 240; ++y) {
            for (int x = 0; x < 320; ++x) frame->data[0][y * frame->linesize[0] + x] = x < 160 ? 81 : 41;
        }
        for (int y = 0; y < 120; ++y) {
            for (int x = 0; x < 160; ++x) {
                frame->data[1][y * frame->linesize[1] + x] = x < 80 ? 90 : 240;
                frame->data[2][y * frame->linesize[2] + x] = x < 80 ? 240 : 110;
            }
        }
        frame->pts = i;
        ok = avcodec_send_frame(codec, frame) >= 0;
        drain();
    }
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

bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40;
}

}  // namespace

TEST(VideoFrames, TheThumbnailOfAGeneratedVideoShowsItsPicture) {
    velm::test::TempDir dir;
    const QString video = dir.file("clip.mp4");
    ASSERT_TRUE(writeTwoSecondVideo(video));
    EXPECT_EQ(velm::platform::video_frames::dimensions(video), QSize(320, 240));

    const QString thumbnail = dir.file("thumb.jpg");
    ASSERT_TRUE(velm::platform::video_frames::writeThumbnail(video, thumbnail, 160, 160, 85));
    QImage image;
    ASSERT_TRUE(image.load(thumbnail, "JPEG"));
    EXPECT_EQ(image.size(), QSize(160, 120)) << "fitted into the box with its aspect kept";
    for (const int y : {10, 60, 110}) {
        EXPECT_TRUE(near(image.pixelColor(30, y), QColor(255, 0, 0))) << image.pixelColor(30, y).name().toStdString();
        EXPECT_TRUE(near(image.pixelColor(130, y), QColor(0, 0, 255))) << image.pixelColor(130, y).name().toStdString();
    }
}

TEST(VideoFrames, AFileThatIsNoVideoGivesNothing) {
    velm::test::TempDir dir;
    QFile text(dir.file("notes.mp4"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a video at all, only text that claims to be one");
    text.close();
    EXPECT_FALSE(velm::platform::video_frames::writeThumbnail(dir.file("notes.mp4"), dir.file("t.jpg"), 160, 160, 85));
    EXPECT_FALSE(QFile::exists(dir.file("t.jpg")));
    EXPECT_FALSE(velm::platform::video_frames::dimensions(dir.file("notes.mp4")));
    EXPECT_FALSE(velm::platform::video_frames::dimensions(dir.file("missing.mp4")));
}
