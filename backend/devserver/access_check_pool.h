#pragma once

#include "backend/devserver/topic_access.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QThreadStorage>

#include <functional>

namespace velm::devserver {

class PgConnection;

// Private-topic access checks on threads of their own, each with its own database
// connection, so that the serving thread never waits on one. Answers arrive on the
// thread that owns the pool.
class AccessCheckPool : public QObject {
    Q_OBJECT
public:
    struct Query {
        QString topic;  // without the "realtime:" prefix
        QString role;
        QJsonObject claims;
        QString event;        // of the message whose writing is judged; none for a join
        QJsonObject payload;
    };

    AccessCheckPool(QByteArray conninfo, int threads, QObject* parent = nullptr);
    ~AccessCheckPool() override;

    // done gets the rights of each query, in order, on the owner's thread.
    void check(QList<Query> queries, std::function<void(const QList<TopicRights>&)> done);

private:
    QByteArray conninfo_;
    QThreadStorage<PgConnection*> connections_;
    QThreadPool pool_;
};

}  // namespace velm::devserver
