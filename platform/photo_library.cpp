#include "platform/photo_library.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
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

}  // namespace velm::platform
