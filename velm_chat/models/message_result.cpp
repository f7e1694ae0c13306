/*
 * Builds success and failure answers and their text form. Each factory fills only its own side, so
 * a success starts without an error and a failure without ids, and the text form picks the side by
 * the success flag.
 */
#include "velm_chat/models/message_result.h"

namespace velm::chat {

namespace {
QString orNull(const std::optional<QString>& value) { return value.value_or(QStringLiteral("null")); }
}  // namespace

MessageResult MessageResult::succeeded(const QString& conversationId) {
    MessageResult r;
    r.success = true;
    r.conversationId = conversationId;
    return r;
}

MessageResult MessageResult::failure(const QString& error) {
    MessageResult r;
    r.error = error;
    return r;
}

QString MessageResult::toString() const {
    if (success) {
        return QStringLiteral("MessageResult.success(messageId: ") + orNull(messageId) +
               QStringLiteral(", conversationId: ") + orNull(conversationId) + QLatin1Char(')');
    }
    return QStringLiteral("MessageResult.failure(error: ") + orNull(error) + QLatin1Char(')');
}

}  // namespace velm::chat
