#pragma once

#include "velm_rodavuz/services/link_preview/link_metadata.h"

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

// The metadata of a web page, fetched once under the outbound fetch policy (HTML read up to
// kLinkPageMaxBytes): a picture answer names itself as the image; a status other than 200
// or a body that is not UTF-8 HTML gives the host's first label as title and the address as
// description. None for an address that is not http(s) or could not be fetched.
inline constexpr qint64 kLinkPageMaxBytes = 1 << 20;
QCoro::Task<std::optional<LinkMetadata>> fetchLinkMetadata(QString address, qint64 timeoutMs);

}  // namespace velm::app
