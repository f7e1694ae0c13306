#pragma once

#include <QString>
#include <QStringList>

namespace velm::chat {

// Names of the secure-store entries of the identity key.
inline QString privateKeyEntry(const QString& userId) { return QStringLiteral("private_key_") + userId; }
inline QString deviceKeyIdEntry(const QString& userId) { return QStringLiteral("device_key_id_") + userId; }
// The history transfer key that a link brought to this device.
inline QString historyTransferKeyEntry(const QString& userId) {
    return QStringLiteral("history_transfer_key_") + userId;
}
// A reset's candidate scalar while the backend has not confirmed it.
inline QString pendingPrivateKeyEntry(const QString& userId) {
    return QStringLiteral("pending_private_key_") + userId;
}

// A conversation whose pairwise secret and group keys an account may hold on this device.
struct KeyedConversation {
    QString id;
    QStringList participantIds;
};

namespace encryption {

// What a private key entry holds on a device that cannot do ECDH.
inline QString noKeyPlaceholder() { return QStringLiteral("ECDH_NOT_SUPPORTED_ON_DEVICE"); }

// The pairwise secret of a direct conversation and the note of the peer key it came from.
inline QString sharedSecretEntry(const QString& conversationId) {
    return QStringLiteral("shared_secret_") + conversationId;
}
inline QString secretMetaEntry(const QString& conversationId) { return QStringLiteral("secret_meta_") + conversationId; }
inline bool isSecretEntry(const QString& key) {
    return key.startsWith(QStringLiteral("shared_secret_")) || key.startsWith(QStringLiteral("secret_meta_"));
}
inline QString groupKeyEntryPrefix(const QString& conversationId) {
    return QStringLiteral("group_symmetric_") + conversationId + QLatin1Char('_');
}
inline bool isGroupKeyEntry(const QString& key) { return key.startsWith(QStringLiteral("group_symmetric_")); }
inline QString groupKeyEntry(const QString& conversationId, qint64 epoch) {
    return groupKeyEntryPrefix(conversationId) + QString::number(epoch);
}

}  // namespace encryption
}  // namespace velm::chat
