#include "velm_chat/services/transfer/media_path_resolver.h"

#include "core/completer.h"
#include "core/thread_context.h"
#include "platform/app_folders.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"

#include <QDir>
#include <QFileInfo>

#include <memory>
#include <stdexcept>

namespace velm::chat {

namespace {
struct Paths {
    QString documents;
    QString cache;
    std::shared_ptr<core::Completer<void>> pending;
};
Paths& paths() { return core::ThreadContext::local<Paths>(); }

// The media folders of the application-support folder, in the order a stale path is
// matched against them.
const QStringList& knownDirPrefixes() {
    static const QStringList prefixes = {
        QStringLiteral("cached_voices/"),  QStringLiteral("cached_images/"),     QStringLiteral("cached_videos/"),
        QStringLiteral("cached_documents/"), QStringLiteral("cached_stickers/"), QStringLiteral("video_thumbnails/"),
        QStringLiteral("voice_messages/"), QStringLiteral("image_messages/"),    QStringLiteral("video_messages/"),
        QStringLiteral("document_messages/"), QStringLiteral("sent_stickers/"),  QStringLiteral("temp_downloads/"),
        QStringLiteral("temp_uploads/")};
    return prefixes;
}

const QString& folderOrThrow(const QString& folder) {
    if (folder.isEmpty()) {
        throw StateError(QStringLiteral("MediaPathResolver not initialized. Call MediaPathResolver.initialize() first."));
    }
    return folder;
}

QString joined(const QString& root, const QString& rest) {
    return rest.isEmpty() ? root : root + QLatin1Char('/') + rest;
}

bool isInside(const QString& canonicalFile, const QString& folder) {
    const QString root = QFileInfo(folder).canonicalFilePath();
    return !root.isEmpty() && canonicalFile.startsWith(root + QLatin1Char('/'));
}
}  // namespace

QCoro::Task<> MediaPathResolver::initialize() {
    const auto& folders = platform::AppFolders::instance();
    const QString documents = folders.applicationSupport();
    const QString cache = folders.temporary();
    if (documents.isEmpty() || cache.isEmpty()) {
        throw std::runtime_error("MediaPathResolver: the platform gave no application-support or temporary folder");
    }
    paths().documents = documents;
    paths().cache = cache;
    Logger::info(QStringLiteral("MediaPathResolver initialized: documents=") + documents + QStringLiteral(", cache=") +
                 cache);
    co_return;
}

QCoro::Task<> MediaPathResolver::ensureInitialized() {
    if (!paths().documents.isEmpty() && !paths().cache.isEmpty()) co_return;
    if (auto pending = paths().pending) {
        co_await pending->wait();
        co_return;
    }
    auto done = std::make_shared<core::Completer<void>>();
    paths().pending = done;
    std::exception_ptr failure;
    try {
        co_await initialize();
    } catch (...) {
        failure = std::current_exception();
    }
    paths().pending.reset();
    if (failure) {
        done->fail(failure);
        std::rethrow_exception(failure);
    }
    done->complete();
}

QString MediaPathResolver::documentsPath() { return folderOrThrow(paths().documents); }

QString MediaPathResolver::cachePath() { return folderOrThrow(paths().cache); }

QString MediaPathResolver::resolve(const QString& stored) {
    if (stored.isEmpty() || stored.startsWith(QLatin1String("http"))) return stored;
    if (stored.startsWith(QLatin1String("cache:"))) {
        QString rest = stored.mid(6);
        while (rest.startsWith(QLatin1Char('/'))) rest.remove(0, 1);
        return joined(cachePath(), rest);
    }
    if (!QDir::isAbsolutePath(stored)) return joined(documentsPath(), stored);
    const QString documents = documentsPath();
    const QString& cache = paths().cache;
    if (stored.startsWith(documents) || (!cache.isEmpty() && stored.startsWith(cache))) return stored;
    for (const QString& prefix : knownDirPrefixes()) {
        const qsizetype at = stored.indexOf(prefix);
        if (at >= 0) return joined(documents, stored.mid(at));
    }
    const qsizetype cacheAt = stored.indexOf(QLatin1String("/cache/"));
    if (cacheAt >= 0) return joined(cachePath(), stored.mid(cacheAt + 7));
    Logger::warning(QStringLiteral("MediaPathResolver: Could not resolve stale absolute path: ") + stored);
    return stored;
}

bool MediaPathResolver::isOwnMediaFile(const QString& absolutePath) {
    if (absolutePath.startsWith(QLatin1String("http")) || !QDir::isAbsolutePath(absolutePath)) return false;
    const Paths& p = paths();
    if (p.documents.isEmpty() || p.cache.isEmpty()) return false;
    const QString file = QFileInfo(absolutePath).canonicalFilePath();
    if (file.isEmpty()) return false;
    if (isInside(file, p.cache)) return true;
    for (const QString& prefix : knownDirPrefixes()) {
        if (isInside(file, joined(p.documents, prefix.chopped(1)))) return true;
    }
    return false;
}

}  // namespace velm::chat
