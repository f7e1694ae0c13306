#include "velm_chat/services/media_path_resolver.h"

#include "core/thread_context.h"
#include "platform/app_folders.h"
#include "velm_chat/utils/logger.h"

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

}  // namespace velm::chat
