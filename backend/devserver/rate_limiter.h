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

    // Spends count requests of the key; false, and nothing spent, when its bucket holds fewer.
    bool tryAcquire(const QString& key, int count = 1);
    // Whether the key's bucket holds count requests now; spends nothing.
    bool holds(const QString& key, int count);

private:
    struct Bucket {
        double tokens;
        qint64 atMs;
    };
    double refilled(const Bucket& bucket, qint64 nowMs) const;
    // The key's bucket, refilled to now; the mutex is held.
    Bucket& current(const QString& key);

    const int limit_;
    const qint64 windowMs_;
    QMutex mutex_;  // the buckets are spent from every worker thread
    QHash<QString, Bucket> buckets_;
};

}  // namespace velm::devserver
