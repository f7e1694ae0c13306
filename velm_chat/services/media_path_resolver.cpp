#include "velm_chat/services/media_path_resolver.h"

#include "core/thread_context.h"
#include "platform/app_folders.h"
#include "velm_chat/utils/logger.h"

#include <QDir>
#include <QStringList>

#include <stdexcept>

namespace velm::chat {

namespace {
struct Paths {
    QString documents;
    QString cache;
};
Paths& paths() { return core::ThreadContext::local<Paths>(); }
}  // namespace

QCoro::Task<> MediaPathResolver::initialize() {
    const auto& folders = platform::AppFolders::instance();
    const QString documents = folders.applicationSupport();
    const QString cache = folders.temporary();
    if (documents.isEmpty() || cache.isEmpty()) {
        throw std::runtime_error("MediaPathResolver: the platform gave no application-support or temporary folder");
    }
    paths() = Paths{documents, cache};
    Logger::info(QStringLiteral("MediaPathResolver initialized: documents=") + documents + QStringLiteral(", cache=") +
                 cache);
    co_return;
}

QString MediaPathResolver::documentsPath() { return paths().documents; }

QString MediaPathResolver::cachePath() { return paths().cache; }

namespace {
// The media folders that stored absolute paths run through, below the application-support
// folder of whichever installation wrote them.
bool isMediaFolder(const QString& segment) {
    return segment.startsWith(u"cached_") || segment == u"temp_uploads" || segment == u"temp_downloads" ||
           segment == u"video_thumbnails" || segment.startsWith(u"sent_");
}
}  // namespace

QString MediaPathResolver::resolve(const QString& storedPath) {
    if (storedPath.isEmpty() || storedPath.startsWith(u"http")) return storedPath;
    const QString documents = documentsPath();
    const QString cache = cachePath();
    if (storedPath.startsWith(u"cache:")) {
        QString rest = storedPath.mid(6);
        while (rest.startsWith(QLatin1Char('/'))) rest.remove(0, 1);
        return QDir(cache).filePath(rest);
    }
    if (QDir::isRelativePath(storedPath)) return QDir(documents).filePath(storedPath);
    const QString clean = QDir::cleanPath(storedPath);
    for (const QString& root : {documents, cache}) {
        if (!root.isEmpty() && (clean == root || clean.startsWith(root + QLatin1Char('/')))) return storedPath;
    }
    const QStringList segments = clean.split(QLatin1Char('/'));
    for (qsizetype i = segments.size() - 2; i >= 0; --i) {
        if (isMediaFolder(segments[i]) && !documents.isEmpty()) {
            return QDir(documents).filePath(segments.mid(i).join(QLatin1Char('/')));
        }
    }
    Logger::warning(QStringLiteral("MediaPathResolver: Could not resolve stale absolute path: ") + storedPath);
    return storedPath;
}

}  // namespace velm::chat
