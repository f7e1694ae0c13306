/*
 * Turns one database answer into a pair of flags: the role, claims and message go out as bound
 * parameters, and a small integer comes back whose bits are the rights.
 */
#include "backend/devserver/topic_access.h"

#include "backend/devserver/caller.h"
#include "backend/devserver/pg_connection.h"

#include <QJsonDocument>

namespace velm::devserver {

TopicRights TopicAccess::rights(const QString& topic, const QString& role, const QJsonObject& claims,
                                const QString& event, const QJsonObject& payload) {
    TopicRights rights;
    // Any other role name stops here with both flags false and never reaches the SQL function.
    if (!isApiRole(role)) return rights;
    try {
        // One statement: the select and insert policies of realtime.messages decide, and
        // nothing it writes stays.
        const auto answer = db_.exec("SELECT devbackend.topic_rights($1, $2, $3::jsonb, $4, $5::jsonb)",
                                     {topic.toUtf8(), role.toUtf8(), QJsonDocument(claims).toJson(QJsonDocument::Compact),
                                      event.isEmpty() ? SqlValue() : SqlValue(event.toUtf8()),
                                      payload.isEmpty() ? SqlValue() : SqlValue(QJsonDocument(payload).toJson(QJsonDocument::Compact))});
        // A missing row, a NULL or text that is no number becomes 0, so neither right; 1 is read
        // alone, 2 write alone, 3 both.
        const int bits = QByteArray(answer.rows.value(0).value(0).value_or("0")).toInt();
        rights.read = bits & 1;
        rights.write = bits & 2;
    } catch (const PgError&) {
        // The connection outlives this call, so a transaction left failed by the error must not
        // meet the next query.
        db_.rollbackQuietly();
        return {};
    }
    return rights;
}

}  // namespace velm::devserver
