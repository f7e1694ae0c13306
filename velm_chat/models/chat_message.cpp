/*
 * Builds the JSON object of a message and reads the edit and forward fields of a server row. The
 * overloads that take a row only look up the keys and pass the values to the overloads that take
 * values, where the conversion happens, so both ways give the same result. Flags and counts in an
 * unexpected form become false or 0 instead of failing the row.
 */
#include "velm_chat/models/chat_message.h"

#include "core/ordered_json.h"

#include <cmath>
#include <limits>

namespace velm::chat {

namespace {

// Only exact forms count: 2, "TRUE" and "yes" are false, as is a missing value.
bool isTrueFlag(const QJsonValue& value) {
    if (value.isBool()) return value.toBool();
    if (value.isDouble()) return value.toDouble() == 1.0;
    if (value.isString()) return value.toString() == QLatin1String("true") || value.toString() == QLatin1String("1");
    return false;
}

// An integer as it is, a real cut toward zero (kept within int), anything else 0.
int countOf(const QJsonValue& value) {
    // A count sent as text, such as "3", gives 0, unlike the flags above.
    if (!value.isDouble()) return 0;
    const double d = std::trunc(value.toDouble());
    // NaN would slip past both limit checks below, and converting it to int is undefined.
    if (std::isnan(d)) return 0;
    // Limits come before the cast because an out-of-range conversion is undefined: 3e9 gives
    // 2147483647, while 2.9 gives 2.
    if (d >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (d <= double(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return int(d);
}

}  // namespace

// Uses the ordered object because QJsonObject would sort the keys.
core::OrderedJsonObject ChatMessage::toJson() const {
    core::OrderedJsonObject json;
    json.insert(QStringLiteral("conversation_id"), conversationId);
    json.insert(QStringLiteral("sender_id"), senderId);
    json.insert(QStringLiteral("content"), content);
    json.insert(QStringLiteral("message_type"), messageTypeNames().name(messageType));
    return json;
}

ChatMessage::EditMetadata ChatMessage::editMetadataFromServerMap(const QJsonObject& row) {
    return editMetadataFromServerMap(row.value(QStringLiteral("edited_at")), row.value(QStringLiteral("is_edited")));
}

ChatMessage::ForwardMetadata ChatMessage::forwardMetadataFromServerMap(const QJsonObject& row) {
    return forwardMetadataFromServerMap(row.value(QStringLiteral("forward_count")),
                                        row.value(QStringLiteral("forwarded_from")),
                                        row.value(QStringLiteral("is_forwarded")));
}

ChatMessage::EditMetadata ChatMessage::editMetadataFromServerMap(const QJsonValue& editedAt, const QJsonValue& isEdited) {
    // The two are read independently: a true flag with an unreadable time stays edited, without a
    // time.
    return EditMetadata{parseEditedAt(editedAt), isTrueFlag(isEdited)};
}

ChatMessage::ForwardMetadata ChatMessage::forwardMetadataFromServerMap(const QJsonValue& forwardCount,
                                                                       const QJsonValue& forwardedFrom,
                                                                       const QJsonValue& isForwarded) {
    return ForwardMetadata{countOf(forwardCount), forwardedFromString(forwardedFrom), isTrueFlag(isForwarded)};
}

std::optional<core::DateTime> ChatMessage::parseEditedAt(const QJsonValue& value) {
    // A number is not taken as a time; it gives none.
    if (!value.isString()) return std::nullopt;
    return core::DateTime::tryParse(value.toString());
}

std::optional<QString> ChatMessage::forwardedFromString(const QJsonValue& value) {
    if (value.isUndefined() || value.isNull()) return std::nullopt;
    if (value.isString()) {
        const QString text = value.toString();
        // An empty text means not forwarded from anyone, the same as null, whereas an empty object
        // is kept as text.
        if (text.isEmpty()) return std::nullopt;
        return text;
    }
    // An object (or any other value) is kept as its compact JSON text.
    return QString::fromUtf8(core::compactJson(value));
}

}  // namespace velm::chat
