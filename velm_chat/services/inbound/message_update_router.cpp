#include "velm_chat/services/inbound/message_update_router.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/chat_message.h"
#include "velm_chat/models/resealed_text_types.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/inbound/inbound_services.h"
#include "velm_chat/services/inbound/multi_device_state.h"
#include "velm_chat/services/inbound/server_time.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/inbound/receiving_seams.h"
#include "velm_chat/services/status/status_retry_queue_service.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

namespace {

QString textOf(const QJsonObject& row, const char* key) { return row.value(QLatin1String(key)).toString(); }

QCoro::Task<> runRefresh(QCoro::Task<> task) {
    // An error of the refresh reaches the top-level reporter, as the routing attaches none.
    co_await std::move(task);
}

}  // namespace

void markChatTablesChanged() {
    try {
        if (const auto session = ChatSession::current()) session->db().notifyTablesChanged();
    } catch (...) {
    }
}

MessageUpdateRouter::MessageUpdateRouter(InboundServices& services, MultiDeviceState& devices,
                                         InFlightIds& serverRefreshInFlightIds, ServerRowRefresh* refresh,
                                         StatusRetryQueueService* retryQueue)
    : services_(services),
      devices_(devices),
      serverRefreshInFlightIds_(serverRefreshInFlightIds),
      refresh_(refresh),
      retryQueue_(retryQueue) {}

void MessageUpdateRouter::route(QJsonObject newRow, QJsonObject oldRow) {
    const std::optional<QString> user = services_.signedInUser();
    if (!user) return;
    const QString ciphertext = textOf(newRow, "encrypted_content");
    const bool encrypted = newRow.value(QStringLiteral("is_encrypted")) == QJsonValue(true);
    QString type = QStringLiteral("text");
    if (newRow.value(QStringLiteral("message_type")).isString()) {
        type = textOf(newRow, "message_type");
    } else if (newRow.value(QStringLiteral("type")).isString()) {
        type = textOf(newRow, "type");
    }
    const bool own = textOf(newRow, "sender_id") == *user;
    const QJsonValue oldCiphertext = oldRow.value(QStringLiteral("encrypted_content"));

    if (own) {
        const QJsonValue status = newRow.value(QStringLiteral("status"));
        const QJsonValue oldStatus = oldRow.value(QStringLiteral("status"));
        if (status.isString() && (oldStatus.isUndefined() || oldStatus != status)) {
            core::start(handleMessageStatusUpdate(newRow), QStringLiteral("message status update"));
        }
    } else if (textOf(newRow, "status") == u"read") {
        core::start(clearUnreadForDmReadElsewhere(newRow), QStringLiteral("unread read elsewhere"));
    }
    if (newRow.contains(QStringLiteral("is_announcement"))) {
        core::start(maybeApplyAnnouncementFlagChangeFromServer(newRow), QStringLiteral("announcement flag"));
    }
    if (own) return;
    if (encrypted && !ciphertext.isEmpty() && (oldCiphertext.isUndefined() || oldCiphertext.toString() != ciphertext) &&
        isResealedTextType(type)) {
        if (refresh_) core::start(runRefresh(refresh_->maybeApplyTextMessageCryptoRefreshFromServer(newRow)),
                                  QStringLiteral("text crypto refresh"));
        return;
    }
    if (encrypted && (type == u"voice" || type == u"audio" || type == u"image" || type == u"video" ||
                      type == u"document" || type == u"sticker")) {
        if (refresh_) core::start(runRefresh(refresh_->maybeApplyMediaMessageRewrapFromServer(newRow)),
                                  QStringLiteral("media rewrap"));
        return;
    }
    if (type == u"text" && !encrypted && newRow.value(QStringLiteral("is_edited")) == QJsonValue(true) &&
        oldRow.value(QStringLiteral("is_edited")) != QJsonValue(true)) {
        core::start(maybeApplyPlaintextMessageEditFromServer(newRow), QStringLiteral("plaintext edit"));
    }
}

