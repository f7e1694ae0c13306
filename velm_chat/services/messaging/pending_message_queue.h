#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace velm::chat {

// One message whose local save failed while it was being sent, kept in the preference
// "pending_message_queue" (a JSON array, oldest first) until recovery stores it.
struct PendingQueueEntry {
    QString messageId;
    QString conversationId;
    QString type = QStringLiteral("text");
    QString content;
    std::optional<QString> mediaPath;
    QString timestamp;              // local ISO-8601 without a zone
    std::optional<QString> ownerId;  // the account that sent it; none in entries of older versions
};

namespace pending_message_queue {

inline const QString kKey = QStringLiteral("pending_message_queue");

// The entry as stored: "messageId", "conversationId", "type", "content", "mediaPath",
// "timestamp", then "ownerId" when known.
QJsonObject toJson(const PendingQueueEntry& entry);

// Appends the entry in one locked read-modify-write; answers the number of entries.
// Throws when the stored value cannot be read (it is then left as it was).
int append(const PendingQueueEntry& entry);

// The stored entries as objects; throws when the value is not a JSON array of objects.
QList<QJsonObject> read();

// Removes the entries whose "messageId" is listed, in one locked read-modify-write, so
// that entries added meanwhile stay; answers how many entries remain.
int removeEntries(const QStringList& messageIds);

}  // namespace pending_message_queue
}  // namespace velm::chat
