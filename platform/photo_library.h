#pragma once

#include <QString>
#include <QStringList>

namespace velm::platform {

// The photo library of this desktop, in place of a phone's: the picture files (JPEG, PNG,
// WebP, BMP, GIF) in the user's Pictures folder and the folders in it, newest first, at most
// `max` of them. An empty folder argument means the Pictures folder.
QStringList libraryPhotos(const QString& folder = {}, int max = 200);

// The user's Pictures folder (empty when the system names none).
QString picturesFolder();

}  // namespace velm::platform
