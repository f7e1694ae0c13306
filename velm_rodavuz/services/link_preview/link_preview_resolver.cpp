/*
 * Turns a link into the preview that cards show, asking the network at most once for an address
 * while its answer is remembered. Callers first make the fetch address, which is the key
 * everywhere, then ask known() for an immediate answer or await resolve(). Settled answers and
 * running lookups sit in two process-wide maps without a lock, so both must be used from one
 * thread.
 */
#include "velm_rodavuz/services/link_preview/link_preview_resolver.h"

#include "core/completer.h"
#include "velm_rodavuz/services/link_preview/link_metadata_fetcher.h"
#include "velm_rodavuz/services/link_preview/link_preview_persistent_cache.h"
#include "velm_rodavuz/utils/url_tracker_stripper.h"

#include <QHash>
#include <QUrl>

#include <memory>

namespace velm::app::link_preview {

namespace {

// Nothing is evicted while the process runs; failures are kept here as well as successes.
QHash<QString, CachedLinkPreview>& memory() {
    static QHash<QString, CachedLinkPreview> entries;
    return entries;
}

// The completer is shared, so it outlives its removal from the map while callers still wait on it.
QHash<QString, std::shared_ptr<core::Completer<CachedLinkPreview>>>& inFlight() {
    static QHash<QString, std::shared_ptr<core::Completer<CachedLinkPreview>>> pending;
    return pending;
}

// The test is case-sensitive and looks only at the start of the text.
QString withScheme(QString text) {
    if (!text.startsWith(QLatin1String("http://")) && !text.startsWith(QLatin1String("https://")))
        text.prepend(QStringLiteral("https://"));
    return text;
}

// A negative answer drops any metadata, so the two fields cannot contradict each other.
CachedLinkPreview fromPersisted(const PersistedLinkPreview& p) { return {p.negative ? std::nullopt : p.metadata, p.negative}; }

}  // namespace

std::optional<QString> prepareFetchUrl(const QString& url) {
    const QString trimmed = url.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    // The scheme goes on before the stripping so that the stripper gets a full address, and is
    // checked again because its result is used as the new text.
    const QString cleaned = withScheme(checkAndStripTrackers(withScheme(trimmed)).cleaned.trimmed());
    const QUrl parsed(cleaned, QUrl::StrictMode);
    const QString scheme = parsed.scheme();
    if (!parsed.isValid() || (scheme != u"http" && scheme != u"https")) return std::nullopt;
    return cleaned;
}

QString displayHost(const QString& url) {
    const QUrl parsed(withScheme(url.trimmed()), QUrl::StrictMode);
    return parsed.isValid() && !parsed.host().isEmpty() ? parsed.host() : url;
}

std::optional<QString> absoluteImage(const std::optional<QString>& image, const QString& fetchUrl) {
    if (!image || image->trimmed().isEmpty()) return std::nullopt;
    const QUrl parsed(image->trimmed());
    if (!parsed.isValid()) return std::nullopt;
    // An address with its own scheme stands as it is. Otherwise, for a page at path /x/y, "b.png"
    // gives /x/b.png and "/b.png" gives /b.png.
    if (!parsed.scheme().isEmpty()) return parsed.toString();
    return QUrl(fetchUrl).resolved(parsed).toString();
}

bool isRedundantDescription(const QString& title, const QString& description, const QString& fetchUrl,
                            const QString& url) {
    // A description that is blank, repeats the link or repeats the title adds nothing: title
    // "News" with description " news " counts as redundant.
    const QString d = description.trimmed();
    return d.isEmpty() || d == fetchUrl || d == url.trimmed() || d.compare(title.trimmed(), Qt::CaseInsensitive) == 0;
}

std::optional<CachedLinkPreview> known(const QString& fetchUrl) {
    const auto hit = memory().constFind(fetchUrl);
    if (hit != memory().constEnd()) return *hit;
    if (std::optional<PersistedLinkPreview> disk = LinkPreviewPersistentCache::instance().readSync(fetchUrl)) {
        const CachedLinkPreview entry = fromPersisted(*disk);
        // Only a hit is kept in memory; an address missing on disk costs a file read on each call.
        memory().insert(fetchUrl, entry);
        return entry;
    }
    return std::nullopt;
}

// The pending mark is set before the disk is read, so callers that arrive during the read
// share it too.
QCoro::Task<CachedLinkPreview> resolve(QString fetchUrl) {
    if (const auto hit = memory().constFind(fetchUrl); hit != memory().constEnd()) co_return *hit;
    if (auto pending = inFlight().value(fetchUrl)) co_return co_await pending->wait();
    auto done = std::make_shared<core::Completer<CachedLinkPreview>>();
    // There is no suspension between the two checks above and this line, so two callers cannot
    // both start a lookup for one address.
    inFlight().insert(fetchUrl, done);
    CachedLinkPreview entry;
    const std::optional<PersistedLinkPreview> disk = co_await LinkPreviewPersistentCache::instance().read(fetchUrl);
    if (disk) {
        entry = fromPersisted(*disk);
        memory().insert(fetchUrl, entry);
    } else {
        std::optional<LinkMetadata> meta;
        // A fetch that throws ends like one that found nothing, as a negative entry, so the
        // waiting callers still get an answer.
        try {
            meta = co_await fetchLinkMetadata(fetchUrl, kMetadataTimeoutMs);
        } catch (...) {
            meta.reset();
        }
        entry = CachedLinkPreview{meta, !meta};
        // Memory is filled before the disk write is awaited, so new callers are answered during
        // it; those already waiting get theirs after it.
        memory().insert(fetchUrl, entry);
        co_await LinkPreviewPersistentCache::instance().write(fetchUrl, entry.negative, meta);
    }
    // By now the answer is in memory, so a caller arriving after the removal finds it there and
    // starts no second fetch.
    inFlight().remove(fetchUrl);
    done->complete(entry);
    co_return entry;
}

void forgetForTests() {
    memory().clear();
    inFlight().clear();
}

}  // namespace velm::app::link_preview
