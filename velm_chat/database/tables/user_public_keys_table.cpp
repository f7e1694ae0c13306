/*
 * Builds the user_public_keys schema from the header's column list, without a partial row.
 */
#include "velm_chat/database/tables/user_public_keys_table.h"

namespace velm::chat {

VELM_DB_DEFINE_SCHEMA(UserPublicKey, VELM_USER_PUBLIC_KEYS_COLUMNS, "user_public_keys", "", QStringLiteral("key_id"))

}  // namespace velm::chat
