#include "platform/photo_library.h"

#include <QBuffer>
#include <QDateTime>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QStandardPaths>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace velm::platform {

QString picturesFolder() { return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation); }

QStringList libraryPhotos(const QString& folder, int max) {
    const QString root = folder.isEmpty() ? picturesFolder() : folder;
    if (root.isEmpty() || max <= 0) return {};
    static const QStringList kPatterns{"*.jpg", "*.jpeg", "*.png", "*.webp", "*.bmp", "*.gif",
                                       "*.JPG", "*.JPEG", "*.PNG", "*.WEBP", "*.BMP", "*.GIF"};
    std::vector<QFileInfo> found;
    // Links are not followed: a link could lead the walk out of the folder or round in a loop.
    QDirIterator it(root, kPatterns, QDir::Files | QDir::Readable | QDir::NoSymLinks, QDirIterator::Subdirectories);
    // A bound on the walk: a huge folder tree must not hold the screen up.
    for (int seen = 0; it.hasNext() && seen < 20000; ++seen) found.push_back(QFileInfo(it.next()));
    std::sort(found.begin(), found.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const QDateTime ta = a.lastModified(), tb = b.lastModified();
        return ta != tb ? ta > tb : a.filePath() < b.filePath();
    });
    QStringList out;
    for (const QFileInfo& f : found) {
        if (out.size() >= max) break;
        out << f.absoluteFilePath();
    }
    return out;
}

QByteArray libraryThumbnail(const QString& path, int width, int height, int quality) {
    QImageReader reader(path);
    // Upright as the photo is shown, whatever way the camera held it.
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    // Decoded at the small size where the format can (JPEG): a 12-megapixel photo is never
    // held whole for a 200-pixel picture.
    if (full.isValid() && (full.width() > width || full.height() > height)) {
        reader.setScaledSize(full.scaled(QSize(width, height), Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    }
    QImage image = reader.read();
    if (image.isNull()) throw std::runtime_error(reader.errorString().toStdString());
    if (image.width() > width || image.height() > height) {
        image = image.scaled(QSize(width, height), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    if (!image.convertToFormat(QImage::Format_RGB32).save(&out, "JPEG", quality)) {
        throw std::runtime_error("the thumbnail could not be written");
    }
    return bytes;
}

}  // namespace velm::platform