QCoro::Task<> MessageUpdateRouter::handleMessageStatusUpdate(QJsonObject row) {
    const std::weak_ptr<bool> alive = alive_;
    // The change arrived for the account signed in now; it is written only into its database.
    const AccountSessionTag owner = services_.statusManager.ownerNow();
    try {
        const QString id = textOf(row, "id");
        const QString status = textOf(row, "status");
        const std::optional<QString> user = services_.signedInUser();
        if (!user || status.isEmpty() || textOf(row, "sender_id") != *user) co_return;
        if (status == u"decryption_failed") {
            Logger::warning(QStringLiteral("🔑 DECRYPTION FAILED: Recipient could not decrypt message ") + id);
            const QString recipient = textOf(row, "recipient_id");
            const QString conversation = textOf(row, "conversation_id");
            if (!recipient.isEmpty() && !conversation.isEmpty()) {
                auto invalidating = services_.encryption.invalidateKeysForRecipient(recipient, conversation);
                co_await std::move(invalidating);
                if (alive.expired()) co_return;
            }
            if (!services_.statusManager.stillOwns(owner)) {
                Logger::warning(QStringLiteral("⏭️ STATUS UPDATE: ") + id +
                                QStringLiteral(" dropped — the account it arrived for is no longer the signed-in one"));
                co_return;
            }
            services_.data.updateMessageStatus(id, QStringLiteral("decryption_failed"));
            Logger::info(QStringLiteral("✅ STATUS UPDATE: Message ") + id + QStringLiteral(" marked as decryption_failed locally"));
            if (services_.hooks.autoResendAfterDecryptFailure) services_.hooks.autoResendAfterDecryptFailure(id);
            co_return;
        }
        if (status != u"delivered" && status != u"read") co_return;
        Logger::info(QStringLiteral("📬 OUR MESSAGE STATUS UPDATE: Message ") + id + QStringLiteral(" changed to: ") + status);
        const auto local = services_.data.getMessageById(id);
        if (!local) {
            Logger::warning(QStringLiteral("⚠️ STATUS UPDATE: Message ") + id + QStringLiteral(" not found locally, queuing for later"));
            auto queuing = queuePendingStatusUpdate(id, row);
            co_await std::move(queuing);
            co_return;
        }
        if (local->status == u"decryption_failed") {
            Logger::info(QStringLiteral("⏭️ STATUS UPDATE: Ignoring ") + status +
                         QStringLiteral(" — message is decryption_failed (needs resend)"));
            co_return;
        }
        // A local "failed" or "pending" ranks below any of them, so the server moves it on.
        if (MessageStatusManager::rank(local->status) >= MessageStatusManager::rank(status)) {
            Logger::info(QStringLiteral("⏭️ STATUS UPDATE: Skipping backward/same transition: ") + local->status +
                         QStringLiteral(" → ") + status);
            co_return;
        }
        const std::optional<core::DateTime> time = server_time::parseTimestamptzForStorage(
            row.value(status == u"delivered" ? QStringLiteral("delivered_at") : QStringLiteral("read_at")));
        auto updating =
            services_.statusManager.updateMessageStatusUnder(owner, id, status, StatusUpdateSource::realTime, false, time);
        co_await std::move(updating);
        if (alive.expired() || !services_.statusManager.stillOwns(owner)) co_return;
        if (services_.hooks.ownMessageDelivered) services_.hooks.ownMessageDelivered(id);
        Logger::info(QStringLiteral("✅ STATUS UPDATE: Message ") + id + QStringLiteral(" updated from ") + local->status +
                     QStringLiteral(" to ") + status);
    } catch (...) {
        Logger::error(QStringLiteral("❌ STATUS UPDATE ERROR: ") + core::currentExceptionText());
    }
}

