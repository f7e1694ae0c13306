#pragma once

#include "core/date_time.h"

#include <QSet>
#include <QString>

namespace velm::chat {

class ChatDatabase;

// The hand-written queries of ChatDatabase on "deleted_message_tombstones", the
// tombstones of hard-deleted messages.
class TombstoneQueries {
public:
    void recordDeletedMessageTombstone(const QString& messageId, const QString& conversationId);
    bool isMessageTombstoned(const QString& messageId);
    QSet<QString> tombstonedMessageIdsForChat(const QString& conversationId);
    // Removes the tombstones deleted before the cut-off (as instants); answers how many.
    qint64 pruneDeletedMessageTombstones(const core::DateTime& cutoff);

protected:
    ~TombstoneQueries() = default;

private:
    ChatDatabase& db();
};

}  // namespace velm::chat
