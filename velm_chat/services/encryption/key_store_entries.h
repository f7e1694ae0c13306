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

// Every entry the keys of an account's conversations leave begins with the account's
// prefix, so that its wipe takes them all, also those of chats no longer in its database and
// with other accounts keeping keys here.
inline QString accountSecretsPrefix(const QString& userId) { return QStringLiteral("account_") + userId + QLatin1Char('_'); }

// The pairwise secret of a direct conversation and the note of the peer key it came from.
inline QString sharedSecretEntry(const QString& userId, const QString& conversationId) {
    return accountSecretsPrefix(userId) + QStringLiteral("shared_secret_") + conversationId;
}
inline QString secretMetaEntry(const QString& userId, const QString& conversationId) {
    return accountSecretsPrefix(userId) + QStringLiteral("secret_meta_") + conversationId;
}
inline QString groupKeyEntryPrefix(const QString& userId, const QString& conversationId) {
    return accountSecretsPrefix(userId) + QStringLiteral("group_symmetric_") + conversationId + QLatin1Char('_');
}
inline QString groupKeyEntry(const QString& userId, const QString& conversationId, qint64 epoch) {
    return groupKeyEntryPrefix(userId, conversationId) + QString::number(epoch);
}
// The conversation of a pairwise secret or its note, of any account or under its earlier
// name; empty for any other entry. Account and conversation ids hold no underscore runs
// like the kinds' names.
inline QString pairwiseConversationOf(const QString& key) {
    static const QString kinds[] = {QStringLiteral("shared_secret_"), QStringLiteral("secret_meta_")};
    const QString account = QStringLiteral("account_");
    for (const QString& kind : kinds) {
        if (key.startsWith(kind)) return key.mid(kind.size());
        if (!key.startsWith(account)) continue;
        const qsizetype at = key.indexOf(QLatin1Char('_') + kind, account.size());
        if (at > account.size()) return key.mid(at + 1 + kind.size());
    }
    return {};
}

// Names of earlier versions, by conversation only: read once more and moved under the
// account's name; the wipe of an account goes by the chats it knows for what is left.
namespace legacy {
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
}  // namespace legacy

}  // namespace encryption
}  // namespace velm::chat
