// The user's reactions: the local reactions of the target change at once, then an encrypted
// row of type "reaction" naming the target goes to every member; a reaction that cannot be
// sent is taken back locally.
#include "velm_chat/services/messaging/message_service.h"

#include "core/async.h"
#include "core/ordered_json.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/inbound/reaction_previews.h"
#include "velm_chat/services/network/supabase_query_service.h"
#include "velm_chat/services/session/account_session_tag.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/utils/logger.h"

#include <QJsonDocument>
#include <QUuid>

#include <stdexcept>

namespace velm::chat {

namespace {
// Both limits are handed to the insert alone. The sealing comes before it and is done once, so
// repeated attempts share one ciphertext.
constexpr int kReactionAttempts = 3;
constexpr std::chrono::milliseconds kReactionTimeout{15000};
}  // namespace

// Decides between adding and removing from the target's stored reactions, then leaves the local
// change, the sealing and the sending to sendReaction. No signed-in user, an unknown target and a
// failed send all give false; an exception is logged and ends as false too.
QCoro::Task<bool> MessageService::toggleReaction(QString messageId, QString emoji, std::optional<QString> recipientId) {
    bool sent = false;
    try {
        const std::optional<QString> userId = currentUserId();
        if (!userId) co_return false;
        const std::optional<Message> target = databaseService_.getMessageById(messageId);
        if (!target) {
            Logger::error(QStringLiteral("❌ Message not found: ") + messageId);
            co_return false;
        }
        bool holdsIt = false;
        // Only the user's own entry under this very emoji counts. If the user and another member
        // both hold 👍, toggling 👍 gives an empty payload, a removal. Toggling ❤️, or a 👍 that only
        // the other member holds, gives an addition.
        for (const auto& [held, users] : ReactionPreviews::parseReactions(target->reactions)) {
            if (held == emoji) holdsIt = users.contains(*userId);
        }
        const QString payload = holdsIt ? QString() : emoji;
        sent = co_await sendReaction(target->conversationId, payload, messageId, recipientId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error toggling reaction: ") + core::currentExceptionText());
    }
    co_return sent;
}

// Changes the local database first, then seals the emoji, inserts the row and last updates the
// chat preview. An empty emoji stands for a removal throughout and is sealed and sent like any
// other payload.
QCoro::Task<bool> MessageService::sendReaction(QString conversationId, QString emoji, QString messageId,
                                               std::optional<QString> recipientId) {
    // The coroutine's own copy of the flag outlives the service, so it can still be read after a
    // wait when the members no longer can.
    auto alive = alive_;
    const bool removal = emoji.isEmpty();
    std::optional<QString> userId;
    bool changedLocally = false;
    // Takes an addition back; a removal stays removed.
    const auto takeBack = [this, &userId, &emoji, &messageId, removal] {
        // userId is read through the reference when this runs, since it is still empty where the
        // lambda is made. A removal cannot be undone from here: it dropped the user's reactions
        // without noting which they were.
        if (!removal && userId) databaseService_.removeReactionLocally(messageId, emoji, *userId);
    };
    PayloadEncryption sealed;
    // The account and chat database the local change went into; nothing is written or sent
    // once another one is in force.
    AccountSessionTag owner;
    const auto accountChanged = [this, &owner, &messageId] {
        if (statusManager_->stillOwns(owner)) return false;
        Logger::warning(QStringLiteral("sendReaction: the account changed; reaction to ") + messageId +
                        QStringLiteral(" not sent"));
        return true;
    };
    try {
        userId = currentUserId();
        if (!userId) {
            Logger::warning(QStringLiteral("sendReaction: Auth transiently null — waiting for restore..."));
            userId = co_await waitForAuth();
            if (!*alive) co_return false;
            if (!userId) {
                Logger::error(QStringLiteral("❌ Cannot send reaction: No authenticated user"));
                co_return false;
            }
            Logger::info(QStringLiteral("sendReaction: Auth restored after waiting"));
        }
        // Taken after the wait for the sign-in and with no suspension before the local write, so
        // the tag and the changed database belong together.
        owner = statusManager_->ownerNow();
        Logger::info(removal ? QStringLiteral("➖ Sending reaction (removal) to message: ") + messageId
                             : QStringLiteral("➕ Sending reaction ") + emoji + QStringLiteral(" to message: ") + messageId);
        if (removal) {
            // Drops whatever the user holds on the message, because an empty emoji names no single
            // one.
            databaseService_.removeAllReactionsByUser(messageId, *userId);
        } else {
            databaseService_.addReactionLocally(messageId, emoji, *userId);
        }
        changedLocally = true;
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error sending reaction: ") + core::currentExceptionText());
        co_return false;
    }
    // A key check or a library state that fails before the sealing is a failure to encrypt:
    // the emoji is taken back as for any other.
    try {
        sealed = co_await encryptPayload(*userId, conversationId, emoji, recipientId);
        if (!*alive) co_return false;
    } catch (...) {
        sealed = PayloadEncryption{};
        sealed.outcome = PayloadEncryption::failed;
        sealed.error = core::currentExceptionText();
    }
    // Leaves without takeBack: after an account change it would act on the database now in force,
    // not on the one that got the addition.
    if (!changedLocally || accountChanged()) co_return false;
    switch (sealed.outcome) {
    case PayloadEncryption::noKeys:
        Logger::error(QStringLiteral("❌ Group reaction aborted: no device keys yet"));
        takeBack();
        co_return false;
    case PayloadEncryption::noRecipient:
        Logger::error(QStringLiteral("❌ Cannot send reaction: No recipient found"));
        takeBack();
        co_return false;
    // Also reached through the catch above, which turns an exception into this outcome.
    case PayloadEncryption::failed:
        Logger::error(QStringLiteral("❌ Failed to encrypt reaction: ") + sealed.error);
        takeBack();
        co_return false;
    case PayloadEncryption::encrypted:
        break;
    }
    if (sealed.isGroup) {
        Logger::info(QStringLiteral("🔐 Group reaction encrypted (epoch ") + QString::number(sealed.epoch.value_or(0)) +
                     QStringLiteral(") conversation: ") + conversationId);
    }

    // Made once, outside the lambda, so repeated attempts insert the same id; the preview below is
    // given that id too.
    const QString rowId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The emoji travels only in the sealed fields, so the plain columns do not tell an addition
    // from a removal. The metadata is written out as text and parsed again to get the QJsonObject
    // that the row needs.
    QJsonObject row{{QStringLiteral("id"), rowId},
                    {QStringLiteral("conversation_id"), conversationId},
                    {QStringLiteral("sender_id"), *userId},
                    {QStringLiteral("content"), QString()},
                    {QStringLiteral("encrypted_content"), sealed.data.encryptedContent},
                    {QStringLiteral("encryption_metadata"),
                     QJsonDocument::fromJson(sealed.data.toJson().toJson()).object()},
                    {QStringLiteral("is_encrypted"), true},
                    {QStringLiteral("message_type"), QStringLiteral("reaction")},
                    {QStringLiteral("reply_to_message_id"), messageId},
                    {QStringLiteral("status"), QStringLiteral("sent")}};
    // Without an epoch the column is left out of the row; the 0 in the log line above is for
    // display only.
    if (sealed.epoch) row.insert(QStringLiteral("encryption_epoch"), *sealed.epoch);
    // The row is captured by value and each call builds a new query, so a repeated attempt starts
    // from the same data.
    auto insert = [row]() -> QCoro::Task<QJsonValue> {
        supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("messages"));
        query.insert(row).select().single();
        QJsonValue answer = co_await query.execute();
        co_return answer;
    };
    QString failure;
    try {
        const QueryResult<QJsonValue> result = co_await SupabaseQueryService::query(
            QStringLiteral("insert_reaction_message"), std::move(insert), kReactionAttempts, kReactionTimeout);
        // The fixed prefix keeps failure non-empty even when result.error is empty, since an empty
        // failure is read as success below.
        if (!result.success) failure = QStringLiteral("Failed to insert reaction message: ") + result.error;
    } catch (...) {
        failure = core::currentExceptionText();
    }
    // The flag is tested first because accountChanged uses members. After an account change the
    // answer is false even if the row was inserted, and the local data is left alone.
    if (!*alive || accountChanged()) co_return false;
    if (!failure.isEmpty()) {
        Logger::error(QStringLiteral("❌ Failed to send reaction message: ") + failure);
        takeBack();
        co_return false;
    }
    Logger::info(QStringLiteral("✅ Reaction message sent: ") + rowId + QStringLiteral(" (emoji: ") +
                 (removal ? QStringLiteral("removal") : emoji) + QStringLiteral(")"));
    // Comes after the insert, so a failed send leaves no preview to undo.
    ReactionPreviews(databaseService_)
        .updateChatPreviewForReaction(conversationId, emoji, messageId, rowId, core::DateTime::now(), *userId, *userId);
    co_return true;
}

}  // namespace velm::chat
