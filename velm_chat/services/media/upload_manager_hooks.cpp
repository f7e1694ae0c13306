/*
 * Gives the background upload manager its hooks: most pass straight through to DatabaseService,
 * and one seals a row's reply preview again. That one gets a service from the caller's factory and
 * runs sealReplyPreview, which takes the group or the direct path and answers with the JSON keys
 * to send. The hooks hold a plain pointer to the DatabaseService, so it must outlive them.
 */
#include "velm_chat/services/media/upload_manager_hooks.h"

#include "core/date_time.h"
#include "core/ordered_json.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "velm_chat/utils/logger.h"

#include <QJsonValue>

#include <stdexcept>

namespace velm::chat {

namespace {

void addSealed(core::OrderedJsonObject& keys, const EncryptedData& sealed) {
    keys.insert(QStringLiteral("replyEncrypted"), sealed.encryptedContent);
    keys.insert(QStringLiteral("replyIv"), sealed.iv);
    // A missing tag is written as JSON null, so the key is present in either case.
    keys.insert(QStringLiteral("replyAuthTag"), sealed.authTag ? QJsonValue(*sealed.authTag) : QJsonValue());
}

// The reply preview of a row sealed again with the conversation's key of this moment.
QCoro::Task<core::OrderedJsonObject> sealReplyPreview(DatabaseService* d, std::shared_ptr<EncryptionService> service,
                                                      bool initialized, Message row, QString userId) {
    // Stays empty when no chat or no peer is found; that is how the caller learns that nothing was
    // sealed. The row and the user id come by value, since the coroutine can outlast the caller's
    // copies.
    core::OrderedJsonObject keys;
    const auto chat = d->getChatById(row.conversationId);
    if (!chat) {
        Logger::info(QStringLiteral("_addReplyEncryptionData: Could not find chat for ") + row.conversationId);
        co_return keys;
    }
    const QString preview = row.replyPreview.value_or(QString());
    bool groupPath = false;
    // The group path needs a group chat, an initialized library and keys for the user. If one is
    // lacking, control falls through to the direct path, where a group without a participantId
    // ends with no keys.
    if (chat->type == u"group" && initialized) groupPath = co_await service->hasUserKeys(userId);
    if (groupPath) {
        GroupSendKey key = co_await service->ensureGroupEncryptionForSend(userId, row.conversationId);
        crypto::SecureBytes groupKey = key.groupKey;
        const EncryptedData sealed = co_await service->encryptGroupMessage(preview, groupKey);
        addSealed(keys, sealed);
        // The epoch comes from the same GroupSendKey as the key used for sealing, so the two
        // belong together. The direct path sends no epoch.
        keys.insert(QStringLiteral("groupEncryptionEpoch"), key.epoch);
        Logger::info(QStringLiteral("_addReplyEncryptionData: Group reply preview re-encrypted for ") + row.id);
        co_return keys;
    }
    if (!chat->participantId || chat->participantId->isEmpty()) {
        Logger::info(QStringLiteral("_addReplyEncryptionData: Could not find DM peer for ") + row.conversationId);
        co_return keys;
    }
    const EncryptedData sealed = co_await service->encryptMessage(preview, userId, *chat->participantId, row.conversationId);
    addSealed(keys, sealed);
    Logger::info(QStringLiteral("_addReplyEncryptionData: Reply preview re-encrypted for ") + row.id);
    co_return keys;
}

}  // namespace

void installUploadManagerHooks(DatabaseService& data, std::function<std::shared_ptr<EncryptionService>()> encryption,
                               std::function<bool()> chatLibraryInitialized) {
    DatabaseService* d = &data;
    UploadManagerHooks hooks;
    hooks.updateUploadStatus = [d](const QString& id, const QString& status, std::optional<double> progress,
                                   std::optional<QString> taskId, std::optional<QString> error) {
        UploadStatusUpdate update;
        update.progress = progress;
        update.taskId = std::move(taskId);
        update.error = std::move(error);
        d->updateMessageUploadStatus(id, status, update);
    };
    hooks.updateUploadProgress = [d](const QString& id, double progress) { d->updateMessageUploadProgress(id, progress); };
    hooks.updateMessageStatus = [d](const QString& id, const QString& status) { d->updateMessageStatus(id, status); };
    hooks.updateServerTimestamp = [d](const QString& id, const core::DateTime& time) {
        d->updateMessageServerTimestamp(id, time);
    };
    hooks.clearReplyLink = [d](const QString& id) { d->clearMessageReplyLink(id); };
    hooks.isConversationProvablyGroup = [d](const QString& id) { return d->isConversationProvablyGroup(id); };
    hooks.pendingUploads = [d] { return d->getMessagesWithPendingUploads(); };
    hooks.replyEncryption = [d, encryption, chatLibraryInitialized](Message row, QString userId) {
        // This lambda is not a coroutine, so the exception leaves the call itself and not the
        // awaiting of a task.
        if (!encryption) throw std::runtime_error("no encryption service");
        // The factory is called for each row, not once at installation. An empty
        // chatLibraryInitialized counts as false, which rules out the group path.
        return sealReplyPreview(d, encryption(), chatLibraryInitialized && chatLibraryInitialized(), std::move(row),
                                std::move(userId));
    };
    BackgroundUploadManager::setHooks(std::move(hooks));
}

}  // namespace velm::chat
