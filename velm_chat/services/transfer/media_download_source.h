#pragma once

#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <optional>

namespace velm::chat::media_download_source {

// The encrypted body of the largest media object there is: one stored object of the
// "media_files" bucket (the table of media sizes).
qint64 largestEncryptedBodyBytes();

// Whether a media URL, which its sender wrote, names an object of the backend's "media_files"
// bucket by its public address: the backend's scheme, host and port, no user part, no query,
// no "." or ".." step, and a path under <backend path>/storage/v1/object/public/media_files/.
bool isMediaStorageUrl(const QString& url, const QUrl& backend);

}  // namespace velm::chat::media_download_source
