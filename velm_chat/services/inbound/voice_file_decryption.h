#pragma once

#include "velm_chat/crypto/secure_bytes.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/models/encrypted_data.h"
#include "velm_chat/services/transfer/download_services.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class ReceivedMediaServices;

// The voice player's opening of a voice note whose file is still encrypted (".enc"): the
// bytes decrypted in memory with the pairwise key, or with the group key of the epoch the
// server names, written beside it as "decrypted_<name>.m4a".
namespace voice_file_decryption {

struct Deps {
    std::function<std::optional<QString>()> currentUserId;
    std::function<std::optional<Message>(const QString& id)> messageById;
    std::function<bool(const QString& conversationId)> provablyGroup;
    std::function<QCoro::Task<EpochAnswer>(QString messageId)> epochOf;
    std::function<QCoro::Task<crypto::SecureBytes>(QString conversationId, QString ownUserId, qint64 epoch)> groupKey;
    // The peer of a direct note: the sender, or for an own note sent from another device
    // of the account the chat's other member.
    std::function<QCoro::Task<std::optional<QString>>(QString conversationId, QString ownUserId, QString senderId)> peerOf;
    std::function<QCoro::Task<crypto::SecureBytes>(EncryptedData data, QString ownUserId, QString peerUserId,
                                                   QString conversationId)>
        decryptPairwise;
    std::function<QCoro::Task<crypto::SecureBytes>(EncryptedData data, crypto::SecureBytes groupKey)> decryptGroup;
};

// The decrypted file's path, or none (each reason logged).
QCoro::Task<std::optional<QString>> decrypt(Deps deps, QString messageId, QString path);

// The deps over the chat library's received-media services.
Deps over(std::shared_ptr<ReceivedMediaServices> services);

}  // namespace voice_file_decryption
}  // namespace velm::chat
