// What a picture, a captured photo and a video pass before they are sent: the picture's
// two JPEG tiers, the camera photo made upright, and the video's plan and transcode,
// through a scripted transcoder.
#include "velm_rodavuz/utils/camera_captured_image_normalize.h"
#include "velm_rodavuz/utils/image_send_compressor.h"
#include "velm_rodavuz/utils/video_compression_utils.h"

#include "platform/capture_devices.h"
#include "platform/video_transcoder.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/preferences_scope.h"
#include "tests/velm_chat/database/signed_in_scope.h"
#include "velm_chat/services/transfer/media_path_resolver.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace send_compression_test {

// A gradient: every JPEG of it is smaller than its uncompressed bitmap.
QImage gradient(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) line[x] = qRgb(x * 255 / w, y * 255 / h, 128);
    }
    return image;
}

int jpegQualityEstimate(const QString& path) {
    // Qt writes libjpeg's standard tables scaled by the quality: the first luminance entry
    // (16 at quality 50) tells the quality back.
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    const QByteArray bytes = f.readAll();
    const int dqt = bytes.indexOf(QByteArray("\xFF\xDB", 2));
    if (dqt < 0) return -1;
    const int first = quint8(bytes[dqt + 5]);
    // scale = 200 - 2q for q >= 50; entry = (16 * scale + 50) / 100.
    for (int q = 50; q <= 100; ++q)
        if ((16 * (200 - 2 * q) + 50) / 100 == first) return q;
    return -1;
}

