/*
 * Compares the message statuses in the local database with those on the server and repairs
 * whichever side is behind. A pass runs in a fixed order: own sent messages are pulled forward, an
 * optional hook handles own decryption failures, unread counts are cleared from the server's read
 * states, and acknowledgements the server lacks are pushed. Statuses are compared by rank, so
 * neither direction moves one backwards. A coroutine copies the alive_ pointer before its first
 * wait and tests the flag after a wait before it touches members again.
 */
#include "velm_chat/services/sync/status_reconciliation.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/date_time.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "velm_chat/services/sync/reconciliation_backend.h"
#include "velm_chat/services/sync/server_row_fields.h"
#include "velm_chat/utils/logger.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

namespace velm::chat {

namespace {

using server_row_fields::text;

// An empty column gives no time, so the status update then goes out without one.
std::optional<core::DateTime> timeOf(const QJsonObject& row, const QString& key) {
    const QString value = text(row, key);
    if (value.isEmpty()) return std::nullopt;
    return core::DateTime::tryParse(value);
}


}  // namespace

StatusReconciliation::StatusReconciliation(ReconciliationBackend& backend, MessageStatusManager& statusManager,
                                           SignedInUserSource signedInUser, Hooks hooks)
    : backend_(backend), statusManager_(statusManager), signedInUser_(std::move(signedInUser)), hooks_(std::move(hooks)) {}

// Suspended passes hold their own copy of the pointer, so they can still read the flag after this
// object is gone and leave before using a member.
StatusReconciliation::~StatusReconciliation() { *alive_ = false; }

// Clearing comes first, because passes under way share the old flag and must see it turn false.
void StatusReconciliation::stop() {
    *alive_ = false;
    // A new flag lets later passes run after a stop. Setting the old one back to true would revive
    // the passes that were just ended.
    alive_ = std::make_shared<bool>(true);
}

// The value 99 puts decryption_failed above read: a server report of it replaces any lower local
// status, and no local delivered or read is pushed over it. A failed message ranks 0 like one
// still sending, so a server status of sent moves it forward.
int StatusReconciliation::rank(const QString& status) {
    if (status == QLatin1String("sent")) return 1;
    if (status == QLatin1String("delivered")) return 2;
    if (status == QLatin1String("read")) return 3;
    if (status == QLatin1String("decryption_failed")) return 99;
    return 0;
}

// The comparison is strict, so equal ranks cause no write. Local failed against server sent is 0 <
// 1 and updates; local delivered against server sent is 2 < 1 and stays.
bool StatusReconciliation::shouldUpdateLocalStatus(const QString& local, const QString& server) {
    return rank(local) < rank(server);
}

// An exception from the sent step or the hook lands in the catch here and skips the steps after
// it. The received step catches its own errors, as does the unread sweep once it has its session,
// so a failed sweep there does not hold back the acknowledgements.
QCoro::Task<> StatusReconciliation::reconcileMessageStatuses() {
    auto alive = alive_;
    try {
        const std::optional<QString> user = signedInUser_();
        if (!user) co_return;
        const QString userId = *user;
        Logger::info(QStringLiteral("🔍 RECONCILIATION: Checking for status inconsistencies"));
        auto sent = reconcileSentMessages(userId);
        co_await std::move(sent);
        if (!*alive) co_return;
        if (hooks_.reconcileOwnDecryptionFailures) {
            auto sweep = hooks_.reconcileOwnDecryptionFailures(userId);
            co_await std::move(sweep);
            if (!*alive) co_return;
        }
        auto unread = reconcileUnreadFromRemoteReadState(userId);
        co_await std::move(unread);
        if (!*alive) co_return;
        auto received = reconcileReceivedMessageStatuses(userId);
        co_await std::move(received);
    } catch (...) {
        Logger::warning("❌ RECONCILIATION: Failed: " + core::currentExceptionText());
    }
}

QCoro::Task<> StatusReconciliation::reconcileSentMessages(QString userId) {
    auto alive = alive_;
    // Taken before the rows are read, so the later writes are tied to the account these messages
    // belong to.
    const AccountSessionTag owner = statusManager_.ownerNow();
    // A missing session ends the whole pass (the caller's guard logs it).
    const std::vector<Message> local = ChatSession::requireDb().selectRows<Message>(
        QStringLiteral("SELECT * FROM messages WHERE sender_id = ? AND status IN ('sending', 'sent', 'delivered', "
                       "'failed') ORDER BY JULIANDAY(created_at) DESC LIMIT %1")
            .arg(kOwnMessageLimit),
        {userId});
    if (local.empty()) {
        Logger::info(QStringLiteral("✅ RECONCILIATION: No sent messages needing status check"));
        co_return;
    }
    Logger::info("🔍 RECONCILIATION: Checking " + QString::number(local.size()) + " sent messages");
    // The map stays unchanged for the rest of the coroutine, so the iterator taken from it in the
    // loop remains valid across the waits.
    QHash<QString, Message> byId;
    QStringList ids;
    for (const Message& m : local) {
        byId.insert(m.id, m);
        ids << m.id;
    }
    auto fetch = backend_.fetchSentStatuses(ids);
    const QueryResult<QJsonArray> result = co_await std::move(fetch);
    if (!*alive) co_return;
    if (!result.success) {
        Logger::warning("❌ RECONCILIATION: Failed to fetch sent message statuses: " + result.error);
        co_return;
    }
    int updated = 0;
    for (const QJsonValue& value : result.data.value_or(QJsonArray())) {
        const QJsonObject row = value.toObject();
        const QString server = text(row, QStringLiteral("status"));
        if (server.isEmpty()) continue;
        const QString id = text(row, QStringLiteral("id"));
        const auto it = byId.constFind(id);
        // Rows that were not asked for, and rows whose status is no higher than the local one, are
        // passed over.
        if (it == byId.constEnd() || !shouldUpdateLocalStatus(it->status, server)) continue;
        Logger::info("📝 RECONCILIATION: Updating " + id + ": " + it->status + " → " + server);
        // Only read and delivered carry a time from the row; sent and decryption_failed are
        // applied without one.
        std::optional<core::DateTime> time;
        if (server == QLatin1String("read")) time = timeOf(row, QStringLiteral("read_at"));
        if (server == QLatin1String("delivered")) time = timeOf(row, QStringLiteral("delivered_at"));
        const bool undecryptable = server == QLatin1String("decryption_failed");
        // Keys are invalidated before the status is written and before the resend starts, so the
        // resend does not begin while the invalidation is still running.
        if (undecryptable) {
            Logger::warning("🔑 RECONCILIATION: Recipient could not decrypt message " + id + " — invalidating keys");
            auto invalidate = invalidatePeerKeys(hooks_.recipientOf, hooks_.invalidateKeys, it->conversationId, userId);
            co_await std::move(invalidate);
            if (!*alive) co_return;
        }
        auto apply = statusManager_.updateMessageStatusUnder(owner, id, server, StatusUpdateSource::reconciliation,
                                                             false, time);
        co_await std::move(apply);
        // The account may have changed during the write. Leaving here keeps the resend and the
        // remaining rows from running under another account.
        if (!*alive || !statusManager_.stillOwns(owner)) co_return;
        if (undecryptable && hooks_.autoResendAfterDecryptFailure) hooks_.autoResendAfterDecryptFailure(id);
        ++updated;
    }
    if (updated > 0) Logger::info("✅ RECONCILIATION: Updated " + QString::number(updated) + " sent message statuses");
}

const QString& StatusReconciliation::receivedAckCheckSql() {
    // Most messages are delivered or read, so the status index would hand over nearly all of
    // them to be sorted. "+status" keeps that index out: the instant index is walked from
    // the newest message and the read stops at the limit.
    static const QString sql =
        QStringLiteral("SELECT * FROM messages WHERE sender_id <> ? AND +status IN ('delivered', 'read') AND "
                       "type <> 'reaction' ORDER BY JULIANDAY(created_at) DESC LIMIT ?");
    return sql;
}

// Works in the opposite direction to the sent step: here the local status is the newer one and the
// server is brought up to it. Local rows are not changed.
QCoro::Task<> StatusReconciliation::reconcileReceivedMessageStatuses(QString userId) {
    auto alive = alive_;
    try {
        const std::vector<Message> local = ChatSession::requireDb().selectRows<Message>(
            receivedAckCheckSql(), {userId, qint64(kReceivedMessageLimit)});
        if (local.empty()) {
            Logger::info(QStringLiteral("✅ RECONCILIATION: No received messages needing ACK check"));
            co_return;
        }
        Logger::info("🔍 RECONCILIATION: Checking " + QString::number(local.size()) + " received messages for failed ACKs");
        QStringList ids;
        for (const Message& m : local) ids << m.id;
        auto fetch = backend_.fetchReceivedStatuses(ids);
        const QueryResult<QJsonArray> result = co_await std::move(fetch);
        if (!*alive) co_return;
        if (!result.success) {
            Logger::warning("❌ RECONCILIATION: Failed to fetch received message statuses: " + result.error);
            co_return;
        }
        QHash<QString, QString> server;
        for (const QJsonValue& value : result.data.value_or(QJsonArray())) {
            const QJsonObject row = value.toObject();
            server.insert(text(row, QStringLiteral("id")), text(row, QStringLiteral("status")));
        }
        // One time serves the whole batch. It is the moment of this pass, not the moment the
        // message was first delivered or read.
        const QString now = status_update_rpc::iso8601TimestamptzUtc(core::DateTime::nowUtc());
        QList<QJsonObject> updates;
        for (const Message& m : local) {
            const auto it = server.constFind(m.id);
            // A message the server did not return is skipped, while one returned with an empty
            // status ranks 0 and is pushed. With local read (3) and server delivered (2) the row
            // goes out; with server decryption_failed (99) it does not.
            if (it == server.constEnd() || rank(*it) >= rank(m.status)) continue;
            Logger::info("📤 RECONCILIATION: Local ahead for " + m.id + ": server=" + *it + ", local=" + m.status +
                         " — re-sending ACK");
            // The query admits only delivered and read, so the last key is always delivered_at or
            // read_at.
            updates.append(QJsonObject{{QStringLiteral("message_id"), m.id},
                                       {QStringLiteral("status"), m.status},
                                       {m.status + QStringLiteral("_at"), now}});
        }
        if (updates.isEmpty()) {
            Logger::info(QStringLiteral("✅ RECONCILIATION: All received message ACKs in sync"));
            co_return;
        }
        Logger::info("📤 RECONCILIATION: Pushing " + QString::number(updates.size()) + " failed ACKs to server");
        auto push = backend_.pushStatuses(updates);
        const QJsonObject answer = co_await std::move(push);
        if (!*alive) co_return;
        // The counts are only logged, and missing ones show as 0. An acknowledgement that failed
        // again is found by the next pass, as long as its message is still among the newest
        // kReceivedMessageLimit.
        const QJsonObject results = answer.value(QStringLiteral("results")).toObject();
        Logger::info("✅ RECONCILIATION: ACK push result — " +
                     QString::number(results.value(QStringLiteral("successful")).toInt()) + " succeeded, " +
                     QString::number(results.value(QStringLiteral("failed")).toInt()) + " failed");
    } catch (...) {
        Logger::warning("❌ RECONCILIATION: Failed to reconcile received statuses: " + core::currentExceptionText());
    }
}

QCoro::Task<> StatusReconciliation::reconcileUnreadFromRemoteReadState(QString userId) {
    auto alive = alive_;
    const qint64 now = core::clock().monotonicMs();
    // Monotonic time keeps wall clock changes from stretching or skipping the interval. After a
    // sweep at 1000000, a call at 1100000 returns (100000 < 120000) and one at 1120000 runs.
    if (lastUnreadConvergenceAtMs_ && now - *lastUnreadConvergenceAtMs_ < kUnreadSweepIntervalMs) co_return;
    // Stamped before the first wait, so an overlapping pass returns at the check above. A sweep
    // that fails or finds nothing uses up the interval too.
    lastUnreadConvergenceAtMs_ = now;
    const AccountSessionTag owner = statusManager_.ownerNow();
    // The session is held from the start, so the read before the fetches and the writes after them
    // go to the same database even if the current session changes meanwhile.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    try {
        if (!hooks_.hasOtherLinkedDevices) co_return;
        auto ask = hooks_.hasOtherLinkedDevices(userId);
        const bool linked = co_await std::move(ask);
        if (!*alive || !linked || !statusManager_.stillOwns(owner)) co_return;

        auto& db = ChatSession::dbOf(session);
        // One message stands for each unread chat: the newest that is not the user's own, not a
        // reaction and not deleted. If that one was read elsewhere, the whole chat counts as read.
        // Chats without such a message yield NULL and are dropped before the limit applies.
        const auto rows = db.select(
            QStringLiteral("SELECT conversation_id, chat_type, message_id FROM ("
                           "SELECT c.id AS conversation_id, c.type AS chat_type, "
                           "(SELECT m.id FROM messages m WHERE m.conversation_id = c.id AND m.sender_id <> ? "
                           "AND m.type <> 'reaction' AND m.is_deleted = 0 "
                           "ORDER BY JULIANDAY(m.created_at) DESC LIMIT 1) AS message_id "
                           "FROM chats c WHERE c.unread_count > 0) WHERE message_id IS NOT NULL LIMIT %1")
                .arg(kUnreadChatLimit),
            {userId});
        if (rows.empty()) co_return;
        // Both maps lead from message id to conversation id, because the server answers by
        // message. Direct and group chats are split since their read state comes from different
        // places.
        QHash<QString, QString> direct;
        QHash<QString, QString> group;
        for (const auto& r : rows) {
            const QString messageId = r.value(QStringLiteral("message_id")).toText();
            const QString conversationId = r.value(QStringLiteral("conversation_id")).toText();
            if (r.value(QStringLiteral("chat_type")).toText() == QLatin1String("group")) {
                group.insert(messageId, conversationId);
            } else {
                direct.insert(messageId, conversationId);
            }
        }
        QStringList marked;
        if (!direct.isEmpty()) {
            auto fetch = backend_.fetchDirectReadStates(direct.keys());
            const QueryResult<QJsonArray> result = co_await std::move(fetch);
            if (!*alive) co_return;
            for (const QJsonValue& value : result.data.value_or(QJsonArray())) {
                const QJsonObject row = value.toObject();
                // An id that was not asked for gives an empty conversation id, which the next
                // condition rejects.
                const QString conversationId = direct.value(text(row, QStringLiteral("id")));
                if (text(row, QStringLiteral("status")) == QLatin1String("read") && !conversationId.isEmpty() &&
                    !marked.contains(conversationId))
                    marked << conversationId;
            }
        }
        if (!group.isEmpty()) {
            auto fetch = backend_.fetchGroupReadReceipts(userId, group.keys());
            const QueryResult<QJsonArray> result = co_await std::move(fetch);
            if (!*alive) co_return;
            for (const QJsonValue& value : result.data.value_or(QJsonArray())) {
                const QJsonObject row = value.toObject();
                // For a group, the user's own receipt with a read_at decides, not the status of
                // the message.
                const QString conversationId = group.value(text(row, QStringLiteral("message_id")));
                if (!text(row, QStringLiteral("read_at")).isEmpty() && !conversationId.isEmpty() &&
                    !marked.contains(conversationId))
                    marked << conversationId;
            }
        }
        // Ownership is tested again because the fetches waited. Nothing is awaited between this
        // check and the writes below.
        if (marked.isEmpty() || !statusManager_.stillOwns(owner)) co_return;
        DatabaseService& data = DatabaseService::of(session);
        for (const QString& conversationId : marked) data.markChatAsRead(conversationId);
        // The chats are already marked at this point, so an error while notifying must not be
        // logged as a failed sweep.
        try {
            ChatSession::dbOf(session).notifyTablesChanged();
        } catch (...) {
        }
        Logger::info("📖 UNREAD CONVERGENCE: cleared " + QString::number(marked.size()) +
                     " chat(s) this account had already read on another device");
    } catch (...) {
        Logger::warning("📖 UNREAD CONVERGENCE: sweep failed: " + core::currentExceptionText());
    }
}

}  // namespace velm::chat
