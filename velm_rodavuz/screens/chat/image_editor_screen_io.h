#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <optional>
#include <vector>

namespace velm::app {

// The image editor's pixel work. Each change reads the encoded working image and answers
// the bytes of a new JPEG; the computations run on a worker thread (they touch nothing
// else), except the text drawing of flattening, which needs the interface's fonts.
namespace image_editor_screen_io {

// Points in the display box's logical pixels, in the order the pointer gave them.
using EditorStroke = QList<QPointF>;

// A text label to draw: its text and its centre as fractions of the image's width and height.
struct StickerDraw {
    QString text;
    double x = 0.5;
    double y = 0.5;
};

inline constexpr int kTransformQuality = 80;
inline constexpr int kBakeQuality = 88;
inline constexpr int kTextQuality = 88;
// The long edge text flattening decodes at most.
inline constexpr int kTextMaxEdge = 3000;
// The on-screen stroke width in logical pixels.
inline constexpr double kStrokeWidth = 4.0;
// The baked stroke's colour: a slightly deeper red than the one on screen.
inline const QColor kBakeColor = QColor(255, 50, 50, 220);

// The size the header tells, else the size of a full decode; none when neither reads.
std::optional<QSizeF> decodeImageSize(const QByteArray& bytes);

// A JPEG start marker goes to the JPEG decoder, anything else by its content. Null when no
// decoder takes the bytes.
QImage decodeTransformInput(const QByteArray& bytes);
QByteArray encodeJpeg(const QImage& image, int quality);
QByteArray encodeTransformJpeg(const QImage& image);

struct FlipRecord {
    QByteArray bytes;
    bool horizontal = true;
};
// Throws "flip: decode failed" for bytes no decoder takes.
QByteArray flipImageInIsolate(const FlipRecord& record);

struct RotateRecord {
    QByteArray bytes;
    int quarterTurns = 0;  // positive turns clockwise
};
// Throws "rotate: decode failed" for bytes no decoder takes.
QByteArray rotateImageInIsolate(const RotateRecord& record);

// Quarter turns of 8-bit samples, each pixel's channels copied as they are. The source is w
// by h; a quarter turn either way makes the destination h by w.
void rotateQuarter90Into(const uchar* src, int w, int h, int channels, qsizetype srcStride, uchar* dst,
                         qsizetype dstStride);
void rotateQuarter180Into(const uchar* src, int w, int h, int channels, qsizetype srcStride, uchar* dst,
                          qsizetype dstStride);
void rotateQuarter270Into(const uchar* src, int w, int h, int channels, qsizetype srcStride, uchar* dst,
                          qsizetype dstStride);

struct BakeStrokesRecord {
    QByteArray bytes;
    double displayToImageX = 1;
    double displayToImageY = 1;
    std::vector<EditorStroke> strokes;
    int thickness = 1;
};
// The strokes drawn into the picture as straight, hard-edged lines in kBakeColor. Throws
// "bakeStrokes: decode failed" for bytes no decoder takes.
QByteArray bakeStrokesInIsolate(const BakeStrokesRecord& record);
// As thick in the picture as kStrokeWidth was on screen, 1 to 120 pixels.
int bakeThickness(QSizeF imageSize, QSizeF displaySize);

struct RgbaRecord {
    int height = 0;
    QByteArray rgba;  // width x height x 4 bytes, rows from the top, red, green, blue, alpha
    int width = 0;
};
QByteArray rgbaToJpegIsolate(RgbaRecord record);

// Text flattening's drawing: the picture (its long edge at most kTextMaxEdge) with every
// label on it in white with its two shadows, in list order, the text as large against the
// picture as it was on the display box of that height. Answers the drawn pixels as
// RgbaRecord; empty pixels when nothing could be drawn.
RgbaRecord drawTextStickers(const QByteArray& bytes, const std::vector<StickerDraw>& stickers, double displayHeight);

// "velm_edit_" + microseconds now + extension in the folder.
QString workingFileName(const QString& folder, const QString& extension);
// Writes the bytes to a new working JPEG in the folder and answers its path; throws when
// the file cannot be written.
QString writeOutputFile(const QString& folder, const QByteArray& bytes);

}  // namespace image_editor_screen_io

}  // namespace velm::app
