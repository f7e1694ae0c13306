#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace velm::platform {

// The photo library of this desktop, in place of a phone's: the picture files (JPEG, PNG,
// WebP, BMP, GIF) in the user's Pictures folder and the folders in it, newest first, at most
// `max` of them. An empty folder argument means the Pictures folder.
QStringList libraryPhotos(const QString& folder = {}, int max = 200);

// The small picture of one library photo, as a phone's library gives it: the photo scaled
// to fit within width x height (never enlarged), as JPEG bytes at that quality. Throws
// std::runtime_error when the file cannot be read as a picture.
QByteArray libraryThumbnail(const QString& path, int width = 200, int height = 200, int quality = 70);

// The user's Pictures folder (empty when the system names none).
QString picturesFolder();

}  // namespace velm::platform
