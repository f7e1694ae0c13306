#include "velm_rodavuz/services/handed_off_files.h"

#include "core/clock.h"
#include "core/thread_context.h"
#include "platform/private_files.h"

#include <QDir>
#include <QFile>

#include <map>

namespace velm::app::HandedOffFiles {

namespace {
const QString kFolder = QStringLiteral("handed_off");

// The removal waiting for each file handed on from this thread (a fired one stays until the
// same path is handed on again).
struct Pending {
    std::map<QString, core::TimerHandle> timers;
};
Pending& pending() { return core::ThreadContext::local<Pending>(); }
}  // namespace

QString folderIn(const QString& temporaryFolder) {
    const QString folder = temporaryFolder + QLatin1Char('/') + kFolder;
    return platform::ensurePrivateFolder(folder) ? folder : QString();
}

void removeLater(const QString& path) {
    // The earlier timer of the same path is cancelled as it is replaced.
    pending().timers[path] = core::clock().singleShot(kKeepMs, [path] { QFile::remove(path); });
}

void removeLeftovers(const QString& temporaryFolder) {
    QDir(temporaryFolder + QLatin1Char('/') + kFolder).removeRecursively();
}

}  // namespace velm::app::HandedOffFiles
