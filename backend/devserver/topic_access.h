#pragma once

#include <QJsonObject>
#include <QString>

namespace velm::devserver {

class PgConnection;

struct TopicRights {
    bool read = false;   // may join and receive
    bool write = false;  // may broadcast
};

// The rights of a role with its claims on a private broadcast topic, as the select and
// insert policies of realtime.messages grant them with realtime.topic() set to the topic.
class TopicAccess {
public:
    explicit TopicAccess(PgConnection& ownerDb) : db_(ownerDb) {}

    // topic: without the "realtime:" prefix; event and payload: of the message whose
    // writing is judged (none for a join). A database failure grants nothing.
    TopicRights rights(const QString& topic, const QString& role, const QJsonObject& claims, const QString& event = {},
                       const QJsonObject& payload = {});

private:
    PgConnection& db_;
};

}  // namespace velm::devserver
