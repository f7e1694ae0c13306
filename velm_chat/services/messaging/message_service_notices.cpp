// The group notices this device sends when the user changed a group: members added, a
// member removed, the user joined or left, the group renamed. Each is a small JSON object
// naming the user as its actor, stored locally first and sent encrypted with the group key
// like a text; the receivers render it as a line of the conversation.
#include "velm_chat/services/messaging/message_service.h"

#include "core/async.h"
#include "core/ordered_json.h"
#include "supabase/errors.h"
#include "supabase/supabase_client.h"
#include "velm_chat/config/chat_library_state.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/conversation_members.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/preview_text.h"
#include "velm_chat/services/data/profile_lookup.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/network/supabase_query_service.h"
#include "velm_chat/services/session/account_session_tag.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/utils/group_sender_cache.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <stdexcept>

namespace velm::chat {

namespace {

// These bound the direct insert made by sendGroupNotice: up to three attempts, with a timeout of
// 15000 ms, i.e. 15 seconds. A notice that travels with a removal or a leave goes through
// conversation_members instead and does not use them.
constexpr int kNoticeAttempts = 3;
constexpr std::chrono::milliseconds kNoticeTimeout{15000};

// Placeholder for a member without a known name. resolveMemberNames also compares against it, so
// that the placeholder is not stored as somebody's real name.
QString member() { return QStringLiteral("Member"); }

// Joins the names for the chat preview: none gives "a member", Ana and Ben give "Ana and Ben", and
// Ana, Ben and Cy give "Ana, Ben, and Cy".
QString previewNames(const QStringList& names) {
    if (names.isEmpty()) return QStringLiteral("a member");
    if (names.size() == 1) return names.first();
    if (names.size() == 2) return names.first() + QStringLiteral(" and ") + names.last();
    return names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(", and ") + names.last();
}

}  // namespace

// Looks the ids up in the local database first and asks the server only for those not found there.
// It does not fail when the fetch does: ids that stay unknown are simply absent from the result,
// so callers have to supply their own fallback, as prepareGroupNotice does with value(id,
// member()).
QCoro::Task<GroupSenderCache::Names> MessageService::resolveMemberNames(QStringList ids) {
    // The copy sits in the coroutine frame, so it can still be read after a wait in which the
    // service was destroyed. It must be tested before statusManager_ or any other member is
    // touched, which is why it stands first in the conditions below.
    auto alive = alive_;
    const AccountSessionTag owner = statusManager_->ownerNow();
    GroupSenderCache::Names names;
    for (const User& user : databaseService_.getUsersByIds(ids)) names.insert(user.id, preview_text::localLabelFor(user));
    QStringList missing;
    for (const QString& id : ids) {
        if (!names.contains(id)) missing << id;
    }
    if (missing.isEmpty()) co_return names;
    std::vector<profile_lookup::ProfileRow> rows;
    try {
        rows = co_await profile_lookup::fetchProfiles(missing);
    } catch (...) {
        co_return names;  // the ids stay without a name
    }
    // Another account's database may be open by now: nothing of this one goes into it.
    if (!*alive || !statusManager_->stillOwns(owner)) co_return names;
    for (const auto& row : rows) {
        // The display name wins, then the username, then the placeholder. A row with display name
        // "  " and username "ana" yields "ana".
        QString name = row.displayName.trimmed();
        if (name.isEmpty()) name = row.username.trimmed();
        if (name.isEmpty()) name = member();
        names.insert(row.id, name);
        // Only a real name with a username is kept in the local database; the placeholder would
        // otherwise hide the missing name from later lookups. A failed write is ignored because
        // the name is already in the result.
        if (name != member() && !row.username.isEmpty()) {
            try {
                databaseService_.upsertUser(name, row.id, true, row.username);
            } catch (...) {
            }
        }
    }
    co_return names;
}

// An empty list counts as success, since there is nothing to announce. The parameters are taken by
// value because the coroutine outlives the caller's temporaries across its waits.
QCoro::Task<bool> MessageService::sendGroupMemberAddedNotice(QStringList addedUserIds, QString conversationId) {
    if (addedUserIds.isEmpty()) co_return true;
    GroupNotice notice;
    notice.kind = QStringLiteral("group_member_added");
    notice.operation = QStringLiteral("sendGroupMemberAddedNotice");
    notice.insertFailedLine = QStringLiteral("⚠️ System message insert failed: ");
    notice.extraKey = QStringLiteral("added");
    notice.extraIds = addedUserIds;
    // The same ids serve twice: extraIds go into the JSON under "added", while namedIds are
    // resolved to names for the local preview only.
    notice.namedIds = addedUserIds;
    notice.previewPrefix = QStringLiteral("You added ");
    notice.previewFallback = QStringLiteral("Member added");
    const bool sent = co_await sendGroupNotice(std::move(conversationId), std::move(notice));
    co_return sent;
}

// Shared by the plain notice and by changeMembershipWithNotice, so both ways of announcing a
// removal produce the same content and preview.
MessageService::GroupNotice MessageService::memberRemovedNotice(const QString& removedUserId) {
    GroupNotice notice;
    notice.kind = QStringLiteral("group_member_removed");
    notice.operation = QStringLiteral("sendGroupMemberRemovedNotice");
    notice.insertFailedLine = QStringLiteral("⚠️ Group member-removed notice insert failed: ");
    notice.extraKey = QStringLiteral("removed");
    notice.extraIds = QStringList{removedUserId};
    notice.namedIds = QStringList{removedUserId};
    notice.previewPrefix = QStringLiteral("You removed ");
    notice.previewFallback = QStringLiteral("Member removed");
    return notice;
}

// Sends only the notice and does not change the membership. removeGroupMemberWithNotice is the
// call that does both.
QCoro::Task<bool> MessageService::sendGroupMemberRemovedNotice(QString conversationId, QString removedUserId) {
    const bool sent = co_await sendGroupNotice(std::move(conversationId), memberRemovedNotice(removedUserId));
    co_return sent;
}

// Removes somebody else and returns the user ids that were skipped, as reported by the key
// rotation, or by removeMemberFromGroup when no notice could be sealed. Removing oneself is
// refused because a leave takes another branch and must not rotate the group key afterwards.
QCoro::Task<QStringList> MessageService::removeGroupMemberWithNotice(QString conversationId, QString removedUserId) {
    const std::optional<QString> signedIn = currentUserId();
    if (!signedIn) throw std::runtime_error("Not authenticated");
    if (removedUserId == *signedIn) throw std::runtime_error("Use leaveGroupConversation to leave");
    const QStringList skipped = co_await changeMembershipWithNotice(conversationId, *signedIn, removedUserId);
    co_return skipped;
}

// Handles a removal when removedUserId is set and a leave when it is not. The notice is stored and
// sealed first, then handed over together with the membership change, so it is encrypted while the
// user still belongs to the group. A notice that can't be prepared does not block the change, but
// a refused change takes its notice back. Errors of the change itself reach the caller.
QCoro::Task<QStringList> MessageService::changeMembershipWithNotice(QString conversationId, QString userId,
                                                                   std::optional<QString> removedUserId) {
    auto alive = alive_;
    invalidateGroupConversationCache(conversationId);
    // Chosen here rather than in prepareGroupNotice, because the local notice must be found again
    // later to delete it, stamp it or mark it sent.
    const QString messageId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const AccountSessionTag owner = statusManager_->ownerNow();
    // After each wait: a switch meanwhile leaves the next account's chats and server rows alone.
    const auto requireOwner = [this, &alive, &owner] {
        if (!*alive) throw std::runtime_error("The message service is gone");
        if (!statusManager_->stillOwns(owner)) throw std::runtime_error("The account changed");
    };
    const QString operation = removedUserId ? QStringLiteral("removeGroupMemberWithNotice") : QStringLiteral("leaveGroupWithNotice");
    GroupNotice notice = removedUserId ? memberRemovedNotice(*removedUserId) : memberLeftNotice();
    std::optional<QJsonObject> row;
    // Separates the two ways of having no row: prepareGroupNotice returned empty, which means the
    // local message exists but could not be sealed, or it threw.
    bool written = false;
    try {
        row = co_await prepareGroupNotice(conversationId, userId, messageId, owner, std::move(notice));
        written = true;
    } catch (...) {
        // The error is only logged and the change goes on. If the cause was an account switch or a
        // destroyed service, requireOwner right below throws again, so those two still stop
        // everything.
        Logger::warning(QStringLiteral("⚠️ ") + operation + QStringLiteral(": no notice (") + core::currentExceptionText() +
                        QStringLiteral(")"));
    }
    requireOwner();
    if (!row) {
        // Nothing sealed to store with the change: it is still made, without a notice.
        if (written) co_await databaseService_.hardDeleteMessage(messageId);
        requireOwner();
        if (!removedUserId) {
            co_await databaseService_.leaveGroupConversation(conversationId);
            co_return QStringList();
        }
        // This path has no sealed notice and does not call rekeyAfterRemoval; the skipped ids come
        // straight from the removal result.
        const RemoveMemberFromGroupResult removed = co_await databaseService_.removeMemberFromGroup(conversationId, *removedUserId);
        co_return removed.skippedUserIds;
    }
    QString createdAt;
    // C++ does not allow co_await inside a catch handler, so the error is kept here and dealt with
    // after the block, where the local notice can be deleted with a wait.
    std::exception_ptr refused;
    try {
        if (removedUserId) {
            createdAt = co_await conversation_members::removeWithSealedNotice(conversationId, *removedUserId, *row);
        } else {
            createdAt = co_await conversation_members::leaveWithSealedNotice(conversationId, *row);
        }
    } catch (...) {
        refused = std::current_exception();
    }
    // Comes before the refusal is handled, so that the deletion below can't run against another
    // account's database. After a switch the caller therefore sees "The account changed" instead
    // of the refusal.
    requireOwner();
    if (refused) {
        // Still a member: the group must not read that the membership changed.
        co_await databaseService_.hardDeleteMessage(messageId);
        std::rethrow_exception(refused);
    }
    // The server's time replaces the local one for this message. If the text can't be parsed the
    // local time stays, and the message is still marked sent because the change went through.
    if (const auto time = core::DateTime::tryParse(createdAt)) databaseService_.updateMessageServerTimestamp(messageId, *time);
    co_await updateMessageStatus(owner, messageId, QStringLiteral("sent"));
    requireOwner();
    // The local member and admin lists as the server now has them, then, after a removal, a
    // key the removed member does not get; both best-effort.
    co_await databaseService_.syncGroupParticipantIdsFromSupabase(conversationId);
    // A leave ends here; the key is rotated only by a member who stays in the group.
    if (!removedUserId) co_return QStringList();
    requireOwner();
    const QStringList skipped = co_await rekeyAfterRemoval(conversationId, userId);
    co_return skipped;
}

// Rotates the group key for the members that remain and returns those the rotation skipped.
// Failures are logged and not thrown, because the removal is already done and must not look failed
// to the caller. An empty result can thus mean that nobody was skipped, that no members remain, or
// that the rotation failed.
QCoro::Task<QStringList> MessageService::rekeyAfterRemoval(QString conversationId, QString userId) {
    const AccountSessionTag owner = statusManager_->ownerNow();
    QString failure;
    try {
        // The list is loaded anew after the removal, so the new key is addressed to the members
        // the server has now and not to a list from before the change.
        const QStringList remaining = co_await conversation_members::loadActiveParticipantUserIds(conversationId);
        if (remaining.isEmpty()) co_return QStringList();
        // The new key goes out through whoever is signed in then: only the remover's account.
        if (!statusManager_->stillOwns(owner)) throw NoChatSession::instance();
        // The shared pointer stays in the coroutine frame and keeps the encryption service alive
        // until the rotation has finished.
        std::shared_ptr<EncryptionService> encryption = deps_.encryption();
        auto rotating = encryption->rotateGroupEncryptionEpoch(remaining, userId, conversationId, QStringLiteral("member_remove"));
        const GroupEpochRotationOutcome outcome = co_await std::move(rotating);
        co_return outcome.skipped;
    } catch (...) {
        failure = core::currentExceptionText();
    }
    Logger::error(QStringLiteral("MEMBERSHIP_AUDIT: rotate failed (after remove_member) conv=") + conversationId +
                      QStringLiteral(": ") + failure,
                  failure);
    co_return QStringList();
}

// Has a fixed preview and no namedIds, so no profile lookup is made. cachesOwnName puts the user's
// own name into the sender cache of the chat instead.
QCoro::Task<bool> MessageService::sendGroupMemberJoinedNotice(QString conversationId) {
    GroupNotice notice;
    notice.kind = QStringLiteral("group_member_joined");
    notice.operation = QStringLiteral("sendGroupMemberJoinedNotice");
    notice.insertFailedLine = QStringLiteral("⚠️ Group member-joined notice insert failed: ");
    notice.preview = QStringLiteral("You joined the group");
    notice.cachesOwnName = true;
    const bool sent = co_await sendGroupNotice(std::move(conversationId), std::move(notice));
    co_return sent;
}

// Used by sendGroupMemberLeftNotice and, for a leave, by changeMembershipWithNotice, so the two
// can't drift apart.
MessageService::GroupNotice MessageService::memberLeftNotice() {
    GroupNotice notice;
    notice.kind = QStringLiteral("group_member_left");
    notice.operation = QStringLiteral("sendGroupMemberLeftNotice");
    notice.insertFailedLine = QStringLiteral("⚠️ Group member-left notice insert failed: ");
    notice.preview = QStringLiteral("You left the group");
    notice.cachesOwnName = true;
    return notice;
}

QCoro::Task<bool> MessageService::sendGroupMemberLeftNotice(QString conversationId) {
    const bool sent = co_await sendGroupNotice(std::move(conversationId), memberLeftNotice());
    co_return sent;
}

// Leaves the group and announces it in one step. The returned list is dropped because it is empty
// on every leave path; a refused leave arrives as an exception.
QCoro::Task<> MessageService::leaveGroupWithNotice(QString conversationId) {
    const std::optional<QString> signedIn = currentUserId();
    if (!signedIn) throw std::runtime_error("Not authenticated");
    co_await changeMembershipWithNotice(conversationId, *signedIn, std::nullopt);
}

QCoro::Task<bool> MessageService::sendGroupNameChangedNotice(QString conversationId, QString newName) {
    // The trimmed name is used for both the content and the preview: "  Team " becomes "Team" and
    // reads "You renamed the group to 'Team'". A blank name returns false before anything is
    // stored or sent.
    const QString name = newName.trimmed();
    if (name.isEmpty()) co_return false;
    GroupNotice notice;
    notice.kind = QStringLiteral("group_name_changed");
    notice.operation = QStringLiteral("sendGroupNameChangedNotice");
    notice.insertFailedLine = QStringLiteral("⚠️ Group rename system message insert failed: ");
    notice.newName = name;
    notice.preview = QStringLiteral("You renamed the group to '") + name + QStringLiteral("'");
    const bool sent = co_await sendGroupNotice(std::move(conversationId), std::move(notice));
    co_return sent;
}

// Stores the notice locally, then encrypts it and returns the server row without inserting it. The
// caller decides how the row travels: sendGroupNotice inserts it alone, changeMembershipWithNotice
// passes it along with the change. An empty result means the local message exists, marked failed,
// but could not be sealed for the group. A switched account, a destroyed service or a failed local
// write is thrown.
QCoro::Task<std::optional<QJsonObject>> MessageService::prepareGroupNotice(QString conversationId, QString userId,
                                                                          QString messageId, AccountSessionTag owner,
                                                                          GroupNotice notice) {
    auto alive = alive_;
    // The actor is always the sender of the row: receivers refuse any other.
    core::OrderedJsonObject content;
    content.insert(QStringLiteral("v"), 1);
    content.insert(QStringLiteral("k"), notice.kind);
    content.insert(QStringLiteral("by"), userId);
    // Optional keys appear only for the kinds that use them. Removing u2 as u1 gives v 1, k
    // "group_member_removed", by "u1" and removed ["u2"]; a rename carries "to" with the new name
    // instead.
    if (!notice.extraKey.isEmpty()) content.insert(notice.extraKey, QJsonArray::fromStringList(notice.extraIds));
    if (notice.newName) content.insert(QStringLiteral("to"), *notice.newName);
    // This one text is both stored locally and encrypted, so the sender and the receivers work
    // from the same content.
    const QString contentJson = QString::fromUtf8(content.toJson());

    GroupSenderCache::Names names;
    QString preview = notice.preview;
    // Names are needed only for the sender's own preview; the content carries ids. A failed lookup
    // therefore costs no more than the wording, and the fixed fallback text is used.
    if (!notice.namedIds.isEmpty()) {
        try {
            names = co_await resolveMemberNames(notice.namedIds);
            // Thrown only to leave the block before any more work is done. The handler below
            // swallows it, and requireOwner then raises the same error for good.
            if (!*alive) throw std::runtime_error("The message service is gone");
            QStringList shown;
            // Keeps the order of the ids and fills the gaps: if only the first of two added users
            // is known, as Ana, the preview reads "You added Ana and Member".
            for (const QString& id : notice.namedIds) shown << names.value(id, member());
            preview = notice.previewPrefix + (notice.extraKey == u"removed" ? shown.value(0, member()) : previewNames(shown));
        } catch (...) {
            preview = notice.previewFallback;
        }
    }
    // After each wait: the notice is written only into the account it was started under.
    const auto requireOwner = [this, &alive, &owner] {
        if (!*alive) throw std::runtime_error("The message service is gone");
        if (!statusManager_->stillOwns(owner)) throw std::runtime_error("The account changed");
    };
    requireOwner();

    const Chat chat = co_await databaseService_.getOrCreateChatForConversation(conversationId, userId);
    requireOwner();
    // The cache is keyed by the local chat id, so the names can go in only after the chat has been
    // found or created.
    if (!names.isEmpty()) GroupSenderCache::putAll(chat.id, names);
    if (notice.cachesOwnName) {
        const auto self = databaseService_.getUserById(userId);
        const QString ownName = self ? self->displayName.trimmed() : QString();
        if (!ownName.isEmpty()) GroupSenderCache::put(chat.id, userId, ownName);
    }
    // The write captures copies and a plain pointer to the database service, so it can be run
    // again when the database was locked. Each run uses the same messageId.
    DatabaseService* data = &databaseService_;
    const QString chatId = chat.id;
    const QString kind = notice.kind;
    std::function<Message()> write = [data, chatId, contentJson, preview, messageId, userId, kind] {
        return data->sendSystemMessage(chatId, contentJson, preview, messageId, userId, kind);
    };
    co_await retryOnDbLock<Message>(std::move(write));
    requireOwner();
    co_await stampOriginDeviceId(messageId, userId);
    requireOwner();
    // Must come before the sealing, whose failure already moves this message's status to failed.
    initializeMessageStatus(messageId);

    const PayloadEncryption sealed = co_await encryptPayload(userId, conversationId, contentJson, std::nullopt);
    requireOwner();
    // Anything but a group-encrypted payload is refused, including one that was encrypted but not
    // for a group, so the notice does not leave the device in another form.
    if (sealed.outcome != PayloadEncryption::encrypted || !sealed.isGroup) {
        Logger::warning(QStringLiteral("⚠️ ") + notice.operation + QStringLiteral(": not sent, no group encryption (") +
                        (sealed.error.isEmpty() ? QStringLiteral("no device keys or not a group") : sealed.error) +
                        QStringLiteral(")"));
        // The local message stays, marked failed. sendGroupNotice leaves it like that, while
        // changeMembershipWithNotice deletes it.
        co_await updateMessageStatus(owner, messageId, QStringLiteral("failed"));
        co_return std::nullopt;
    }
    // The row carries the id of the local message, which ties the two together and lets a repeated
    // insert be recognised as a duplicate.
    co_return QJsonObject{{QStringLiteral("id"), messageId},
                          {QStringLiteral("conversation_id"), conversationId},
                          {QStringLiteral("sender_id"), userId},
                          {QStringLiteral("type"), QStringLiteral("system")},
                          {QStringLiteral("content"), QString()},
                          {QStringLiteral("encrypted_content"), sealed.data.encryptedContent},
                          {QStringLiteral("encryption_metadata"),
                           QJsonDocument::fromJson(sealed.data.toJson().toJson()).object()},
                          {QStringLiteral("is_encrypted"), true},
                          {QStringLiteral("encryption_epoch"), *sealed.epoch},
                          {QStringLiteral("message_type"), QStringLiteral("system")},
                          {QStringLiteral("status"), QStringLiteral("sent")},
                          {QStringLiteral("status_order"), 1}};
}

// Prepares the notice, inserts its row and brings the local status in line with the outcome. It
// returns true when the server took the row, already had it, or recoverAmbiguousInsert says so.
// Failures come back as false instead of an exception, without telling the caller whether a local
// message was left behind.
QCoro::Task<bool> MessageService::sendGroupNotice(QString conversationId, GroupNotice notice) {
    auto alive = alive_;
    const std::optional<QString> signedIn = currentUserId();
    if (!signedIn) co_return false;
    const QString userId = *signedIn;
    invalidateGroupConversationCache(conversationId);

    const QString messageId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const AccountSessionTag owner = statusManager_->ownerNow();
    // Copied out now because notice is moved into prepareGroupNotice below, and both texts are
    // still needed for the log lines after that.
    const QString operation = notice.operation;
    const QString insertFailedLine = notice.insertFailedLine;
    // The handlers only record what happened, since they can't wait. The status updates follow
    // after the try block: duplicate means already stored, backendMessage a definite refusal, and
    // failure anything else.
    QString failure;
    bool duplicate = false;
    std::optional<QString> backendMessage;
    try {
        const std::optional<QJsonObject> sealed =
            co_await prepareGroupNotice(conversationId, userId, messageId, owner, std::move(notice));
        if (!*alive) co_return false;
        if (!sealed) co_return false;
        const QJsonObject row = *sealed;
        // Owns its copy of the row and builds a fresh query on each call, so it can be run for
        // several attempts. Asking for the single inserted row back is what makes created_at
        // available below.
        auto insert = [row]() -> QCoro::Task<QJsonValue> {
            supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("messages"));
            query.insert(row).select().single();
            QJsonValue answer = co_await query.execute();
            co_return answer;
        };
        const QueryResult<QJsonValue> result = co_await SupabaseQueryService::query(
            QStringLiteral("insert_system_message"), std::move(insert), kNoticeAttempts, kNoticeTimeout);
        if (!*alive) co_return false;
        // An unsuccessful result is turned into an exception so that it takes the ambiguous path
        // at the end, not the one for a definite refusal.
        if (!result.success) throw std::runtime_error("Failed to insert system message: " + result.error.toStdString());
        const QJsonValue createdAt = result.data->toObject().value(QStringLiteral("created_at"));
        // The wait may have spanned an account switch, so the time is written only if the same
        // account is still open.
        if (createdAt.isString() && statusManager_->stillOwns(owner)) {
            if (const auto time = core::DateTime::tryParse(createdAt.toString()))
                databaseService_.updateMessageServerTimestamp(messageId, *time);
        }
        co_await updateMessageStatus(owner, messageId, QStringLiteral("sent"));
        co_return true;
    } catch (const supabase::PostgrestException& e) {
        // The id was freshly generated for this notice, so a row that already has it comes from an
        // earlier attempt. If the first attempt stored the row but its answer was lost, the second
        // ends here and the notice counts as sent.
        if (e.isUniqueViolation()) {
            duplicate = true;
        } else {
            backendMessage = e.message();
        }
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!*alive) co_return false;
    // Also catches the "account changed" error thrown by prepareGroupNotice. No status is touched,
    // because the open database may now belong to someone else.
    if (!statusManager_->stillOwns(owner)) {
        Logger::warning(QStringLiteral("⚠️ ") + operation + QStringLiteral(": stopped, the account changed (") + failure +
                        QStringLiteral(")"));
        co_return false;
    }
    if (duplicate) {
        co_await updateMessageStatus(owner, messageId, QStringLiteral("sent"));
        co_return true;
    }
    // The server answered with a clear refusal, so the notice is marked failed at once, with no
    // check whether the row arrived.
    if (backendMessage) {
        Logger::info(insertFailedLine + *backendMessage);
        co_await updateMessageStatus(owner, messageId, QStringLiteral("failed"));
        co_return false;
    }
    // What remains, such as a timeout, does not tell whether the row was stored.
    // recoverAmbiguousInsert settles that, and its answer becomes the result.
    Logger::error(QStringLiteral("❌ ") + operation + QStringLiteral(": ") + failure);
    const bool onServer = co_await recoverAmbiguousInsert(owner, messageId, failure);
    co_return onServer;
}

}  // namespace velm::chat
