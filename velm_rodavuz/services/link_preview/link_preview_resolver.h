#pragma once

#include "velm_rodavuz/services/link_preview/link_metadata.h"

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

// A link's preview as every card of the process shares it: metadata, or negative.
struct CachedLinkPreview {
    std::optional<LinkMetadata> metadata;
    bool negative = false;
};

namespace link_preview {
inline constexpr qint64 kMetadataTimeoutMs = 10000;
// The address a link is fetched and cached under: "https://" in front when it has no
// scheme, without its trackers; none when that is not an http(s) address.
std::optional<QString> prepareFetchUrl(const QString& url);
// The host shown on the card, or the link itself when it does not parse.
QString displayHost(const QString& url);
// The picture's address: as given when it has a scheme, else resolved against the page.
std::optional<QString> absoluteImage(const std::optional<QString>& image, const QString& fetchUrl);
bool isRedundantDescription(const QString& title, const QString& description, const QString& fetchUrl,
                            const QString& url);

// What is known at once: memory, then the disk cache read synchronously (kept in memory).
std::optional<CachedLinkPreview> known(const QString& fetchUrl);
// Memory, the disk cache, else one fetch per address shared by every caller (10 s at most);
// a failure is remembered as negative and never retried. Never throws.
QCoro::Task<CachedLinkPreview> resolve(QString fetchUrl);
// Tests: forgets what the process remembered.
void forgetForTests();
}  // namespace link_preview

}  // namespace velm::app
