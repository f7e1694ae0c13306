#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

namespace velm::devserver {

// Token buckets by key, shared by the serving threads: each key may spend `limit`
// requests per window, refilled evenly. limit <= 0 turns the limiter off.
class RateLimiter {
public:
    RateLimiter(int limit, qint64 windowMs) : limit_(limit), windowMs_(windowMs) {}

    // Spends one request of the key; false when its bucket is empty.
    bool tryAcquire(const QString& key);

private:
    struct Bucket {
        double tokens;
        qint64 atMs;
    };
    double refilled(const Bucket& bucket, qint64 nowMs) const;

    const int limit_;
    const qint64 windowMs_;
    QMutex mutex_;  // the buckets are spent from every worker thread
    QHash<QString, Bucket> buckets_;
};

}  // namespace velm::devserver
