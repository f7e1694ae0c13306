/*
 * Turns text into a matrix of modules, paints a matrix as a picture, and finds text in a picture.
 * encode feeds render on the drawing side; readFile decodes an image and hands it to read.
 */
#include "velm_rodavuz/services/qr_code.h"

#include <QImageReader>

// text() as UTF-8, not the older wide string.
#define ZX_USE_UTF8 1

#include <ZXing/ReadBarcode.h>
#include <qrencode.h>

#include <memory>

namespace velm::app::qr_code {

std::optional<QrMatrix> encode(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    // The bytes go in as a C string, which ends at the first NUL; version 0 lets the library
    // choose the size.
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_M),
                                                    QRcode_free);
    if (!code || code->width <= 0) return std::nullopt;
    QrMatrix matrix;
    matrix.size = code->width;
    matrix.modules.resize(qsizetype(code->width) * code->width);
    // The lowest bit of a byte is the module's colour; the library uses the higher bits for its
    // own marks.
    for (int i = 0; i < code->width * code->width; ++i) matrix.modules[i] = char(code->data[i] & 1);
    return matrix;
}

QImage render(const QrMatrix& matrix, int scale) {
    const int quiet = 4;
    // For 21 modules at scale 4 this is (21 + 8) * 4 = 116 pixels, and the first module starts at
    // pixel 16.
    const int side = (matrix.size + 2 * quiet) * scale;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < matrix.size; ++y) {
        for (int x = 0; x < matrix.size; ++x) {
            if (!matrix.dark(x, y)) continue;
            for (int dy = 0; dy < scale; ++dy) {
                uchar* line = image.scanLine((y + quiet) * scale + dy);
                std::fill(line + (x + quiet) * scale, line + (x + quiet + 1) * scale, uchar(0));
            }
        }
    }
    return image;
}

std::optional<QString> read(const QImage& picture) {
    if (picture.isNull()) return std::nullopt;
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    // The view does not copy the pixels, so grey must outlive it. Rows may be padded, hence the
    // explicit bytes per line.
    const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum, int(grey.bytesPerLine()));
    const ZXing::Result result = ZXing::ReadBarcode(view, hints);
    if (!result.isValid()) return std::nullopt;
    return QString::fromStdString(result.text());
}

std::optional<QString> readFile(const QString& path) {
    QImageReader reader(path);
    // A picture of a screen is small; a huge one is refused before it is decoded.
    reader.setAllocationLimit(256);
    // A file that cannot be decoded gives a null image, which read answers with none.
    return read(reader.read());
}

}  // namespace velm::app::qr_code
