#pragma once

#include <QString>

namespace velm::chat {

struct User;

// The stand-in a wake-up stores for a sender it has no profile of: "User " and "user_" with
// the id's first 8 characters.
namespace placeholder_user {

QString displayName(const QString& userId);
QString username(const QString& userId);
// The user name when another person's row holds the short one (two ids that begin alike):
// "user_" with the id's last 25 hex digits, which fits the column and no other person has.
QString distinctUsername(const QString& userId);
// Whether the stored row is still that stand-in (no real name has reached it).
bool isPlaceholder(const User& user);

}  // namespace placeholder_user

}  // namespace velm::chat