struct Compression : ::testing::Test {
    test::TempDir dirs;
    test::PreferencesScope prefs;
    // The copies go to the signed-in account's temporary folder.
    test::SignedInScope signedIn;
    test::LogCapture logs;
    void SetUp() override { test::runTask(chat::MediaPathResolver::initialize()); }
    // A bitmap, whatever the name says: the codec goes by the content.
    QString picture(const QString& name, int w, int h) {
        const QString path = dirs.file(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        EXPECT_TRUE(gradient(w, h).save(path, "BMP"));
        return path;
    }
    QString compress(const QString& path, bool hd) { return test::runTask(image_send_compressor::compress(path, hd)); }
};

TEST_F(Compression, EachTierShrinksOnlyWhatIsOverItsEdgeAndWritesItsQuality) {
    struct Case {
        int w, h;
        bool hd;
        QSize out;
        int quality;
        const char* prefix;
    };
    const Case cases[] = {
        {1200, 800, false, {1200, 800}, 80, "send_std_"},
        {4000, 3000, false, {1600, 1200}, 80, "send_std_"},
        // Portrait: the height is the longer edge that the tier holds.
        {3000, 4000, true, {2250, 3000}, 90, "send_hd_"},
        {2400, 3000, true, {2400, 3000}, 90, "send_hd_"},
        {5000, 5000, true, {3000, 3000}, 90, "send_hd_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString("%1x%2 hd=%3").arg(c.w).arg(c.h).arg(c.hd).toStdString());
        const QString source = picture("photo.PNG", c.w, c.h);
        const QString sent = compress(source, c.hd);
        ASSERT_NE(sent, source);
        EXPECT_EQ(QFileInfo(sent).absolutePath(), QDir(chat::MediaPathResolver::cachePath()).absolutePath());
        EXPECT_TRUE(QFileInfo(sent).fileName().startsWith(c.prefix));
        EXPECT_TRUE(sent.endsWith("_photo.jpg"));
        EXPECT_EQ(QImageReader(sent).format(), "jpeg");
        EXPECT_EQ(QImage(sent).size(), c.out);
        EXPECT_EQ(jpegQualityEstimate(sent), c.quality);
        const QString word = c.hd ? "HD " : "Standard ";
        const QString tail = c.hd ? "MB (maxEdge=3000 q=90)" : "MB (maxEdge=1600 q=80)";
        EXPECT_TRUE(logs.texts().last().startsWith("ImageSendCompressor: " + word)) << logs.texts().last().toStdString();
        EXPECT_TRUE(logs.texts().last().endsWith(tail)) << logs.texts().last().toStdString();
        QFile::remove(sent);
    }
}

TEST_F(Compression, TheBaseNameSaysWhatThisPolicyAlreadyMade) {
    struct Case {
        const char* name;
        bool hd;
        bool unchanged;
    };
    const Case cases[] = {
        {"send_std_1_a.png", false, true}, {"send_std_1_a.png", true, true},
        {"send_hd_1_a.png", true, true},   {"send_hd_1_a.png", false, false},
        {"send_std_dir/a.png", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.hd ? " HD" : " Standard"));
        const QString source = picture(c.name, 2000, 1000);
        const QString sent = compress(source, c.hd);
        EXPECT_EQ(sent == source, c.unchanged);
        if (c.unchanged)
            EXPECT_EQ(logs.texts().last(), "ImageSendCompressor: " + source + " is already within " +
                                               (c.hd ? "3000" : "1600") + " px — sending as-is");
        else
            QFile::remove(sent);
    }
}

TEST_F(Compression, WhatCannotBeMadeSmallerSendsTheSource) {
    const int before = logs.texts().size();
    const QString missing = dirs.file("gone.png");
    EXPECT_EQ(compress(missing, false), missing);
    EXPECT_EQ(logs.texts().size(), before) << "a missing file is answered silently";

    const QString text = dirs.file("notes.png");
    QFile f(text);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a picture at all");
    f.close();
    EXPECT_EQ(compress(text, true), text);
    EXPECT_EQ(logs.texts().last(), "ImageSendCompressor: compress returned null for " + text + " — sending original");

    // A flat JPEG of low quality only grows at quality 80: the source goes, the output is gone.
    const QString small = dirs.file("flat.jpg");
    QImage flat(64, 64, QImage::Format_RGB32);
    flat.fill(Qt::gray);
    ASSERT_TRUE(flat.save(small, "JPEG", 10));
    EXPECT_EQ(compress(small, false), small);
    EXPECT_TRUE(logs.texts().last().contains(" not smaller than source (")) << logs.texts().last().toStdString();
    EXPECT_TRUE(QDir(chat::MediaPathResolver::cachePath()).entryList({"send_std_*"}).isEmpty());
}

// A JPEG whose EXIF orientation says the camera was turned: Qt writes no EXIF, so the APP1
// segment is put in by hand.
QByteArray jpegWithOrientation(int w, int h, quint16 orientation) {
    QByteArray plain;
    QBuffer buffer(&plain);
    buffer.open(QIODevice::WriteOnly);
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::white);
    // A red corner at the top left tells the turn.
    for (int y = 0; y < h / 4; ++y)
        for (int x = 0; x < w / 4; ++x) image.setPixel(x, y, qRgb(255, 0, 0));
    image.save(&buffer, "JPEG", 95);
    QByteArray tiff("MM\x00\x2A\x00\x00\x00\x08", 8);
    tiff += QByteArray("\x00\x01", 2);                          // one entry
    tiff += QByteArray("\x01\x12\x00\x03\x00\x00\x00\x01", 8);  // Orientation, SHORT, 1
    tiff += char(orientation >> 8);
    tiff += char(orientation & 0xFF);
    tiff += QByteArray("\x00\x00\x00\x00\x00\x00", 6);
    QByteArray app1 = QByteArray("Exif\x00\x00", 6) + tiff;
    const quint16 length = quint16(app1.size() + 2);
    QByteArray segment("\xFF\xE1", 2);
    segment += char(length >> 8);
    segment += char(length & 0xFF);
    segment += app1;
    return plain.left(2) + segment + plain.mid(2);
}