QCoro::Task<> MessageUpdateRouter::queuePendingStatusUpdate(QString messageId, QJsonObject row) {
    try {
        if (!retryQueue_) throw std::runtime_error("no status retry queue");
        const QJsonValue delivered = row.value(QStringLiteral("delivered_at"));
        const QJsonValue read = row.value(QStringLiteral("read_at"));
        core::DateTime target = core::DateTime::now();
        const QJsonValue chosen = delivered.isString() ? delivered : read;
        if (chosen.isString()) {
            const auto parsed = core::DateTime::tryParse(chosen.toString());
            if (!parsed) throw std::runtime_error(("unparsable time " + chosen.toString()).toStdString());
            target = *parsed;
        }
        const QString status = textOf(row, "status");
        auto queuing = retryQueue_->queueStatusUpdate(messageId, row, QStringLiteral("real_time_queue"), status, target);
        co_await std::move(queuing);
        Logger::info(QStringLiteral("📤 Queued status update for non-existent message ") + messageId + QStringLiteral(": ") + status);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to queue pending status update for ") + messageId + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
}

QCoro::Task<> MessageUpdateRouter::clearUnreadForDmReadElsewhere(QJsonObject row) {
    const std::weak_ptr<bool> alive = alive_;
    const AccountSessionTag owner = services_.statusManager.ownerNow();
    try {
        const std::optional<QString> user = services_.signedInUser();
        const QString conversation = textOf(row, "conversation_id");
        if (!user || conversation.isEmpty()) co_return;
        auto reading = devices_.state(*user);
        const MultiDeviceState::State state = co_await std::move(reading);
        if (alive.expired() || !state.linked || !services_.statusManager.stillOwns(owner)) co_return;
        const auto chat = services_.data.getChatById(conversation);
        if (!chat || chat->unreadCount < 1 || chat->type == u"group") co_return;
        services_.data.markChatAsRead(conversation);
        markChatTablesChanged();
        Logger::info(QStringLiteral("📖 UNREAD LIVE: cleared ") + conversation +
                     QStringLiteral(" — read on another device of this account"));
    } catch (...) {
        Logger::debug(QStringLiteral("UNREAD LIVE: skipped (") + core::currentExceptionText() + QStringLiteral(")"));
    }
}

QCoro::Task<> MessageUpdateRouter::maybeApplyAnnouncementFlagChangeFromServer(QJsonObject row) {
    try {
        const QString id = textOf(row, "id");
        if (id.isEmpty()) co_return;
        const auto local = services_.data.getMessageById(id);
        if (!local) co_return;
        const bool flag = row.value(QStringLiteral("is_announcement")) == QJsonValue(true);
        if (flag == local->isAnnouncement) co_return;
        // An announcement is posted with its message and afterwards only dismissed: a flag
        // that comes back later is nobody's to set.
        if (flag) {
            Logger::warning(QStringLiteral("📣 ANNOUNCEMENT flag → true for ") + id +
                            QStringLiteral(" ignored — a message becomes an announcement only when it is posted"));
            co_return;
        }
        services_.data.setMessageAnnouncementFlag(id, flag);
        markChatTablesChanged();
        Logger::info(QStringLiteral("📣 ANNOUNCEMENT flag → ") + (flag ? QStringLiteral("true") : QStringLiteral("false")) +
                     QStringLiteral(" applied from server for ") + id);
    } catch (...) {
        Logger::warning(QStringLiteral("_maybeApplyAnnouncementFlagChangeFromServer: ") + core::currentExceptionText());
    }
}

QCoro::Task<> MessageUpdateRouter::maybeApplyPlaintextMessageEditFromServer(QJsonObject row) {
    const QString id = textOf(row, "id");
    if (!services_.signedInUser() || id.isEmpty()) co_return;
    if (!serverRefreshInFlightIds_.tryAdd(id)) co_return;
    try {
        const auto local = services_.data.getMessageById(id);
        // A plaintext body never replaces an end-to-end encrypted one, and only the
        // message's own sender edits it.
        if (local && local->type == u"text" && !local->isEncrypted && local->senderId == textOf(row, "sender_id")) {
            const QString content = textOf(row, "content");
            const auto edit = ChatMessage::editMetadataFromServerMap(row);
            if (content != local->content.value_or(QString()) || edit.isEdited != local->isEdited) {
                services_.data.updateMessageAfterPlaintextEditFromServer(id, content, edit.isEdited, edit.editedAt);
                markChatTablesChanged();
                Logger::info(QStringLiteral("📝 TEXT EDIT (plaintext): applied server body for ") + id);
            }
        }
    } catch (...) {
        Logger::warning(QStringLiteral("_maybeApplyPlaintextMessageEditFromServer: ") + core::currentExceptionText());
    }
    serverRefreshInFlightIds_.remove(id);
}

}  // namespace velm::chat
