/*
 * Keeps one process-wide option map behind a mutex: initialize replaces the whole map, and current
 * returns a copy made under the lock.
 */
#include "velm_chat/services/call/webrtc_global_options.h"

#include <mutex>

namespace velm::chat {

namespace {
std::mutex mutex;
QVariantMap options;
}  // namespace

QCoro::Task<> WebRtcGlobalOptions::initialize(QVariantMap given) {
    {
        std::lock_guard lock(mutex);
        options = std::move(given);
    }
    co_return;
}

QVariantMap WebRtcGlobalOptions::current() {
    std::lock_guard lock(mutex);
    return options;
}

}  // namespace velm::chat
