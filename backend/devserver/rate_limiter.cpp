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

RateLimiter::Bucket& RateLimiter::current(const QString& key) {
    const qint64 now = core::clock().monotonicMs();
    if (buckets_.size() > kPruneAt) {
        buckets_.removeIf([&](const auto& entry) { return refilled(entry.value(), now) >= limit_; });
    }
    auto it = buckets_.find(key);
    if (it == buckets_.end()) it = buckets_.insert(key, Bucket{double(limit_), now});
    it->tokens = refilled(*it, now);
    it->atMs = now;
    return *it;
}

bool RateLimiter::tryAcquire(const QString& key, int count) {
    if (limit_ <= 0) return true;
    QMutexLocker lock(&mutex_);
    Bucket& bucket = current(key);
    if (bucket.tokens < double(count)) return false;
    bucket.tokens -= double(count);
    return true;
}

bool RateLimiter::holds(const QString& key, int count) {
    if (limit_ <= 0) return true;
    QMutexLocker lock(&mutex_);
    return current(key).tokens >= double(count);
}

}  // namespace velm::devserver
