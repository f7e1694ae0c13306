#pragma once

#include "velm_rodavuz/services/link_preview/link_metadata.h"

#include <QByteArray>
#include <QUrl>

namespace velm::app {

// Longest text kept of one field; a page cannot grow the cache past it.
inline constexpr int kLinkMetadataFieldMax = 1000;

// Reads a page's metadata from its HTML (UTF-8 bytes, any shape): each field from the first
// of Open Graph tags, Twitter card tags, JSON-LD data and the plain page (the head's title,
// its description meta tag, the body's first image) that has it; the image made absolute
// against the page's own url, or pageUrl when it names none.
LinkMetadata parseLinkMetadata(const QByteArray& html, const QUrl& pageUrl);

}  // namespace velm::app
