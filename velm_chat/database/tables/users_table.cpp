/*
 * Defines the users schema and its partial row, with an insert form that fills the required
 * columns.
 */
#include "velm_chat/database/tables/users_table.h"

namespace velm::chat {

VELM_DB_DEFINE_COMPANION(UsersCompanion)
VELM_DB_DEFINE_SCHEMA(User, VELM_USERS_COLUMNS, "users", "UsersCompanion", QStringLiteral("id"))

UsersCompanion UsersCompanion::insert(QString id, QString username, QString displayName, QString preferredTheme) {
    // Optional profile columns stay unset here; callers can assign them on the result.
    UsersCompanion c;
    c.id = std::move(id);
    c.username = std::move(username);
    c.displayName = std::move(displayName);
    c.preferredTheme = std::move(preferredTheme);
    return c;
}

}  // namespace velm::chat
