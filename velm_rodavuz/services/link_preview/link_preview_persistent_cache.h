#pragma once

#include "core/async.h"
#include "velm_rodavuz/services/link_preview/link_metadata.h"

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

// The folder the link preview caches and the outside picture caches live in: the signed-in
// account's folder below the application-support folder, which is unset until recorded and
// then kept for the process. Empty with no account signed in: nothing is read or written.
namespace link_preview_support {
QString recordedDir();
// Records the platform's application-support folder when none is recorded yet.
void record();
// Tests: forgets the recorded folder.
void forgetForTests();
}  // namespace link_preview_support

// A lookup's answer: the metadata of a positive entry, or a negative one without.
struct PersistedLinkPreview {
    std::optional<LinkMetadata> metadata;
    bool negative = false;
};

// The metadata of at most 80 links across runs, in "link_preview_og_v1.json" of the
// application-support folder; the oldest written leaves first. Never throws to its caller.
class LinkPreviewPersistentCache {
public:
    static constexpr int kMaxEntries = 80;
    static LinkPreviewPersistentCache& instance();

    QCoro::Task<> prepareSupportDir();
    QCoro::Task<std::optional<PersistedLinkPreview>> read(QString fetchUrl);
    // Without the lock and without recording the folder: nothing while none is recorded.
    std::optional<PersistedLinkPreview> readSync(const QString& fetchUrl) const;
    // A positive write without metadata stores nothing.
    QCoro::Task<> write(QString fetchUrl, bool negative, std::optional<LinkMetadata> metadata);

private:
    core::AsyncMutex mutex_;
};

}  // namespace velm::app
