#include "velm_rodavuz/screens/chat/image_editor_screen_io.h"

#include "core/clock.h"
#include "platform/private_files.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace velm::app::image_editor_screen_io {

namespace {

QImage readByContent(const QByteArray& bytes, QSize scaledTo = {}) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    if (scaledTo.isValid()) reader.setScaledSize(scaledTo);
    return reader.read();
}

// A picture of several frames (an animated GIF) takes the general rotation.
bool severalFrames(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    return reader.imageCount() > 1;
}

// Channels of a format whose samples are 8 bits each, without a palette; 0 otherwise.
int packedChannels(QImage::Format format) {
    switch (format) {
    case QImage::Format_Grayscale8:
    case QImage::Format_Alpha8:
        return 1;
    case QImage::Format_RGB888:
    case QImage::Format_BGR888:
        return 3;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
        return 4;
    default:
        return 0;
    }
}

inline void copyPixel(const uchar* from, uchar* to, int channels) {
    switch (channels) {
    case 4:
        to[0] = from[0], to[1] = from[1], to[2] = from[2], to[3] = from[3];
        break;
    case 3:
        to[0] = from[0], to[1] = from[1], to[2] = from[2];
        break;
    default:
        std::memcpy(to, from, size_t(channels));
    }
}

// One box pass over the alpha of a premultiplied layer, both ways; three passes come close
// to the gaussian a shadow's blur radius means.
void boxBlur(QImage& layer, int radius) {
    if (radius <= 0) return;
    const int w = layer.width(), h = layer.height();
    std::vector<int> line(size_t(std::max(w, h)));
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<QRgb*>(layer.scanLine(y));
            for (int x = 0; x < w; ++x) line[size_t(x)] = qAlpha(row[x]);
            for (int x = 0; x < w; ++x) {
                int sum = 0, n = 0;
                for (int k = std::max(0, x - radius); k <= std::min(w - 1, x + radius); ++k, ++n) sum += line[size_t(k)];
                const int a = sum / std::max(1, n);
                row[x] = qRgba(0, 0, 0, a);
            }
        }
        for (int x = 0; x < w; ++x) {
            for (int y = 0; y < h; ++y) line[size_t(y)] = qAlpha(reinterpret_cast<const QRgb*>(layer.constScanLine(y))[x]);
            for (int y = 0; y < h; ++y) {
                int sum = 0, n = 0;
                for (int k = std::max(0, y - radius); k <= std::min(h - 1, y + radius); ++k, ++n) sum += line[size_t(k)];
                reinterpret_cast<QRgb*>(layer.scanLine(y))[x] = qRgba(0, 0, 0, sum / std::max(1, n));
            }
        }
    }
}

struct Shadow {
    int alpha;
    QPointF offset;
    int blur;
};
// The sticker style's two shadows, at their unscaled values.
constexpr Shadow kShadows[] = {{204, {1, 1}, 3}, {102, {-0.5, -0.5}, 2}};

void drawShadow(QPainter& painter, const QRectF& box, const QFont& font, const QString& text, const Shadow& s) {
    const int pad = s.blur * 2 + 2;
    QImage layer(int(std::ceil(box.width())) + 2 * pad, int(std::ceil(box.height())) + 2 * pad,
                 QImage::Format_ARGB32_Premultiplied);
    if (layer.isNull()) return;
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        p.setFont(font);
        p.setPen(Qt::black);
        p.drawText(QRectF(pad, pad, box.width(), box.height()), Qt::TextWordWrap | Qt::AlignLeft, text);
    }
    boxBlur(layer, s.blur);
    painter.save();
    painter.setOpacity(s.alpha / 255.0);
    painter.drawImage(box.topLeft() + s.offset - QPointF(pad, pad), layer);
    painter.restore();
}

}  // namespace

std::optional<QSizeF> decodeImageSize(const QByteArray& bytes) {
    {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader header(&buffer);
        header.setDecideFormatFromContent(true);
        const QSize size = header.size();
        if (size.width() > 0 && size.height() > 0) return QSizeF(size);
    }
    const QImage full = readByContent(bytes);
    if (full.width() > 0 && full.height() > 0) return QSizeF(full.size());
    return std::nullopt;
}

