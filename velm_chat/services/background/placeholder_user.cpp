#include "velm_chat/services/background/placeholder_user.h"

#include "velm_chat/database/tables/users_table.h"

namespace velm::chat::placeholder_user {

namespace {
constexpr qsizetype kShortIdChars = 8;
}

QString displayName(const QString& userId) { return QStringLiteral("User ") + userId.left(kShortIdChars); }

QString username(const QString& userId) { return QStringLiteral("user_") + userId.left(kShortIdChars); }

QString distinctUsername(const QString& userId) {
    // For a 36-character hyphenated id, 32 digits remain and the last 25 are kept, giving 30
    // characters with the prefix.
    return QStringLiteral("user_") + QString(userId).remove(QLatin1Char('-')).right(25);
}

bool isPlaceholder(const User& user) {
    return user.displayName == displayName(user.id) &&
           (user.username == username(user.id) || user.username == distinctUsername(user.id)) &&
           user.nickname.value_or(QString()).trimmed().isEmpty();
}

}  // namespace velm::chat::placeholder_user
