#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace velm::login {

// The signed-in account as the login package knows it.
struct User {
    QString id;
    QString email;
    QString username;
    QString name;
    std::optional<QString> avatarUrl;

    bool operator==(const User&) const = default;
    // "id", "email", "username", "name", and "avatar_url" when there is one.
    QJsonObject toJson() const;
    // "User(id: …, email: …, username: …, name: …)"; the avatar is not shown.
    QString toString() const;
};

}  // namespace velm::login
