#include "velm_login/models/user.h"

namespace velm::login {

QJsonObject User::toJson() const {
    QJsonObject o{{"id", id}, {"email", email}, {"username", username}, {"name", name}};
    if (avatarUrl) o.insert(QStringLiteral("avatar_url"), *avatarUrl);
    return o;
}

QString User::toString() const {
    return QStringLiteral("User(id: ") + id + QStringLiteral(", email: ") + email + QStringLiteral(", username: ") +
           username + QStringLiteral(", name: ") + name + QLatin1Char(')');
}

}  // namespace velm::login
