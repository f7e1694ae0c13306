#pragma once

#include <QString>

namespace velm::chat {

// Names of the secure-store entries of the identity key.
inline QString privateKeyEntry(const QString& userId) { return QStringLiteral("private_key_") + userId; }
inline QString deviceKeyIdEntry(const QString& userId) { return QStringLiteral("device_key_id_") + userId; }
// A reset's candidate scalar while the backend has not confirmed it.
inline QString pendingPrivateKeyEntry(const QString& userId) {
    return QStringLiteral("pending_private_key_") + userId;
}

}  // namespace velm::chat
