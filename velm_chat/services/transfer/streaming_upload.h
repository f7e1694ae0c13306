#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

namespace velm::chat::streaming_upload {

using Headers = QList<QPair<QByteArray, QByteArray>>;

// One POST of the file at filePath to url, its body read from disk as it goes out with the
// file's length declared: the file is never held whole. A client of its own, closed on every
// way out. Raises "Storage upload failed (" status "): " body for a status outside 200..299,
// and for an unreadable file, a lost connection or a body that is not UTF-8.
QCoro::Task<> postFile(QUrl url, Headers headers, QString filePath);

}  // namespace velm::chat::streaming_upload
