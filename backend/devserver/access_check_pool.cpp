/*
 * Runs batches of access queries on worker threads and posts the resulting list back to the pool's
 * owner. A worker opens its database connection on its first batch and keeps it for later ones.
 */
#include "backend/devserver/access_check_pool.h"

#include "backend/devserver/pg_connection.h"
#include "backend/devserver/pool_task.h"

#include <algorithm>

namespace velm::devserver {

AccessCheckPool::AccessCheckPool(QByteArray conninfo, int threads, QObject* parent)
    : QObject(parent), conninfo_(std::move(conninfo)) {
    // QThreadPool starts no queued work with a limit of zero, so at least one thread is kept.
    pool_.setMaxThreadCount(std::max(1, threads));
    pool_.setExpiryTimeout(-1);  // threads keep their connections
}

// Running tasks reach conninfo_ and connections_ through this, so they must end before the members
// go.
AccessCheckPool::~AccessCheckPool() {
    // Answers that arrive meanwhile are posted to this object and dropped with it.
    pool_.waitForDone();
}

void AccessCheckPool::check(QList<Query> queries, std::function<void(const QList<TopicRights>&)> done) {
    runThenPost(pool_, this, [this, queries = std::move(queries)] {
        // The storage owns the connection and deletes it when its thread ends.
        if (!connections_.hasLocalData()) connections_.setLocalData(new PgConnection(conninfo_));
        TopicAccess access(*connections_.localData());
        QList<TopicRights> rights;
        for (const auto& q : queries) rights.append(access.rights(q.topic, q.role, q.claims, q.event, q.payload));
        return rights;
    }, [done = std::move(done)](const QList<TopicRights>& rights) { done(rights); });
}

}  // namespace velm::devserver
