#pragma once

#include "velm_chat/database/table_info.h"
#include "velm_chat/database/typed_row.h"

// The user_public_keys table: X(field, sqlName, type, nullability, default, minLength, maxLength, constraint).
#define VELM_USER_PUBLIC_KEYS_COLUMNS(X) \
    X(keyId, "key_id", Text, NotNull, nullptr, 36, 36, nullptr) \
    X(userId, "user_id", Text, NotNull, nullptr, 36, 36, nullptr) \
    X(publicKey, "public_key", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(keyVersion, "key_version", Integer, NotNull, nullptr, -1, -1, nullptr) \
    X(algorithm, "algorithm", Text, NotNull, "'ECDH_P256'", -1, -1, nullptr) \
    X(createdAt, "created_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr) \
    X(expiresAt, "expires_at", DateTime, Null, nullptr, -1, -1, nullptr) \
    X(isActive, "is_active", Boolean, NotNull, "1", -1, -1, nullptr) \
    X(keyType, "key_type", Text, NotNull, "'master'", -1, -1, nullptr)

namespace velm::chat {

// One row of "user_public_keys"; the table is never written through partial rows.
struct UserPublicKey {
    VELM_DB_ROW_BODY(UserPublicKey, VELM_USER_PUBLIC_KEYS_COLUMNS)
};

using UserPublicKeysTable = TableInfo<UserPublicKey>;

}  // namespace velm::chat
