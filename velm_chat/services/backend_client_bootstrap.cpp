/*
 * Keeps one process-wide initializer and one HTTP transport behind a shared mutex; a later install
 * replaces the earlier value.
 */
#include "velm_chat/services/backend_client_bootstrap.h"

#include "supabase/http_transport.h"

#include <mutex>

namespace velm::chat {

namespace {
std::mutex mutex;
BackendClientBootstrap::Initializer installed;
std::shared_ptr<supabase::HttpTransport> installedTransport;
}  // namespace

void BackendClientBootstrap::install(Initializer initializer) {
    std::lock_guard lock(mutex);
    installed = std::move(initializer);
}

QCoro::Task<> BackendClientBootstrap::initialize(QString url, QString anonKey) {
    Initializer initializer;
    {
        // Copied out so that the lock is released before the co_await. Held across it, the mutex
        // would block other callers while the initializer runs, and an initializer calling
        // installTransport() would lock it twice on one thread.
        std::lock_guard lock(mutex);
        initializer = installed;
    }
    if (initializer) co_await initializer(std::move(url), std::move(anonKey));
}

void BackendClientBootstrap::installTransport(std::shared_ptr<supabase::HttpTransport> transport) {
    std::lock_guard lock(mutex);
    installedTransport = std::move(transport);
}

std::shared_ptr<supabase::HttpTransport> BackendClientBootstrap::transport() {
    std::lock_guard lock(mutex);
    return installedTransport;
}

}  // namespace velm::chat
