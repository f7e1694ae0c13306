#pragma once

#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <optional>

namespace velm::chat::media_download_source {

// The largest media file the program takes: the top of the document sizes the automatic
// download still treats as one file (the senders' pickers stop below it).
inline constexpr qint64 kLargestMediaBytes = 64 * 1024 * 1024;
// The encrypted body of the largest media file: the container header and a tag for each
// segment at the smallest segment size a reader accepts, and the one-shot form's tag.
qint64 largestEncryptedBodyBytes();

// Whether a media URL, which its sender wrote, names an object of the backend's "media_files"
// bucket by its public address: the backend's scheme, host and port, no user part, no query,
// no "." or ".." step, and a path under <backend path>/storage/v1/object/public/media_files/.
bool isMediaStorageUrl(const QString& url, const QUrl& backend);

}  // namespace velm::chat::media_download_source
