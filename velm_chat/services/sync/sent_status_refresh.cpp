/*
 * Asks the server for the status of the user's own stored messages and applies those that moved
 * on. The local rows are read once, indexed by id, and compared with the server's answers chunk by
 * chunk; changes go through MessageStatusManager under the account tag taken at the start. The
 * pass stops with the count so far when this object is destroyed or the account changes.
 */
#include "velm_chat/services/sync/sent_status_refresh.h"

#include "core/async.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/sync/sync_backend.h"
#include "velm_chat/utils/logger.h"

#include <QHash>
#include <QJsonObject>

namespace velm::chat {

SentStatusRefresh::SentStatusRefresh(SyncBackend& backend, MessageStatusManager& statusManager, Hooks hooks)
    : backend_(backend), statusManager_(statusManager), hooks_(std::move(hooks)) {}

QCoro::Task<int> SentStatusRefresh::refresh(QString userId) {
    // This copy keeps the flag readable after the destructor has run. It has to be checked after
    // an await before a member is used again.
    auto alive = alive_;
    // The pass writes only while the account and session it read its rows from are current.
    const AccountSessionTag owner = statusManager_.ownerNow();
    Logger::info(QStringLiteral("📤 PART 2: Syncing status updates for sent messages (LOCAL-FIRST approach)"));
    // Newest first: the old tail has had its chances and would only grow the requests (and,
    // read whole, hold every own message of a large account in memory at once).
    std::vector<Message> rows = DatabaseService::instance().getSentMessagesNeedingStatusUpdate(userId, kMaxMessages);
    Logger::info("🔍 Found " + QString::number(rows.size()) + " local sent messages needing status check");
    if (rows.empty()) {
        Logger::info(QStringLiteral("✅ PART 2 Complete: No sent messages need status updates"));
        co_return 0;
    }
    QHash<QString, Message> local;
    QStringList ids;
    for (const Message& m : rows) {
        local.insert(m.id, m);
        ids << m.id;
    }
    Logger::info("📋 Checking status for message IDs: " + ids.mid(0, 5).join(QStringLiteral(", ")) +
                 (ids.size() > 5 ? QStringLiteral("...") : QString()));

    int applied = 0;
    // With 250 ids the requests carry 100, 100 and 50, since mid() stops at the end of the list.
    for (qsizetype from = 0; from < ids.size(); from += kChunkSize) {
        const QStringList chunk = ids.mid(from, kChunkSize);
        QJsonArray answer;
        try {
            auto fetch = backend_.fetchStatuses(chunk);
            answer = co_await core::withTimeout(std::move(fetch), kChunkTimeoutMs);
        } catch (...) {
            Logger::warning("⚠️ PART 2: status check of " + QString::number(chunk.size()) +
                            " messages failed: " + core::currentExceptionText());
            // Going on to the next chunk would use backend_, so the flag is checked on the failure
            // path too.
            if (!*alive) co_return applied;
            continue;
        }
        if (!*alive) co_return applied;
        Logger::info("📡 Received status for " + QString::number(answer.size()) + " messages from Supabase");
        for (const QJsonValue& value : answer) {
            const QJsonObject row = value.toObject();
            const QString id = row.value(QStringLiteral("id")).toString();
            const QString server = row.value(QStringLiteral("status")).toString();
            const auto it = local.constFind(id);
            // Skips rows that were not asked for, rows without a status and rows that have not
            // changed since the local read.
            if (it == local.constEnd() || server.isEmpty() || server == it->status) continue;
            // Only these three statuses are taken over. A local "delivered" is therefore not set
            // back when the server still says "sent", while a local "sent" goes straight to
            // "read".
            if (server != QLatin1String("delivered") && server != QLatin1String("read") &&
                server != QLatin1String("decryption_failed"))
                continue;
            Logger::info("📬 STATUS UPDATE: Message " + id + ": " + it->status + " -> " + server);
            if (server == QLatin1String("decryption_failed")) {
                Logger::warning("🔑 SYNC: Recipient could not decrypt message " + id + " — invalidating keys");
                auto invalidate = invalidatePeerKeys(hooks_.recipientOf, hooks_.invalidateKeys, it->conversationId, userId);
                co_await std::move(invalidate);
                if (!*alive) co_return applied;
            }
            auto update = statusManager_.updateMessageStatusUnder(owner, id, server, StatusUpdateSource::sync);
            co_await std::move(update);
            // The count rises only after this check, so an update during which the account changed
            // is not counted.
            if (!*alive || !statusManager_.stillOwns(owner)) co_return applied;
            ++applied;
        }
    }
    Logger::info("✅ PART 2 Complete: " + QString::number(applied) + " status updates applied");
    co_return applied;
}

}  // namespace velm::chat
