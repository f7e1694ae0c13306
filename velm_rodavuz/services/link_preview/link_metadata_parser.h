#pragma once

#include "velm_rodavuz/services/link_preview/link_metadata.h"
#include "velm_rodavuz/services/link_preview/link_page_cut.h"

#include <QByteArray>
#include <QUrl>

namespace velm::app {

// Longest text kept of one field; a page cannot grow the cache past it.
inline constexpr int kLinkMetadataFieldMax = 1000;

// Reads a page's metadata from its HTML (UTF-8 bytes, any shape): each field from the first
// of Open Graph tags, Twitter card tags, JSON-LD data and the plain page (the head's title,
// its description meta tag, the body's first image) that has it; the image made absolute
// against the page's own url, or pageUrl when it names none. Only the part of the page
// within the budget's bytes and nesting is read; none when its time ran out first.
std::optional<LinkMetadata> parseLinkMetadata(const QByteArray& html, const QUrl& pageUrl, LinkPageBudget budget = {});

}  // namespace velm::app