TEST(CaptureNormalisation, TheExtraTurnFollowsTheReportedOrientationThenTheHint) {
    using O = DeviceOrientation;
    struct Case {
        std::optional<O> orientation;
        bool landscape;
        std::optional<double> x;
        int turn;
    };
    const Case cases[] = {
        {O::landscapeRight, false, std::nullopt, -90}, {O::landscapeLeft, true, 9.5, 90},
        {O::portraitUp, true, 9.5, -90},               {std::nullopt, true, -9.5, 90},
        {O::portraitDown, true, std::nullopt, 90},     {std::nullopt, true, 0.0, 90},
        {O::portraitUp, false, 9.5, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(extraRotationFor(c.orientation, c.landscape, c.x), c.turn);
}

TEST(CaptureNormalisation, APhotoIsTurnedByItsExifTagThenByTheExtraTurnOnlyWhenTallerThanWide) {
    struct Case {
        quint16 exif;
        int extra;
        QSize out;
        // Where the red corner ends up: 0 top left, 1 top right, 2 bottom right, 3 bottom left.
        int corner;
    };
    const Case cases[] = {
        {1, 0, {400, 300}, 0},  {6, 0, {300, 400}, 1},  {3, 0, {400, 300}, 2},
        {8, 0, {300, 400}, 3},  {6, 90, {400, 300}, 2}, {1, 90, {400, 300}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString("exif %1 extra %2").arg(c.exif).arg(c.extra).toStdString());
        const std::optional<QByteArray> out = normalizeCaptureBytes(jpegWithOrientation(400, 300, c.exif), c.extra);
        ASSERT_TRUE(out);
        QBuffer buffer(const_cast<QByteArray*>(&*out));
        QImageReader reader(&buffer);
        reader.setAutoTransform(false);
        EXPECT_EQ(reader.transformation(), QImageIOHandler::TransformationNone) << "no orientation tag is left";
        const QImage image = reader.read();
        EXPECT_EQ(image.size(), c.out);
        const QPoint corners[] = {{10, 10}, {image.width() - 10, 10}, {image.width() - 10, image.height() - 10},
                                  {10, image.height() - 10}};
        EXPECT_GT(qRed(image.pixel(corners[c.corner])), 200);
        EXPECT_LT(qGreen(image.pixel(corners[c.corner])), 80);
    }
    EXPECT_FALSE(normalizeCaptureBytes("no picture", 0));
}

TEST(CaptureNormalisation, TheBakedCopyGoesToTheTemporaryFolderAndAFailureAnswersTheInput) {
    test::TempDir dirs;
    const test::SignedInScope signedIn;
    test::runTask(chat::MediaPathResolver::initialize());
    const QString shot = dirs.file("shot.heic");
    QFile f(shot);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(jpegWithOrientation(40, 30, 6));
    f.close();
    const QString baked = test::runTask(normalizeCameraCaptureImage(shot));
    EXPECT_EQ(QFileInfo(baked).absolutePath(), QDir(chat::MediaPathResolver::cachePath()).absolutePath());
    EXPECT_TRUE(QFileInfo(baked).fileName().startsWith("shot_baked_"));
    EXPECT_TRUE(baked.endsWith(".jpg"));
    EXPECT_EQ(QImage(baked).size(), QSize(30, 40));
    EXPECT_EQ(QFileInfo(baked).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions())
        << "the photo is its user's alone";

    const QString broken = dirs.file("broken.jpg");
    QFile b(broken);
    ASSERT_TRUE(b.open(QIODevice::WriteOnly));
    b.write("garbage");
    b.close();
    EXPECT_EQ(test::runTask(normalizeCameraCaptureImage(broken)), broken);
    EXPECT_EQ(test::runTask(normalizeCameraCaptureImage(dirs.file("none.jpg"))), dirs.file("none.jpg"));
    EXPECT_EQ(QDir(chat::MediaPathResolver::cachePath()).entryList({"broken_baked_*", "none_baked_*"}).size(), 0);
    EXPECT_EQ(test::runTask(normalizeCameraCapturedVideo(shot, DeviceOrientation::landscapeLeft, true)), shot);
}

TEST(CaptureNormalisation, TheHintIsTheFirstStrongReadingWithin400Ms) {
    test::FakeClock clock;
    core::Clock::install(&clock);
    auto sensor = std::make_shared<platform::Accelerometer>();
    struct Case {
        std::vector<std::pair<double, double>> readings;
        std::optional<PhysicalLandscapeCaptureHint> hint;
    };
    const Case cases[] = {
        {{{0.5, 0.5}, {-9.5, 1.0}, {1.0, 9.5}}, PhysicalLandscapeCaptureHint{true, -9.5}},
        {{{1.0, 9.5}}, PhysicalLandscapeCaptureHint{false, 1.0}},
        {{{0.4, 0.9}, {1.0, 1.0}}, std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<std::optional<PhysicalLandscapeCaptureHint>> got;
        auto sampling = [&]() -> QCoro::Task<> { got = co_await samplePhysicalLandscapeForCapture(sensor); };
        auto task = sampling();
        for (const auto& [x, y] : c.readings) Q_EMIT sensor->reading(x, y, 9.8);
        if (!got) clock.advance(400);
        test::runTask(std::move(task));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.hint);
    }
    // No accelerometer (this desktop): no hint at once.
    EXPECT_EQ(test::runTask(samplePhysicalLandscapeForCapture(nullptr)), std::nullopt);
    core::Clock::install(nullptr);
}

// Answers the information and the file it was scripted with, and records what it was asked.
class ScriptedTranscoder final : public platform::VideoTranscoder {
public:
    QCoro::Task<std::optional<platform::VideoInfo>> videoInfo(QString) override {
        if (infoThrows) throw std::runtime_error("probe failed");
        co_return info;
    }
    QCoro::Task<std::optional<platform::VideoTranscodeOutput>> compress(
        QString input, platform::VideoTranscodeSettings settings, std::function<void(double)> onProgress) override {
        inputs << input;
        asked.push_back(settings);
        onProgress(50);
        if (!output) co_return std::nullopt;
        co_return platform::VideoTranscodeOutput{*output, QString()};
    }
    std::optional<platform::VideoInfo> info;
    bool infoThrows = false;
    std::optional<QString> output;
    QStringList inputs;
    std::vector<platform::VideoTranscodeSettings> asked;
};

TEST(VideoSendPlan, EachQualityHoldsItsEdgeAndBitRate) {
    auto transcoder = std::make_shared<ScriptedTranscoder>();
    // size in bytes for a rate over 10 s.
    auto info = [](int w, int h, double bitsPerSecond) {
        return platform::VideoInfo{qint64(bitsPerSecond * 10 / 8), 10000, w, h};
    };
    struct Case {
        const char* quality;
        std::optional<platform::VideoInfo> info;
        bool transcode;
        const char* reason;
    };
    const Case cases[] = {
        {"high", info(1280, 720, 1500000), false, "already-within-policy"},
        {"high", info(1920, 1080, 100000), true, "transcode"},
        {"high", info(720, 1280, 1500000), false, "already-within-policy"},
        {"medium", info(640, 360, 1000000), true, "transcode"},
        {"medium", info(854, 480, 864000), false, "already-within-policy"},
        {"low", info(426, 240, 364000), false, "already-within-policy"},
        {"low", info(640, 360, 100000), true, "transcode"},
        {"Low", info(427, 240, 100000), true, "transcode"},
        {"high", platform::VideoInfo{1000, 0, 640, 360}, true, "no-info"},
        {"high", platform::VideoInfo{1000, 1000, 0, 360}, true, "no-info"},
        {"high", std::nullopt, true, "no-info"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.quality) + " " + c.reason);
        transcoder->info = c.info;
        const video_compression_utils::VideoSendPlan plan =
            test::runTask(video_compression_utils::planVideoSend(transcoder, "/v.mp4", c.quality));
        EXPECT_EQ(plan.transcodeNeeded, c.transcode);
        EXPECT_EQ(plan.reason, c.reason);
    }
    test::TempDir dirs;
    test::LogCapture logs;
    transcoder->infoThrows = true;
    EXPECT_EQ(test::runTask(video_compression_utils::planVideoSend(transcoder, "/v.mp4", "high")).reason, "no-info");
    EXPECT_TRUE(logs.texts().contains("VideoSendPolicy: getVideoInfo failed for /v.mp4: probe failed"));
    // This desktop registers no transcoder that reads anything.
    EXPECT_EQ(test::runTask(video_compression_utils::planVideoSend(platform::registeredVideoTranscoder(), "/v.mp4",
                                                                   "medium")),
              (video_compression_utils::VideoSendPlan{true, "no-info"}));
}

TEST(VideoSendPlan, ATranscodeIsKeptOnlyWhenSmallerAndAsksForItsTiersSettings) {
    test::TempDir dirs;
    test::LogCapture logs;
    auto write = [&](const QString& name, qint64 size) {
        QFile f(dirs.file(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.resize(size);
        return dirs.file(name);
    };
    const QString source = write("clip.mp4", 4000);
    auto transcoder = std::make_shared<ScriptedTranscoder>();
    std::vector<double> progress;
    auto onProgress = [&progress](double f) { progress.push_back(f); };
    auto run = [&](const QString& quality) {
        return test::runTask(video_compression_utils::compressVideoWithQuality(transcoder, source, quality, onProgress));
    };

    transcoder->output = write("small.mp4", 1000);
    EXPECT_EQ(run("high"), dirs.file("small.mp4"));
    ASSERT_EQ(transcoder->asked.size(), 1u);
    const platform::VideoTranscodeSettings s = transcoder->asked[0];
    EXPECT_EQ(s.preset, platform::VideoTranscodeSettings::Preset::second);
    EXPECT_EQ(s.videoBitrate, 2000000);
    EXPECT_EQ(s.audioBitrate, 128000);
    EXPECT_EQ(s.frameRate, 30);
    EXPECT_EQ(s.audioSampleRate, 44100);
    EXPECT_FALSE(s.monoAudio);
    EXPECT_TRUE(s.h264 && s.hardwareAcceleration && s.fastStart && s.variableBitrate && s.keepInput);
    EXPECT_FALSE(s.twoPass || s.saveToGallery);
    EXPECT_EQ(progress, std::vector<double>{0.5}) << "the transcoder's percent as a fraction";

    run("anything");
    EXPECT_EQ(transcoder->asked.back().preset, platform::VideoTranscodeSettings::Preset::lowest);
    EXPECT_EQ(transcoder->asked.back().frameRate, 24);
    EXPECT_EQ(transcoder->asked.back().audioSampleRate, 22050);
    EXPECT_TRUE(transcoder->asked.back().monoAudio);

    // Not smaller: deleted, the source goes. The same path or nothing: the source goes.
    transcoder->output = write("same_size.mp4", 4000);
    EXPECT_EQ(run("medium"), std::nullopt);
    EXPECT_FALSE(QFile::exists(dirs.file("same_size.mp4")));
    transcoder->output = source;
    EXPECT_EQ(run("medium"), std::nullopt);
    EXPECT_TRUE(QFile::exists(source));
    transcoder->output = std::nullopt;
    EXPECT_EQ(run("medium"), std::nullopt);

    // Within the policy: no transcode at all.
    const size_t before = transcoder->asked.size();
    transcoder->info = platform::VideoInfo{4000, 10000, 640, 360};
    EXPECT_EQ(run("high"), std::nullopt);
    EXPECT_EQ(transcoder->asked.size(), before);
    EXPECT_TRUE(logs.texts().contains("VideoSendPolicy: no export for " + source + " (already-within-policy)"));

    // This desktop: nothing is transcoded, the source goes.
    EXPECT_EQ(test::runTask(video_compression_utils::compressVideoWithQuality(platform::registeredVideoTranscoder(),
                                                                             source, "medium", onProgress)),
              std::nullopt);
}

}  // namespace send_compression_test
