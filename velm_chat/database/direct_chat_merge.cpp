#include "velm_chat/database/direct_chat_merge.h"

#include "velm_chat/database/sqlite.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

namespace {
// The direct rows that name a real peer.
const QString kDirectWithPeer = QStringLiteral(
    "type = 'direct' AND participant_id IS NOT NULL AND participant_id <> '' AND participant_id <> 'unknown'");
}  // namespace

bool isDirectPeer(const QString& peer) {
    return !peer.trimmed().isEmpty() && peer != QLatin1String("unknown");
}

QStringList otherDirectChatsOf(sqlite::Connection& connection, const QString& peer, const QString& keep) {
    QStringList ids;
    if (!isDirectPeer(peer)) return ids;
    for (const sqlite::SqlRow& row : connection.select(
             QStringLiteral("SELECT id FROM chats WHERE ") + kDirectWithPeer + QStringLiteral(" AND participant_id = ? AND id <> ?"),
             {peer, keep}))
        ids << row.at(0).toText();
    return ids;
}

void mergeChatInto(sqlite::Connection& connection, const QString& from, const QString& into) {
    if (from == into) return;
    const qint64 moved =
        connection.execute(QStringLiteral("UPDATE messages SET conversation_id = ? WHERE conversation_id = ?"), {into, from});
    connection.execute(QStringLiteral("UPDATE deleted_message_tombstones SET conversation_id = ? WHERE conversation_id = ?"),
                       {into, from});
    connection.execute(QStringLiteral("DELETE FROM chats WHERE id = ?"), {from});
    Logger::info(QStringLiteral("[CHAT_MERGE] direct chat ") + from + QStringLiteral(" merged into ") + into +
                 QStringLiteral(" (") + QString::number(moved) + QStringLiteral(" messages moved)"));
}

void mergeDuplicateDirectChats(sqlite::Connection& connection) {
    // Each peer's rows, the winner first: the newest message, then the larger id.
    const auto rows = connection.select(
        QStringLiteral("SELECT c.participant_id, c.id FROM chats c WHERE ") + kDirectWithPeer +
        QStringLiteral(" AND c.participant_id IN (SELECT participant_id FROM chats WHERE ") + kDirectWithPeer +
        QStringLiteral(" GROUP BY participant_id HAVING count(*) > 1) ORDER BY c.participant_id, "
                       "(SELECT max(m.sequence_number) FROM messages m WHERE m.conversation_id = c.id) DESC NULLS LAST, "
                       "c.id DESC"));
    QString peer;
    QString winner;
    for (const sqlite::SqlRow& row : rows) {
        const QString rowPeer = row.at(0).toText();
        const QString id = row.at(1).toText();
        if (rowPeer != peer) {
            peer = rowPeer;
            winner = id;
            continue;
        }
        mergeChatInto(connection, id, winner);
    }
    connection.execute(QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ") + QLatin1String(kDirectPeerIndex) +
                       QStringLiteral(" ON chats(participant_id) WHERE ") + kDirectWithPeer);
}

}  // namespace velm::chat
