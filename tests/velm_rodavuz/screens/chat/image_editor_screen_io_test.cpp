// The image editor's pixel work on small pictures whose pixels are known: quarter turns,
// mirroring, baked strokes and flattened text, read back from the JPEG they answer.
#include "velm_rodavuz/screens/chat/image_editor_screen_io.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>

using namespace velm::app;
namespace io = velm::app::image_editor_screen_io;

namespace image_editor_screen_io_test {

const QColor kRed(220, 30, 30), kGreen(30, 200, 30), kBlue(30, 30, 220), kWhite(250, 250, 250);

QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format));
    return bytes;
}

// 40 x 20 in four quarters: red, green on top; blue, white below.
QImage quarters(QImage::Format format = QImage::Format_RGB32) {
    QImage image(40, 20, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(0, 0, 20, 10, kRed);
    p.fillRect(20, 0, 20, 10, kGreen);
    p.fillRect(0, 10, 20, 10, kBlue);
    p.fillRect(20, 10, 20, 10, kWhite);
    p.end();
    return image.convertToFormat(format);
}

QImage decoded(const QByteArray& jpeg) {
    EXPECT_TRUE(jpeg.startsWith("\xFF\xD8")) << "not a JPEG";
    return QImage::fromData(jpeg);
}

bool near(QColor a, QColor b, int tolerance = 40) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The colours at the centres of the four quarters: top-left, top-right, bottom-left, bottom-right.
std::array<QColor, 4> quarterColours(const QImage& image) {
    const int w = image.width(), h = image.height();
    return {image.pixelColor(w / 4, h / 4), image.pixelColor(3 * w / 4, h / 4), image.pixelColor(w / 4, 3 * h / 4),
            image.pixelColor(3 * w / 4, 3 * h / 4)};
}

void expectQuarters(const QImage& image, std::array<QColor, 4> want, const std::string& what) {
    const auto got = quarterColours(image);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(near(got[i], want[i])) << what << ": quarter " << i << " is " << got[i].name().toStdString()
                                           << ", not " << want[i].name().toStdString();
}

TEST(ImageEditorIo, QuarterTurnsAndMirrorsMovePixelsWhereTheyBelong) {
    struct Case {
        const char* name;
        QImage::Format format;  // how the source decodes: each takes its own path
        const char* encoding;
        int turns;              // 0 with flip set mirrors instead
        int flip;               // 1 left-right, 2 top-bottom
        QSize size;
        std::array<QColor, 4> want;
    };
    const Case cases[] = {
        {"clockwise", QImage::Format_RGB32, "PNG", 1, 0, {20, 40}, {kBlue, kRed, kWhite, kGreen}},
        {"counter-clockwise", QImage::Format_RGB32, "PNG", -1, 0, {20, 40}, {kGreen, kWhite, kRed, kBlue}},
        {"half turn", QImage::Format_RGB32, "PNG", 2, 0, {40, 20}, {kWhite, kBlue, kGreen, kRed}},
        {"full turn", QImage::Format_RGB32, "PNG", 4, 0, {40, 20}, {kRed, kGreen, kBlue, kWhite}},
        {"clockwise from a JPEG", QImage::Format_RGB32, "JPEG", 1, 0, {20, 40}, {kBlue, kRed, kWhite, kGreen}},
        // Palette pictures take the general rotation, turning the same way.
        {"clockwise, palette", QImage::Format_Indexed8, "PNG", 1, 0, {20, 40}, {kBlue, kRed, kWhite, kGreen}},
        {"counter-clockwise, palette", QImage::Format_Indexed8, "PNG", -1, 0, {20, 40}, {kGreen, kWhite, kRed, kBlue}},
        {"left-right", QImage::Format_RGB32, "PNG", 0, 1, {40, 20}, {kGreen, kRed, kWhite, kBlue}},
        {"top-bottom", QImage::Format_RGB32, "PNG", 0, 2, {40, 20}, {kBlue, kWhite, kRed, kGreen}},
    };
    for (const Case& c : cases) {
        const QByteArray source = encoded(quarters(c.format), c.encoding);
        const QByteArray out = c.flip ? io::flipImageInIsolate({source, c.flip == 1})
                                      : io::rotateImageInIsolate({source, c.turns});
        const QImage image = decoded(out);
        EXPECT_EQ(image.size(), c.size) << c.name;
        expectQuarters(image, c.want, c.name);
    }
}

TEST(ImageEditorIo, RightThenLeftGivesTheSamePicture) {
    const QByteArray source = encoded(quarters(), "PNG");
    const QImage back = decoded(io::rotateImageInIsolate({io::rotateImageInIsolate({source, 1}), -1}));
    EXPECT_EQ(back.size(), QSize(40, 20));
    expectQuarters(back, {kRed, kGreen, kBlue, kWhite}, "right then left");
}

// The raw turns copy every channel of every pixel, whatever padding ends a row.
TEST(ImageEditorIo, RawQuarterTurnsCopyEachPixelsChannelsInOrder) {
    // 3 x 2 pixels of 3 channels, rows padded to 12 bytes; pixel (x, y) holds 10y + x, +100, +200.
    const int w = 3, h = 2, c = 3;
    std::vector<uchar> src(12 * h, 0xEE);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < c; ++k) src[size_t(y * 12 + x * c + k)] = uchar(10 * y + x + 100 * k);
    const auto at = [&](const std::vector<uchar>& img, int stride, int x, int y) {
        return std::array<int, 3>{img[size_t(y * stride + x * c)], img[size_t(y * stride + x * c + 1)],
                                  img[size_t(y * stride + x * c + 2)]};
    };
    const auto source = [&](int x, int y) { return at(src, 12, x, y); };

    std::vector<uchar> turned(8 * w);  // 2 wide, 3 high, rows of 8 bytes
    io::rotateQuarter90Into(src.data(), w, h, c, 12, turned.data(), 8);
    for (int Y = 0; Y < w; ++Y)
        for (int X = 0; X < h; ++X) EXPECT_EQ(at(turned, 8, X, Y), source(Y, h - 1 - X)) << "90 at " << X << "," << Y;
    io::rotateQuarter270Into(src.data(), w, h, c, 12, turned.data(), 8);
    for (int Y = 0; Y < w; ++Y)
        for (int X = 0; X < h; ++X) EXPECT_EQ(at(turned, 8, X, Y), source(w - 1 - Y, X)) << "270 at " << X << "," << Y;
    std::vector<uchar> half(12 * h);
    io::rotateQuarter180Into(src.data(), w, h, c, 12, half.data(), 12);
    for (int Y = 0; Y < h; ++Y)
        for (int X = 0; X < w; ++X) EXPECT_EQ(at(half, 12, X, Y), source(w - 1 - X, h - 1 - Y)) << "180 at " << X << "," << Y;
}

