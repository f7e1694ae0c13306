#include "backend/devserver/topic_access.h"

#include "backend/devserver/caller.h"
#include "backend/devserver/pg_connection.h"

#include <QJsonDocument>

namespace velm::devserver {

TopicRights TopicAccess::rights(const QString& topic, const QString& role, const QJsonObject& claims) {
    TopicRights rights;
    if (!isApiRole(role)) return rights;
    const QByteArray claimsText = QJsonDocument(claims).toJson(QJsonDocument::Compact);
    try {
        db_.exec("BEGIN");
        // A probe row written past the policies, then read back as the caller: the select
        // policies decide whether it shows.
        const auto probe = db_.exec("INSERT INTO realtime.messages (topic, extension, private) VALUES ($1, 'broadcast', true)"
                                    " RETURNING id",
                                    {topic.toUtf8()});
        db_.exec("SELECT set_config('role', $1, true), set_config('request.jwt.claims', $2, true),"
                 " set_config('realtime.topic', $3, true)",
                 {role.toUtf8(), claimsText, topic.toUtf8()});
        rights.read = !db_.exec("SELECT 1 FROM realtime.messages WHERE id = $1", {probe.rows.value(0).value(0)}).rows.isEmpty();
        db_.exec("SAVEPOINT velm_topic_write");
        try {
            db_.exec("INSERT INTO realtime.messages (topic, extension, private) VALUES ($1, 'broadcast', true)",
                     {topic.toUtf8()});
            rights.write = true;
        } catch (const PgError&) {
            db_.exec("ROLLBACK TO SAVEPOINT velm_topic_write");
        }
        db_.exec("ROLLBACK");
    } catch (const PgError&) {
        db_.rollbackQuietly();
        return {};
    }
    return rights;
}

}  // namespace velm::devserver
