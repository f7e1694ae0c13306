/*
 * Keeps the messages that wait for recovery as one JSON text in a single preference. The writers
 * pass the preference's update call a lambda that decodes the whole list, changes it and encodes
 * it again. A decode that throws leaves the lambda before any new text exists. Reading decodes the
 * same text and writes nothing.
 */
#include "velm_chat/services/messaging/pending_message_queue.h"

#include "core/ordered_json.h"
#include "platform/preferences.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <stdexcept>

namespace velm::chat::pending_message_queue {

namespace {

// QJsonObject iterates its keys sorted by name, so without this list "content" would be written
// before "messageId".
const QStringList kKeyOrder{QStringLiteral("messageId"), QStringLiteral("conversationId"), QStringLiteral("type"),
                            QStringLiteral("content"),   QStringLiteral("mediaPath"),      QStringLiteral("timestamp"),
                            QStringLiteral("ownerId")};

QList<QJsonObject> decode(const std::optional<QJsonValue>& stored) {
    // An absent, null or blank value is an empty queue, but a wrong type or broken JSON throws.
    // Taken as empty, it would be overwritten by the next append with a list of one.
    if (!stored || stored->isNull() || stored->isUndefined()) return {};
    if (!stored->isString()) throw std::runtime_error("pending_message_queue is not a text");
    const QString text = stored->toString();
    if (text.trimmed().isEmpty()) return {};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        throw std::runtime_error("pending_message_queue is not a JSON list");
    QList<QJsonObject> entries;
    for (const QJsonValue& value : document.array()) {
        // One bad element rejects the whole list; skipping it would lose it at the next rewrite.
        if (!value.isObject()) throw std::runtime_error("pending_message_queue holds an entry that is not an object");
        entries << value.toObject();
    }
    return entries;
}

// Known keys in their fixed order, then any others as they come.
core::OrderedJsonObject ordered(const QJsonObject& entry) {
    core::OrderedJsonObject out;
    for (const QString& key : kKeyOrder) {
        if (entry.contains(key)) out.insert(key, entry.value(key));
    }
    // Keys this code does not know survive a rewrite: {"a", "messageId", "type"} comes out as
    // messageId, type, a.
    for (auto it = entry.begin(); it != entry.end(); ++it) {
        if (!kKeyOrder.contains(it.key())) out.insert(it.key(), it.value());
    }
    return out;
}

QString encode(const QList<QJsonObject>& entries) {
    core::OrderedJsonArray array;
    for (const QJsonObject& entry : entries) array.append(ordered(entry));
    return QString::fromUtf8(array.toJson());
}

}  // namespace

QJsonObject toJson(const PendingQueueEntry& entry) {
    QJsonObject out{{QStringLiteral("messageId"), entry.messageId},
                    {QStringLiteral("conversationId"), entry.conversationId},
                    {QStringLiteral("type"), entry.type},
                    {QStringLiteral("content"), entry.content},
                    {QStringLiteral("mediaPath"), entry.mediaPath ? QJsonValue(*entry.mediaPath) : QJsonValue()},
                    {QStringLiteral("timestamp"), entry.timestamp}};
    // An unknown owner leaves the key out, while a missing media path is stored as an explicit
    // null.
    if (entry.ownerId) out.insert(QStringLiteral("ownerId"), *entry.ownerId);
    return out;
}

int append(const PendingQueueEntry& entry) {
    int count = 0;
    platform::Preferences::instance().update(kKey, [&](const std::optional<QJsonValue>& stored) {
        QList<QJsonObject> entries = decode(stored);
        entries << toJson(entry);
        // Counts the new entry too: two stored entries answer 3. Ids are not compared, so
        // appending the same message twice keeps two entries.
        count = static_cast<int>(entries.size());
        return std::optional<QJsonValue>(encode(entries));
    });
    return count;
}

QList<QJsonObject> read() {
    const auto stored = platform::Preferences::instance().getString(kKey);
    if (!stored) return {};
    return decode(QJsonValue(*stored));
}

int removeEntries(const QStringList& messageIds) {
    int remaining = 0;
    platform::Preferences::instance().update(kKey, [&](const std::optional<QJsonValue>& stored) {
        QList<QJsonObject> kept;
        for (const QJsonObject& entry : decode(stored)) {
            const QJsonValue id = entry.value(QStringLiteral("messageId"));
            // Drops every entry with a listed id, duplicates included. An entry whose id is
            // missing or not a string can't match and stays.
            if (id.isString() && messageIds.contains(id.toString())) continue;
            kept << entry;
        }
        remaining = static_cast<int>(kept.size());
        // An emptied queue is stored as "[]", which decodes to an empty list again.
        return std::optional<QJsonValue>(kept.isEmpty() ? QStringLiteral("[]") : encode(kept));
    });
    return remaining;
}

}  // namespace velm::chat::pending_message_queue
