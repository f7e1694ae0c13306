/*
 * Maps message kinds to their stored names and back, with the names in the enumeration's
 * declaration order.
 */
#include "velm_chat/models/message_type.h"

namespace velm::chat {

const EnumNames<MessageType>& messageTypeNames() {
    static const EnumNames<MessageType> names(
        QStringLiteral("MessageType"),
        {QStringLiteral("text"), QStringLiteral("image"), QStringLiteral("audio"), QStringLiteral("voice"),
         QStringLiteral("video"), QStringLiteral("document"), QStringLiteral("location"), QStringLiteral("contact"),
         QStringLiteral("system"), QStringLiteral("reaction"), QStringLiteral("gif"), QStringLiteral("sticker")});
    return names;
}

MessageType messageTypeFromString(const QString& text) {
    // Matching is exact: image gives image, while Image gives text, so a caller cannot tell an
    // unknown name from a real text message.
    return messageTypeNames().fromName(text).value_or(MessageType::text);
}

}  // namespace velm::chat