TEST(ImageEditorIo, BytesThatAreNoPictureFailWithTheOperationsMessage) {
    const QByteArray junk("not a picture at all");
    const QByteArray brokenJpeg = QByteArray("\xFF\xD8\xFF\xE0") + junk;
    struct Case {
        std::function<QByteArray()> run;
        const char* message;
    };
    const Case cases[] = {
        {[&] { return io::flipImageInIsolate({junk, true}); }, "flip: decode failed"},
        {[&] { return io::rotateImageInIsolate({brokenJpeg, 1}); }, "rotate: decode failed"},
        {[&] { return io::bakeStrokesInIsolate({junk, 1, 1, {{QPointF(0, 0), QPointF(1, 1)}}, 2}); },
         "bakeStrokes: decode failed"},
    };
    for (const Case& c : cases) {
        try {
            c.run();
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_FALSE(io::decodeImageSize(junk));
    EXPECT_EQ(io::decodeImageSize(encoded(quarters(), "PNG")), QSizeF(40, 20));
    EXPECT_EQ(io::decodeImageSize(encoded(quarters(), "BMP")), QSizeF(40, 20));
}

TEST(ImageEditorIo, BakedStrokesAreAsThickAsOnScreenAndClampedToTheEdge) {
    // 400 x 200 white, shown at 100 x 50: four pixels a display pixel, 16 pixels thick.
    QImage white(400, 200, QImage::Format_RGB32);
    white.fill(Qt::white);
    const QSizeF image(400, 200), display(100, 50);
    const int thickness = io::bakeThickness(image, display);
    EXPECT_EQ(thickness, 16);
    io::BakeStrokesRecord record;
    record.bytes = encoded(white, "PNG");
    record.displayToImageX = 4;
    record.displayToImageY = 4;
    record.thickness = thickness;
    // Across the middle, and a drag that ran past the left edge down the picture.
    record.strokes = {{QPointF(10, 25), QPointF(90, 25)}, {QPointF(-30, 5), QPointF(-30, 45)}};
    const QImage baked = decoded(io::bakeStrokesInIsolate(record));
    ASSERT_EQ(baked.size(), QSize(400, 200));
    // 255, 50, 50 at 220 of 255 over white.
    const QColor blended(255, 50 + (255 - 50) * 35 / 255, 50 + (255 - 50) * 35 / 255);
    EXPECT_TRUE(near(baked.pixelColor(200, 100), blended, 30)) << baked.pixelColor(200, 100).name().toStdString();
    EXPECT_TRUE(near(baked.pixelColor(200, 105), blended, 30));
    EXPECT_TRUE(near(baked.pixelColor(200, 115), Qt::white, 20)) << "thicker than 16";
    EXPECT_TRUE(near(baked.pixelColor(200, 60), Qt::white, 20));
    EXPECT_TRUE(near(baked.pixelColor(2, 100), blended, 30)) << "the edge stroke is clamped onto column 0";
    EXPECT_TRUE(near(baked.pixelColor(30, 150), Qt::white, 20));

    struct Thick {
        QSizeF image, display;
        int want;
    };
    for (const Thick& t : {Thick{{4000, 3000}, {800, 600}, 20}, Thick{{100, 50}, {800, 400}, 1},
                           Thick{{40000, 30000}, {100, 75}, 120}})
        EXPECT_EQ(io::bakeThickness(t.image, t.display), t.want) << t.image.width();
}

TEST(ImageEditorIo, FlattenedTextIsWhiteAtItsPlaceAndALargePictureShrinksTo3000) {
    QImage dark(4000, 3000, QImage::Format_RGB32);
    dark.fill(QColor(20, 20, 60));
    const QByteArray bytes = encoded(dark, "JPEG");
    const io::RgbaRecord drawn = io::drawTextStickers(bytes, {{QStringLiteral("HALLO WELT"), 0.25, 0.5}}, 600);
    ASSERT_EQ(drawn.width, 3000);
    ASSERT_EQ(drawn.height, 2250);
    ASSERT_EQ(drawn.rgba.size(), 3000 * 2250 * 4);
    const QImage flat = decoded(io::rgbaToJpegIsolate(drawn));
    ASSERT_EQ(flat.size(), QSize(3000, 2250));
    // The text (75 px high: 20 x 2250 / 600) lies around (750, 1125) and nowhere on the right half.
    const auto whiteIn = [&](QRect r) {
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); y += 2)
            for (int x = r.left(); x <= r.right(); x += 2)
                if (flat.pixelColor(x, y).lightness() > 200) ++n;
        return n;
    };
    EXPECT_GT(whiteIn(QRect(450, 1080, 600, 90)), 50);
    EXPECT_EQ(whiteIn(QRect(1600, 0, 1400, 2250)), 0);
    EXPECT_EQ(whiteIn(QRect(0, 0, 1500, 900)), 0) << "the text is about 75 px high, not more";
}

}  // namespace image_editor_screen_io_test
