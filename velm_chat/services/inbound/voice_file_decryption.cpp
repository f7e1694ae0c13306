#include "velm_chat/services/inbound/voice_file_decryption.h"

#include "core/async.h"
#include "platform/private_files.h"
#include "velm_chat/services/inbound/received_media_services.h"
#include "velm_chat/utils/logger.h"

#include <QFile>
#include <QFileInfo>

namespace velm::chat::voice_file_decryption {

QCoro::Task<std::optional<QString>> decrypt(Deps deps, QString messageId, QString path) {
    try {
        QFile encrypted(path);
        if (!QFileInfo(path).isFile() || !encrypted.open(QIODevice::ReadOnly)) {
            Logger::error(QStringLiteral("VOICE MANAGER: Encrypted file does not exist: ") + path);
            co_return std::nullopt;
        }
        const QByteArray bytes = encrypted.readAll();
        encrypted.close();
        const std::optional<QString> userId = deps.currentUserId();
        if (!userId) co_return std::nullopt;
        const std::optional<Message> row = deps.messageById(messageId);
        if (!row) {
            Logger::error(QStringLiteral("VOICE MANAGER: Could not find message ") + messageId +
                          QStringLiteral(" in local database"));
            co_return std::nullopt;
        }
        QByteArray plain;
        if (!row->isEncrypted) {
            Logger::info(QStringLiteral("VOICE MANAGER: Plaintext voice — skipping decryption"));
            plain = bytes;
        } else {
            if (!row->iv || row->iv->isEmpty()) {
                Logger::error(QStringLiteral("VOICE MANAGER: Encrypted message missing IV"));
                co_return std::nullopt;
            }
            const EncryptedData data{QString::fromLatin1(bytes.toBase64()), *row->iv, row->authTag};
            auto asking = deps.epochOf(messageId);
            const EpochAnswer epoch = co_await std::move(asking);
            if (!epoch.resolved && deps.provablyGroup(row->conversationId)) {
                Logger::warning(QStringLiteral("VOICE MANAGER: epoch unresolved for group message ") + messageId +
                                QStringLiteral(" — refusing to decrypt with the 1:1 key; leaving it retryable"));
                co_return std::nullopt;
            }
            crypto::SecureBytes opened;
            if (!epoch.epoch) {
                auto finding = deps.peerOf(row->conversationId, *userId, row->senderId);
                const std::optional<QString> peer = co_await std::move(finding);
                if (!peer) throw std::runtime_error("no peer to decrypt with");
                auto decrypting = deps.decryptPairwise(data, *userId, *peer, row->conversationId);
                opened = co_await std::move(decrypting);
            } else {
                auto loading = deps.groupKey(row->conversationId, *userId, *epoch.epoch);
                crypto::SecureBytes key = co_await std::move(loading);
                auto decrypting = deps.decryptGroup(data, std::move(key));
                opened = co_await std::move(decrypting);
            }
            plain = opened.view().toByteArray();
        }
        const QFileInfo info(path);
        const QString out = info.absolutePath() + QStringLiteral("/decrypted_") +
                            info.fileName().replace(QStringLiteral(".enc"), QStringLiteral(".m4a"));
        if (!platform::writePrivateFile(out, plain)) throw std::runtime_error(("cannot write " + out).toStdString());
        co_return out;
    } catch (...) {
        Logger::error(QStringLiteral("VOICE MANAGER: Error decrypting voice file ") + messageId + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
    co_return std::nullopt;
}

Deps over(std::shared_ptr<ReceivedMediaServices> services) {
    Deps deps;
    deps.currentUserId = [services] { return services->currentUserId(); };
    deps.messageById = [services](const QString& id) { return services->getMessageById(id); };
    deps.provablyGroup = [services](const QString& id) { return services->isConversationProvablyGroup(id); };
    deps.epochOf = [services](QString id) { return services->fetchMessageEncryptionEpoch(std::move(id)); };
    deps.groupKey = [services](QString conversationId, QString userId, qint64 epoch) {
        return services->loadGroupKey(std::move(conversationId), std::move(userId), epoch);
    };
    deps.peerOf = [services](QString conversationId, QString userId, QString senderId) {
        return services->peerForDecrypt(std::move(conversationId), std::move(userId), std::move(senderId));
    };
    deps.decryptPairwise = [services](EncryptedData data, QString userId, QString peerId, QString conversationId) {
        return services->decryptData(std::move(data), std::move(userId), std::move(peerId), std::move(conversationId));
    };
    deps.decryptGroup = [services](EncryptedData data, crypto::SecureBytes key) {
        return services->decryptDataWithGroupKey(std::move(data), std::move(key));
    };
    return deps;
}

}  // namespace voice_file_decryption
