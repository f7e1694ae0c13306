#include "backend/devserver/rate_limiter.h"

#include "core/clock.h"

#include <algorithm>

namespace velm::devserver {
namespace {

// Past this many keys, the full buckets (keys not seen for a window) are dropped.
constexpr qsizetype kPruneAt = 10000;

}  // namespace

double RateLimiter::refilled(const Bucket& bucket, qint64 nowMs) const {
    const double perMs = double(limit_) / double(std::max<qint64>(windowMs_, 1));
    return std::min(double(limit_), bucket.tokens + double(nowMs - bucket.atMs) * perMs);
}

bool RateLimiter::tryAcquire(const QString& key) {
    if (limit_ <= 0) return true;
    const qint64 now = core::clock().monotonicMs();
    QMutexLocker lock(&mutex_);
    if (buckets_.size() > kPruneAt) {
        buckets_.removeIf([&](const auto& entry) { return refilled(entry.value(), now) >= limit_; });
    }
    auto it = buckets_.find(key);
    if (it == buckets_.end()) it = buckets_.insert(key, Bucket{double(limit_), now});
    it->tokens = refilled(*it, now);
    it->atMs = now;
    if (it->tokens < 1.0) return false;
    it->tokens -= 1.0;
    return true;
}

}  // namespace velm::devserver
