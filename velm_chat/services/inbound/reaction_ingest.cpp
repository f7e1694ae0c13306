/*
 * Takes a reaction row from arrival to its effect on the stored message, the chat preview, the
 * delivery status and a notification. ingest() first drops repeats, then decrypts, validates,
 * finds the local chat and checks the target before it writes anything. Rows without usable keys
 * or plaintext go to a retry queue, which processFailedReactionIngestQueue() drains in batches
 * through a callback supplied by its caller. A reaction whose target is not stored yet is parked
 * under the target's id instead. AppliedReactions is the shared record that stops a row from being
 * applied twice.
 */
#include "velm_chat/services/inbound/reaction_ingest.h"

#include "core/async.h"
#include "velm_chat/models/encrypted_data.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/inbound/applied_reactions.h"
#include "velm_chat/services/inbound/inbound_backend.h"
#include "velm_chat/services/inbound/inbound_services.h"
#include "velm_chat/services/inbound/ingest_helpers.h"
#include "velm_chat/services/inbound/notification_texts.h"
#include "velm_chat/services/inbound/reaction_previews.h"
#include "velm_chat/services/inbound/row_decryption.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>

namespace velm::chat {

namespace {

bool nonEmpty(const std::optional<QString>& text) { return text && !text->isEmpty(); }

// ingest() starts this without awaiting it, so failures are caught and logged here and do not
// affect the reaction already applied. The id is taken by value because the coroutine may outlive
// the caller's string.
QCoro::Task<> markReactionDelivered(InboundBackend& backend, QString reactionId) {
    try {
        QList<QJsonObject> rows{QJsonObject{
            {QStringLiteral("message_id"), reactionId},
            {QStringLiteral("status"), QStringLiteral("delivered")},
            {QStringLiteral("delivered_at"), status_update_rpc::iso8601TimestamptzUtc(core::DateTime::nowUtc())}}};
        auto sending = backend.updateMessageStatusBatch(std::move(rows));
        co_await std::move(sending);
    } catch (...) {
        Logger::error(QStringLiteral("REACTION: Failed to mark as delivered: ") + core::currentExceptionText());
    }
}

}  // namespace

ReactionIngest::ReactionIngest(InboundServices& services, IngestHelpers& helpers, AppliedReactions& applied,
                               ReactionPreviews& previews, RowDecryption& decryption)
    : services_(services), helpers_(helpers), applied_(applied), previews_(previews), decryption_(decryption) {}

QCoro::Task<IncomingResult> ReactionIngest::ingest(IncomingReaction r, bool skipFailedReactionIngestQueue) {
    // r is a by-value parameter kept in the coroutine frame, so this reference stays valid across
    // the awaits below.
    const QString& x = r.id;
    if (applied_.contains(r.userId, x)) {
        Logger::info(QStringLiteral("🔁 REACTION: ") + x + QStringLiteral(" already applied — skipping"));
        co_return IncomingResult::skipped;
    }
    // Only a row with the flag, a ciphertext and metadata goes through decryption; otherwise the
    // content is taken as the emoji as it stands.
    const bool sealed = r.encrypted && nonEmpty(r.ciphertext) && r.metadata;
    // With neither an epoch nor a peer there is nothing to decrypt with yet, so the row is
    // deferred and not marked as applied. The flag lets a caller keep the id out of the queue.
    if (sealed && !r.epoch && !r.peer) {
        if (!skipFailedReactionIngestQueue) services_.data.enqueueFailedReactionIngest(x);
        Logger::warning(QStringLiteral("🔑 PEER: no DM peer for ") + r.conversationId + QStringLiteral(" — deferring reaction ") + x);
        co_return IncomingResult::skipped;
    }
    QString emoji = r.content;
    if (sealed) {
        const QJsonValue iv = r.metadata->value(QStringLiteral("iv"));
        const QJsonValue tag = r.metadata->value(QStringLiteral("authTag"));
        std::optional<QString> plain;
        if (iv.isString()) {
            EncryptedData data{*r.ciphertext, iv.toString(),
                               tag.isString() ? std::optional<QString>(tag.toString()) : std::nullopt};
            auto decrypting = decryption_.decryptWithRetries(data, r.userId, r.peer, r.conversationId, r.epoch, x,
                                                             RowDecryption::reactionLogs());
            plain = co_await std::move(decrypting);
        } else {
            // Without an iv no decryption is tried. The loop only writes the attempt and failure
            // lines, and plain stays empty, so the row ends up queued like one that failed to
            // decrypt.
            const RowDecryption::Logs logs = RowDecryption::reactionLogs();
            for (int attempt = 1; attempt <= RowDecryption::kAttempts; ++attempt) {
                Logger::info(logs.attempt + x + QStringLiteral(" (attempt %1/%2)").arg(attempt).arg(RowDecryption::kAttempts));
                Logger::info(logs.failure + QString::number(attempt) + logs.failed + x + QStringLiteral(": no iv"));
            }
        }
        // An empty optional is a failure, while an empty decrypted string is a valid result and
        // means a removal.
        if (!plain) {
            if (!skipFailedReactionIngestQueue) services_.data.enqueueFailedReactionIngest(x);
            co_return IncomingResult::skipped;
        }
        emoji = *plain;
    }
    const QJsonValue createdAt = r.row.value(QStringLiteral("created_at"));
    // The row is dropped here without being queued, since fetching is only repeated for rows that
    // could not be decrypted.
    if (createdAt.isNull() || createdAt.isUndefined()) {
        Logger::warning(QStringLiteral("⏭️ MALFORMED: ") + x + QStringLiteral(" has null created_at — skipping"));
        co_return IncomingResult::skipped;
    }
    const QJsonValue parentValue = r.row.value(QStringLiteral("reply_to_message_id"));
    if (!parentValue.isString()) {
        Logger::error(QStringLiteral("❌ Reaction message missing reply_to_message_id: ") + x);
        co_return IncomingResult::skipped;
    }
    const QString parentId = parentValue.toString();
    // This check must come before the removal branch: an emptied row has an empty emoji and would
    // otherwise delete the sender's existing reactions to the parent.
    if (!r.encrypted && !nonEmpty(r.ciphertext) && !r.metadata && r.content.isEmpty()) {
        Logger::warning(QStringLiteral("REACTION: skipping wipe-suspect row ") + x + QStringLiteral(" for parent ") + parentId +
                        QStringLiteral(" — content/encrypted_content/encryption_metadata all empty (server cleanup already "
                                       "removed the ciphertext; treating as already-applied)"));
        co_return IncomingResult::skipped;
    }
    Logger::info(QStringLiteral("💬 REACTION: \"") + (emoji.isEmpty() ? QStringLiteral("(removal)") : emoji) +
                 QStringLiteral("\" from ") + r.senderId + QStringLiteral(" for ") + parentId);
    // A second direct conversation of a pair resolves to the pair's chat: the reaction is
    // read and written there, while its keys stay the conversation's own.
    QString chatId = r.conversationId;
    if (!services_.data.isChatResolvedLocally(r.conversationId, r.userId, r.senderId)) {
        try {
            auto resolving = services_.data.getOrCreateChatForConversation(r.conversationId, r.userId, r.senderId);
            const Chat resolved = co_await std::move(resolving);
            chatId = resolved.id;
        } catch (const DirectChatRefused&) {
            Logger::warning(QStringLiteral("REACTION: refusing ") + x + QStringLiteral(" — its conversation ") +
                            r.conversationId + QStringLiteral(" is no chat of the sender's"));
            co_return IncomingResult::skipped;
        }
    }
    const auto parent = services_.data.getMessageById(parentId);
    // The comparison uses the resolved chat, not the row's own conversation, so a reaction sent
    // through a pair's second conversation still matches its target.
    if (parent && parent->conversationId != chatId) {
        // A sender may only react to messages of the chat he posts in.
        Logger::warning(QStringLiteral("REACTION: refusing ") + x + QStringLiteral(" — its target ") + parentId +
                        QStringLiteral(" belongs to another conversation"));
        co_return IncomingResult::skipped;
    }
    if (!parent) {
        // Everything needed to apply the reaction later is stored with it, including the resolved
        // chat id, because the row is marked as applied below and will not be ingested again.
        services_.data.queuePendingReaction(parentId, emoji, r.senderId, createdAt.toString(), x, chatId);
        Logger::info(QStringLiteral("⏳ REACTION: Parent not found, queued"));
    } else {
        // A removal carries no emoji to say which reaction is meant, so every reaction of that
        // sender to the parent goes.
        if (emoji.isEmpty()) {
            services_.data.removeAllReactionsByUser(parentId, r.senderId);
        } else {
            services_.data.addReactionLocally(parentId, emoji, r.senderId);
        }
        // Runs after the reaction is stored and uses the current time, not the row's created_at,
        // as the preview's time.
        previews_.updateChatPreviewForReaction(chatId, emoji, parentId, x, core::DateTime::now(), r.senderId,
                                               r.userId);
    }
    // Marked only after the write or the queueing. An exception before this point leaves the row
    // unmarked, so a later delivery can still apply it.
    applied_.markApplied(r.userId, x);
    core::start(markReactionDelivered(services_.backend, x), QStringLiteral("reaction delivered"));
    const bool syncing = services_.isSyncing && services_.isSyncing();
    // Only a reaction by someone else to a stored message of the user's own notifies. Removals,
    // queued reactions and rows read during a sync stay silent.
    if (!syncing && !emoji.isEmpty() && r.senderId != r.userId && parent && parent->senderId == r.userId) {
        auto notifying = notify(r, chatId, emoji, parentId);
        co_await std::move(notifying);
    }
    co_return IncomingResult::skipped;
}

// Exceptions end here, so a notification that fails cannot undo or fail the ingest that has
// already taken effect.
QCoro::Task<> ReactionIngest::notify(IncomingReaction r, QString chatId, QString emoji, QString parentId) {
    try {
        if (ActiveChatManager::instance().visibleChatId() == chatId) co_return;
        bool muted = false;
        try {
            muted = services_.data.isChatMutedNow(chatId);
        } catch (...) {
            // A failed mute lookup counts as not muted: showing one notification too many is
            // preferred to losing it.
            muted = false;
        }
        if (muted || !services_.hooks.showGroupedNotification) co_return;
        // Awaited before the name is read, so a profile fetched just now can already supply it.
        auto profiling = helpers_.ensureSenderProfile(r.senderId);
        co_await std::move(profiling);
        const QString name = notification_texts::senderName(services_.data.getUserById(r.senderId));
        const auto shown = services_.hooks.showGroupedNotification(
            IncomingNotification{chatId, QStringLiteral("Reacted with ") + emoji, r.id, r.senderId, name});
        // The hook's result identifies the notification shown. Without one there is nothing to
        // attach the scroll target to, which is the parent message and not the reaction.
        if (shown && services_.hooks.setReactionScrollTarget) services_.hooks.setReactionScrollTarget(*shown, parentId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ REACTION: Failed to show notification: ") + core::currentExceptionText());
    }
}

QCoro::Task<> ReactionIngest::processFailedReactionIngestQueue(RowIngestCall ingestRow) {
    if (!services_.signedInUser()) co_return;
    const QStringList ids = services_.data.takeAllFailedReactionIngestIds();
    if (ids.isEmpty()) co_return;
    const QStringList batch = ids.mid(0, kRetryBatch);
    // The surplus goes back before the fetch is awaited. With 30 queued ids, 24 form the batch and
    // 6 are queued again at once.
    for (const QString& id : ids.mid(kRetryBatch)) services_.data.enqueueFailedReactionIngest(id);
    QJsonArray rows;
    try {
        auto fetching = services_.backend.fetchMessageRows(batch);
        rows = co_await std::move(fetching);
    } catch (...) {
        Logger::warning(QStringLiteral("processFailedReactionIngestQueue: fetch failed: ") + core::currentExceptionText());
        // The ids were taken out of the queue above, so a failed fetch has to put the whole batch
        // back.
        for (const QString& id : batch) services_.data.enqueueFailedReactionIngest(id);
        co_return;
    }
    for (const QString& id : batch) {
        std::optional<QJsonObject> row;
        // Rows are matched by id because the answer may lack some of them; an id without a row
        // returns to the queue.
        for (const QJsonValue& v : rows) {
            if (v.toObject().value(QStringLiteral("id")).toString() == id) row = v.toObject();
        }
        if (!row) {
            services_.data.enqueueFailedReactionIngest(id);
            continue;
        }
        // Each row has its own try, so one that throws does not stop the rest of the batch.
        try {
            auto ingesting = ingestRow(*row);
            co_await std::move(ingesting);
        } catch (...) {
            Logger::warning(QStringLiteral("processFailedReactionIngestQueue: ") + id + QStringLiteral(" — ") +
                            core::currentExceptionText());
        }
    }
}

}  // namespace velm::chat