QImage decodeTransformInput(const QByteArray& bytes) {
    if (bytes.size() >= 2 && uchar(bytes[0]) == 0xFF && uchar(bytes[1]) == 0xD8) {
        QImage image;
        if (image.loadFromData(bytes, "JPEG")) return image;
        return {};
    }
    return readByContent(bytes);
}

QByteArray encodeJpeg(const QImage& image, int quality) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    // JPEG keeps no alpha: the picture is flattened to opaque colour first.
    const QImage opaque = image.format() == QImage::Format_Grayscale8 ? image : image.convertToFormat(QImage::Format_RGB32);
    if (!opaque.save(&buffer, "JPEG", quality)) throw std::runtime_error("JPEG encoding failed");
    return out;
}

QByteArray encodeTransformJpeg(const QImage& image) { return encodeJpeg(image, kTransformQuality); }

QByteArray flipImageInIsolate(const FlipRecord& record) {
    const QImage image = decodeTransformInput(record.bytes);
    if (image.isNull()) throw std::runtime_error("flip: decode failed");
    const QImage mirrored =
        image.mirrored(record.horizontal, !record.horizontal);  // a copy: the decoded image stays as it is
    return encodeTransformJpeg(mirrored);
}

void rotateQuarter90Into(const uchar* src, int w, int h, int channels, qsizetype srcStride, uchar* dst,
                         qsizetype dstStride) {
    // Destination (X, Y), H wide and W high, takes source (Y, H - 1 - X).
    for (int Y = 0; Y < w; ++Y) {
        uchar* out = dst + Y * dstStride;
        for (int X = 0; X < h; ++X) copyPixel(src + (h - 1 - X) * srcStride + Y * channels, out + X * channels, channels);
    }
}

void rotateQuarter180Into(const uchar* src, int w, int h, int channels, qsizetype srcStride, uchar* dst,
                          qsizetype dstStride) {
    for (int Y = 0; Y < h; ++Y) {
        uchar* out = dst + Y * dstStride;
        const uchar* in = src + (h - 1 - Y) * srcStride;
        for (int X = 0; X < w; ++X) copyPixel(in + (w - 1 - X) * channels, out + X * channels, channels);
    }
}

void rotateQuarter270Into(const uchar* src, int w, int h, int channels, qsizetype srcStride, uchar* dst,
                          qsizetype dstStride) {
    // Destination (X, Y), H wide and W high, takes source (W - 1 - Y, X).
    for (int Y = 0; Y < w; ++Y) {
        uchar* out = dst + Y * dstStride;
        for (int X = 0; X < h; ++X) copyPixel(src + X * srcStride + (w - 1 - Y) * channels, out + X * channels, channels);
    }
}

QByteArray rotateImageInIsolate(const RotateRecord& record) {
    const QImage image = decodeTransformInput(record.bytes);
    if (image.isNull()) throw std::runtime_error("rotate: decode failed");
    const int r = ((record.quarterTurns % 4) + 4) % 4;
    if (r == 0) return encodeTransformJpeg(image);
    const int channels = packedChannels(image.format());
    if (channels == 0 || severalFrames(record.bytes)) {
        QTransform turn;
        turn.rotate(90.0 * r);  // y points down: positive turns clockwise, as the fast path
        return encodeTransformJpeg(image.transformed(turn));
    }
    const int w = image.width(), h = image.height();
    QImage turned = r == 2 ? QImage(w, h, image.format()) : QImage(h, w, image.format());
    if (turned.isNull()) throw std::runtime_error("rotate: out of memory");
    const uchar* src = image.constBits();
    uchar* dst = turned.bits();
    if (r == 1) rotateQuarter90Into(src, w, h, channels, image.bytesPerLine(), dst, turned.bytesPerLine());
    else if (r == 2) rotateQuarter180Into(src, w, h, channels, image.bytesPerLine(), dst, turned.bytesPerLine());
    else rotateQuarter270Into(src, w, h, channels, image.bytesPerLine(), dst, turned.bytesPerLine());
    return encodeTransformJpeg(turned);
}

int bakeThickness(QSizeF imageSize, QSizeF displaySize) {
    const double perX = imageSize.width() / displaySize.width();
    const double perY = imageSize.height() / displaySize.height();
    return std::clamp(int(std::lround(std::min(perX, perY) * kStrokeWidth)), 1, 120);
}

