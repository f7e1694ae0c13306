/*
 * Builds a one-line text form of a user for display.
 */
#include "velm_chat/models/chat_user.h"

namespace velm::chat {

QString ChatUser::toString() const {
    return QStringLiteral("ChatUser(id: ") + id + QStringLiteral(", displayName: ") + displayName + QLatin1Char(')');
}

}  // namespace velm::chat
