#pragma once

#include "velm_rodavuz/services/link_preview/link_metadata.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

// The metadata of a web page, fetched once under the outbound fetch policy (HTML read up to
// kLinkPageMaxBytes): a picture answer names itself as the image; a status other than 200
// or a body that is not UTF-8 HTML gives the host's first label as title and the address as
// description. None for an address that is not http(s) or could not be fetched.
inline constexpr qint64 kLinkPageMaxBytes = 1 << 20;
QCoro::Task<std::optional<LinkMetadata>> fetchLinkMetadata(QString address, qint64 timeoutMs);

// How long reading one fetched page may take, on a worker thread: past it the page counts
// as not fetched.
inline constexpr qint64 kLinkPageReadMs = 2000;
// Reads a fetched HTML body on a worker: `unreadable` when it is not UTF-8, else its
// metadata; none when the read ran out of time. The caller's thread never waits on it.
QCoro::Task<std::optional<LinkMetadata>> readLinkPage(QByteArray body, bool truncated, QUrl pageUrl,
                                                      LinkMetadata unreadable);

}  // namespace velm::app