QByteArray bakeStrokesInIsolate(const BakeStrokesRecord& record) {
    QImage image = readByContent(record.bytes);
    if (image.isNull()) throw std::runtime_error("bakeStrokes: decode failed");
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = image.width(), h = image.height();
    const auto pixel = [&](const QPointF& p) {
        return QPoint(std::clamp(int(std::lround(p.x() * record.displayToImageX)), 0, w - 1),
                      std::clamp(int(std::lround(p.y() * record.displayToImageY)), 0, h - 1));
    };
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setPen(QPen(kBakeColor, record.thickness, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // Segment by segment: a shared end point is blended once per segment.
        for (const EditorStroke& stroke : record.strokes)
            for (qsizetype i = 1; i < stroke.size(); ++i) painter.drawLine(pixel(stroke[i - 1]), pixel(stroke[i]));
    }
    return encodeJpeg(image, kBakeQuality);
}

QByteArray rgbaToJpegIsolate(RgbaRecord record) {
    const QImage view(reinterpret_cast<const uchar*>(record.rgba.constData()), record.width, record.height,
                      qsizetype(record.width) * 4, QImage::Format_RGBA8888);
    return encodeJpeg(view, kTextQuality);
}

RgbaRecord drawTextStickers(const QByteArray& bytes, const std::vector<StickerDraw>& stickers, double displayHeight) {
    const std::optional<QSizeF> size = decodeImageSize(bytes);
    const int longEdge = size ? int(std::lround(std::max(size->width(), size->height()))) : 0;
    QSize scaled;
    if (size && longEdge > kTextMaxEdge)
        scaled = QSize(int(std::lround(size->width() * kTextMaxEdge / longEdge)),
                       int(std::lround(size->height() * kTextMaxEdge / longEdge)));
    QImage decoded = readByContent(bytes, scaled);
    if (decoded.isNull()) throw std::runtime_error("text: decode failed");
    const int w = decoded.width(), h = decoded.height();
    const double s = displayHeight > 0 ? h / displayHeight : std::clamp(h / 400.0, 0.5, 4.0);

    QImage canvas(w, h, QImage::Format_ARGB32_Premultiplied);
    if (canvas.isNull()) return {};
    canvas.fill(Qt::transparent);
    {
        QPainter painter(&canvas);
        painter.drawImage(QPointF(0, 0), decoded);
        decoded = QImage();
        QFont font = QGuiApplication::font();
        font.setPixelSize(std::max(1, int(std::lround(20 * s))));
        const QFontMetricsF metrics(font);
        painter.setFont(font);
        for (const StickerDraw& sticker : stickers) {
            const QRectF bounds =
                metrics.boundingRect(QRectF(0, 0, w, 1e7), Qt::TextWordWrap | Qt::AlignLeft, sticker.text);
            const double tw = bounds.width(), th = bounds.height();
            const QRectF box(sticker.x * w - tw / 2, sticker.y * h - th / 2, tw + 1, th);
            for (const Shadow& shadow : kShadows) drawShadow(painter, box, font, sticker.text, shadow);
            painter.setPen(Qt::white);
            painter.drawText(box, Qt::TextWordWrap | Qt::AlignLeft, sticker.text);
        }
    }
    const QImage rgba = canvas.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.isNull()) return {};
    RgbaRecord out;
    out.width = w;
    out.height = h;
    out.rgba.resize(qsizetype(w) * h * 4);
    for (int y = 0; y < h; ++y)
        std::memcpy(out.rgba.data() + qsizetype(y) * w * 4, rgba.constScanLine(y), size_t(w) * 4);
    return out;
}

QString workingFileName(const QString& folder, const QString& extension) {
    const QString stem = QStringLiteral("velm_edit_") + QString::number(core::clock().nowMicros());
    QString path = QDir(folder).filePath(stem + extension);
    // Two files named in one microsecond (a fake clock's) must not share a name: a working
    // file is never rewritten.
    for (int n = 1; QFileInfo::exists(path); ++n)
        path = QDir(folder).filePath(stem + QLatin1Char('_') + QString::number(n) + extension);
    return path;
}

QString writeOutputFile(const QString& folder, const QByteArray& bytes) {
    const QString path = workingFileName(folder, QStringLiteral(".jpg"));
    if (!platform::ensurePrivateFile(path)) throw std::runtime_error(("could not make " + path).toStdString());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
        throw std::runtime_error(("could not write " + path + ": " + file.errorString()).toStdString());
    return path;
}

}  // namespace velm::app::image_editor_screen_io
