/*
 * Records, looks up and prunes the markers of deleted messages. The class holds no state: each
 * query goes through db() to the ChatDatabase that this object is part of.
 */
#include "velm_chat/database/tombstone_queries.h"

#include "velm_chat/database/chat_database.h"

namespace velm::chat {

namespace {
const ColumnDesc& tombstoneColumn(const char* name) {
    return DeletedMessageTombstone::schema().column(QString::fromLatin1(name));
}
}  // namespace

// The downcast is valid only while the object really is a ChatDatabase, so this class must not be
// instantiated on its own.
ChatDatabase& TombstoneQueries::db() { return static_cast<ChatDatabase&>(*this); }

void TombstoneQueries::recordDeletedMessageTombstone(const QString& messageId, const QString& conversationId) {
    auto row = DeletedMessageTombstonesCompanion::insert(messageId, conversationId);
    // Set explicitly so that a conflicting insert refreshes the time as well.
    row.deletedAt = core::DateTime::now();
    // Deleted again: the tombstone takes the newest time and the given conversation.
    db().insertOnConflictUpdate(row);
}

bool TombstoneQueries::isMessageTombstoned(const QString& messageId) {
    return db().hasRow(QStringLiteral("SELECT 1 FROM \"deleted_message_tombstones\" WHERE \"message_id\" = ?"),
                       {messageId});
}

QSet<QString> TombstoneQueries::tombstonedMessageIdsForChat(const QString& conversationId) {
    QSet<QString> ids;
    // The filter's SQL holds the condition and its params the bound value, so both must go into
    // the same select.
    Filter f = Filter::equals(tombstoneColumn("conversation_id"), conversationId);
    for (const auto& r : db().select(
             QStringLiteral("SELECT \"message_id\" FROM \"deleted_message_tombstones\" WHERE ") + f.sql, f.params)) {
        ids.insert(r.at(0).toText());
    }
    return ids;
}

qint64 TombstoneQueries::pruneDeletedMessageTombstones(const core::DateTime& cutoff) {
    // The comparison is strict: a tombstone exactly at the cut-off stays.
    return db().deleteWhere(DeletedMessageTombstone::schema(),
                            Filter::compare(tombstoneColumn("deleted_at"), "<", cutoff));
}

}  // namespace velm::chat
