#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>

namespace velm::app {

// The modules of a QR code: size x size, row by row, 1 for a dark module.
struct QrMatrix {
    int size = 0;
    QByteArray modules;
    bool dark(int x, int y) const { return modules.at(y * size + x) != 0; }
};

// QR codes drawn with libqrencode (automatic version, error correction M) and read with
// ZXing-C++.
namespace qr_code {
// None when the text does not fit a QR code.
std::optional<QrMatrix> encode(const QString& text);
// Black modules on white with a four-module quiet zone, scale pixels a module.
QImage render(const QrMatrix& matrix, int scale);
// The text of the first QR code found in the picture; none when there is none.
std::optional<QString> read(const QImage& image);
std::optional<QString> readFile(const QString& path);
}  // namespace qr_code

}  // namespace velm::app
