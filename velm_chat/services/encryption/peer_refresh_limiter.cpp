/*
 * Allows one key refresh per peer per interval, measured on the monotonic clock from the last
 * refresh it allowed.
 */
#include "velm_chat/services/encryption/peer_refresh_limiter.h"

#include "core/clock.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat::encryption {

bool PeerRefreshLimiter::mayRefresh(const QString& peerUserId) {
    const qint64 now = core::clock().monotonicMs();
    const auto last = lastRefreshMs_.constFind(peerUserId);
    if (last != lastRefreshMs_.constEnd() && now - *last < kIntervalMs) {
        Logger::warning(what_ + QStringLiteral(" failed again; the key of ") + peerUserId + QStringLiteral(" was refreshed ") +
                        QString::number((now - *last) / 1000) + QStringLiteral(" s ago — not refreshing it again yet"));
        return false;
    }
    // Only an allowed refresh moves the time. If refusals did too, a steady run of failures could
    // hold off the next refresh for ever.
    lastRefreshMs_.insert(peerUserId, now);
    return true;
}

}  // namespace velm::chat::encryption
