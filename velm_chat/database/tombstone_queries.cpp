// The deletion-tombstone members of ChatDatabase.
#include "velm_chat/database/chat_database.h"

namespace velm::chat {

namespace {
const ColumnDesc& tombstoneColumn(const char* name) {
    return DeletedMessageTombstone::schema().column(QString::fromLatin1(name));
}
}  // namespace

void ChatDatabase::recordDeletedMessageTombstone(const QString& messageId, const QString& conversationId) {
    auto row = DeletedMessageTombstonesCompanion::insert(messageId, conversationId);
    row.deletedAt = core::DateTime::now();
    // Deleted again: the tombstone takes the newest time and the given conversation.
    insertOnConflictUpdate(row);
}

bool ChatDatabase::isMessageTombstoned(const QString& messageId) {
    return !select(QStringLiteral("SELECT 1 FROM \"deleted_message_tombstones\" WHERE \"message_id\" = ?"), {messageId})
                .empty();
}

QSet<QString> ChatDatabase::tombstonedMessageIdsForChat(const QString& conversationId) {
    QSet<QString> ids;
    Filter f = Filter::equals(tombstoneColumn("conversation_id"), conversationId);
    for (const auto& r : select(QStringLiteral("SELECT \"message_id\" FROM \"deleted_message_tombstones\" WHERE ") + f.sql,
                                f.params)) {
        ids.insert(r.at(0).toText());
    }
    return ids;
}

qint64 ChatDatabase::pruneDeletedMessageTombstones(const core::DateTime& cutoff) {
    return deleteWhere(DeletedMessageTombstone::schema(), Filter::compare(tombstoneColumn("deleted_at"), "<", cutoff));
}

}  // namespace velm::chat
