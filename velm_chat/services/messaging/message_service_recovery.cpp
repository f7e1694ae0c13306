// Repairs of the local chat database from the notes other code left: messages whose local
// save failed while sending, and placeholder rows of older versions.
#include "velm_chat/services/messaging/message_service.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/database_service.h"
#include "velm_chat/services/messaging/pending_message_queue.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

QCoro::Task<> MessageService::recoverPendingMessages() {
    auto alive = alive_;
    try {
        const QList<QJsonObject> entries = pending_message_queue::read();
        if (entries.isEmpty()) co_return;
        Logger::info(QStringLiteral("RECOVERY: Found ") + QString::number(entries.size()) +
                     QStringLiteral(" messages in pending queue"));
        std::optional<QString> userId;
        try {
            userId = currentUserId();
        } catch (...) {
        }
        if (!userId) userId = co_await deps_.storedUserId();
        if (!*alive) co_return;
        if (!userId) {
            Logger::warning(QStringLiteral("RECOVERY: No user ID available — will retry on next launch"));
            co_return;
        }
        QStringList handled;
        for (const QJsonObject& entry : entries) {
            const QJsonValue idValue = entry.value(QStringLiteral("messageId"));
            const QString id = idValue.isString() ? idValue.toString() : QStringLiteral("null");
            // Another account's message waits until that account is signed in here.
            const QJsonValue owner = entry.value(QStringLiteral("ownerId"));
            if (owner.isString() && owner.toString() != *userId) continue;
            QString failure;
            try {
                if (!idValue.isString()) throw std::runtime_error("entry without a messageId");
                if (id.startsWith(QStringLiteral("temp_"))) {
                    Logger::info(QStringLiteral("RECOVERY: Purging zombie temp message ") + id +
                                 QStringLiteral(" — invalid ID, will never succeed"));
                    handled << id;
                    continue;
                }
                if (databaseService_.getMessageById(id)) {
                    Logger::info(QStringLiteral("RECOVERY: Message ") + id + QStringLiteral(" already in DB — removing from queue"));
                    handled << id;
                    continue;
                }
                const QJsonValue conversation = entry.value(QStringLiteral("conversationId"));
                if (!conversation.isString()) throw std::runtime_error("entry without a conversationId");
                const Chat chat = co_await databaseService_.getOrCreateChatForConversation(conversation.toString(), *userId);
                if (!*alive) co_return;
                const QJsonValue type = entry.value(QStringLiteral("type"));
                const QJsonValue content = entry.value(QStringLiteral("content"));
                const QJsonValue mediaPath = entry.value(QStringLiteral("mediaPath"));
                const core::DateTime now = core::DateTime::now();
                const auto createdAt = core::DateTime::tryParse(entry.value(QStringLiteral("timestamp")).toString());
                const qint64 sequence = databaseService_.getNextSequenceNumber();
                auto row = newLocalRow(id, chat.id, *userId, type.isString() ? type.toString() : QStringLiteral("text"),
                                       QStringLiteral("failed"), QStringLiteral("[]"), createdAt.value_or(now), sequence);
                row.updatedAt = now;
                row.content = content.isString() ? content.toString() : QString();
                if (mediaPath.isString()) row.mediaPath = mediaPath.toString();
                row.isForwarded = false;
                row.forwardCount = 0;
                const auto device = co_await thisDeviceId(*userId);
                if (!*alive) co_return;
                if (device) row.originDeviceId = *device;
                ChatSession::requireDb().insert(row);
                Logger::info(QStringLiteral("RECOVERY: Recovered message ") + id + QStringLiteral(" as failed — user can retry"));
                handled << id;
            } catch (...) {
                failure = core::currentExceptionText();
            }
            if (!failure.isEmpty()) {
                Logger::error(QStringLiteral("RECOVERY: Failed to recover message ") + id + QStringLiteral(": ") + failure);
            }
        }
        const int remaining = pending_message_queue::removeEntries(handled);
        if (remaining > 0) {
            Logger::warning(QStringLiteral("RECOVERY: ") + QString::number(remaining) +
                            QStringLiteral(" messages still in queue — will retry next launch"));
        } else {
            Logger::info(QStringLiteral("RECOVERY: All pending messages recovered successfully"));
        }
    } catch (...) {
        Logger::error(QStringLiteral("RECOVERY: Error during pending message recovery: ") + core::currentExceptionText());
    }
}

QCoro::Task<int> MessageService::purgeContentUnavailable() {
    try {
        ChatDatabase& db = ChatSession::requireDb();
        const qint64 removed = db.execute(
            QStringLiteral("DELETE FROM messages WHERE status = ? OR content = ?"),
            {QStringLiteral("content_unavailable"), QStringLiteral("Message not available on this device")});
        if (removed > 0) {
            Logger::info(QStringLiteral("🧹 PURGE: removed ") + QString::number(removed) +
                         QStringLiteral(" legacy \"content unavailable\" placeholder row(s)"));
            try {
                db.notifyTablesChanged();
            } catch (...) {
            }
        }
        co_return static_cast<int>(removed);
    } catch (...) {
        Logger::warning(QStringLiteral("PURGE: content-unavailable cleanup failed: ") + core::currentExceptionText());
    }
    co_return 0;
}

}  // namespace velm::chat
