#include "velm_chat/services/sync/catch_up_sync.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/date_time.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/inbound/receiving_seams.h"
#include "velm_chat/services/sync/sent_status_refresh.h"
#include "velm_chat/services/sync/server_row_fields.h"
#include "velm_chat/services/sync/sync_backend.h"
#include "velm_chat/services/sync/sync_cursor.h"
#include "velm_chat/services/sync/sync_failure_counts.h"
#include "velm_chat/services/sync/sync_prevention_manager.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>

namespace velm::chat {

namespace {
using server_row_fields::text;
}  // namespace

CatchUpSync::CatchUpSync(SyncBackend& backend, RowIngest& ingest, StoredRowMerge& merge, SentStatusRefresh& sentStatus,
                         SignedInUserSource signedInUser, Hooks hooks)
    : backend_(backend),
      ingest_(ingest),
      merge_(merge),
      sentStatus_(sentStatus),
      signedInUser_(std::move(signedInUser)),
      hooks_(std::move(hooks)) {}

CatchUpSync::~CatchUpSync() { *alive_ = false; }

QCoro::Task<bool> CatchUpSync::syncMessages() {
    auto alive = alive_;
    try {
        std::optional<QString> user = signedInUser_();
        if (!user) {
            Logger::warning(QStringLiteral("syncMessages: Auth transiently null — waiting for restore..."));
            if (hooks_.waitForAuth) {
                auto wait = hooks_.waitForAuth();
                user = co_await std::move(wait);
                if (!*alive) co_return false;
            }
            if (!user) {
                Logger::warning(QStringLiteral("❌ Sync failed: No current user"));
                co_return false;
            }
            Logger::info(QStringLiteral("syncMessages: Auth restored after waiting"));
        }
        const QString userId = *user;
        if (SyncPreventionManager::isSyncBlockedForUser(userId)) {
            Logger::info("🚫 Sync blocked for user " + userId + " - user needs to generate encryption keys first");
            co_return false;
        }
        Logger::info("🔄 Starting professional message sync for user: " + userId);
        pruneTombstonesOnce();

        auto incomingTask = syncIncoming(userId);
        const Incoming incoming = co_await std::move(incomingTask);
        if (!*alive) co_return false;

        auto edits = catchUpEdits(userId);
        co_await std::move(edits);
        if (!*alive) co_return false;

        auto statusTask = sentStatus_.refresh(userId);
        const int statusUpdates = co_await std::move(statusTask);
        if (!*alive) co_return false;

        Logger::info("✅ Sync complete: " + QString::number(incoming.fresh) + " new messages, " +
                     QString::number(statusUpdates) + " status updates, " + QString::number(incoming.skipped) +
                     " skipped");
        if (hooks_.syncMembership) {
            auto membership = hooks_.syncMembership();
            co_await std::move(membership);
            if (!*alive) co_return false;
        }
        if (hooks_.deliveryDiagnostics) hooks_.deliveryDiagnostics(userId);
        co_return true;
    } catch (...) {
        Logger::warning("❌ Sync failed: " + core::currentExceptionText());
    }
    co_return false;
}

void CatchUpSync::pruneTombstonesOnce() {
    if (tombstonesPruned_) return;
    tombstonesPruned_ = true;
    try {
        const core::DateTime cutoff = core::DateTime::nowUtc().addSeconds(-kTombstoneAgeDays * 24 * 3600);
        const qint64 pruned = DatabaseService::instance().pruneDeletedMessageTombstones(cutoff);
        if (pruned > 0) Logger::info("🪦 Pruned " + QString::number(pruned) + " old delete-tombstones");
    } catch (...) {
        Logger::warning("Tombstone prune failed: " + core::currentExceptionText());
    }
}

QCoro::Task<CatchUpSync::Incoming> CatchUpSync::syncIncoming(QString userId) {
    auto alive = alive_;
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    // A row the ingest left because its account is gone was not passed: the pass ends
    // before it, and the next pass of that account reads it again.
    const auto ownerChanged = [&] { return signedInUser_() != userId || ChatSession::current() != session; };
    const SyncCursor cursor = readSyncCursor(userId);
    Logger::info(QStringLiteral("📥 PART 1: Syncing incoming messages via cursor-based approach"));
    auto pageTask = backend_.fetchPage(userId, cursor, kPageSize);
    const QJsonArray page = co_await std::move(pageTask);
    Incoming counts;
    if (!*alive) co_return counts;
    Logger::info("📡 Received " + QString::number(page.size()) + " incoming messages from server");
    const qint64 startedMs = core::clock().monotonicMs();

    std::optional<QString> candidateTime;
    QString candidateId;
    // Once a row is still being ingested elsewhere, the cursor stays before it for the rest
    // of the page: should that ingest fail, the next pass must read the row again.
    bool heldBack = false;
    auto advance = [&](const QString& createdAt, const QString& id) {
        if (heldBack || createdAt.isEmpty()) return;
        candidateTime = createdAt;
        candidateId = id;
    };

    for (const QJsonValue& value : page) {
        const qint64 elapsed = core::clock().monotonicMs() - startedMs;
        if (elapsed > kProcessingBudgetMs) {
            Logger::info("MSG_RECOVERY: SYNC part1 processing budget reached (" + QString::number(elapsed / 1000) +
                         "s) — cursor left at last verified save; remaining rows will run in a later sync");
            break;
        }
        const QJsonObject row = value.toObject();
        const QString id = text(row, QStringLiteral("id"));
        const QString createdAt = text(row, QStringLiteral("created_at"));
        const QString conversationId = text(row, QStringLiteral("conversation_id"));

        if (const std::optional<Message> stored = DatabaseService::instance().getMessageById(id)) {
            auto merge = merge_.mergeStoredMessage(row, *stored);
            co_await std::move(merge);
            if (!*alive) co_return counts;
            Logger::info("⏭️ Message " + id + " already exists locally — merged + cursor advance");
            ++counts.skipped;
            advance(createdAt, id);
            continue;
        }
        if (ingest_.isProcessing(id)) {
            Logger::info("⏳ Message " + id + " in-flight (real-time processing) — skipping without advancing cursor");
            ++counts.skipped;
            heldBack = true;
            continue;
        }
        if (ChatSession::requireDb().isMessageTombstoned(id)) {
            Logger::info("🪦 DELETE-TOMBSTONE SYNC: Skipping deleted-for-me " + id);
            ++counts.skipped;
            advance(createdAt, id);
            continue;
        }
        if (!conversationId.isEmpty() && !createdAt.isEmpty() && hooks_.clearedAfter &&
            hooks_.clearedAfter(conversationId, createdAt)) {
            Logger::info("🪦 TOMBSTONE SYNC: Skipping " + id + " — conv " + conversationId + " cleared after this msg");
            ++counts.skipped;
            advance(createdAt, id);
            continue;
        }
        const QJsonValue epoch = row.value(QStringLiteral("encryption_epoch"));
        const std::optional<core::DateTime> rowTime = core::DateTime::tryParse(createdAt);
        if (hooks_.ownJoinedAt && !epoch.isNull() && !epoch.isUndefined() && server_row_fields::type(row) != QLatin1String("system") &&
            !conversationId.isEmpty() && rowTime) {
            auto lookup = hooks_.ownJoinedAt(conversationId, userId);
            const std::optional<core::DateTime> joinedAt = co_await std::move(lookup);
            if (!*alive) co_return counts;
            if (joinedAt && rowTime->isBefore(*joinedAt)) {
                Logger::info("⏭️ OUT_PERIOD SYNC: Skipping " + id + " — created_at=" + createdAt +
                             " is before own joined_at=" + joinedAt->toUtc().toIso8601String() + " in " +
                             conversationId + " — advancing cursor");
                ++counts.skipped;
                advance(createdAt, id);
                continue;
            }
        }

        if (ownerChanged()) {
            Logger::warning("SYNC: the signed-in account changed — cursor left before " + id);
            break;
        }
        std::exception_ptr failure;
        try {
            auto ingest = ingest_.ingestRow(row, true);
            co_await std::move(ingest);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!*alive) co_return counts;
        if (ownerChanged()) {
            Logger::warning("SYNC: the signed-in account changed — cursor left before " + id);
            break;
        }
        if (failure) {
            const QString error = core::exceptionText(failure);
            const int n = sync_failure_counts::bump(signedInUser_(), id);
            if (n < 3 || createdAt.isEmpty()) {
                Logger::warning("SYNC: Message " + id + " failed (" + QString::number(n) + "×): " + error +
                                " — pausing cursor to retry next sync");
                break;
            }
            Logger::error("SYNC: Message " + id + " failed " + QString::number(n) +
                          "× (treating as permanent) — quarantining and ADVANCING past it so newer messages sync: " +
                          error);
            advance(createdAt, id);
            continue;
        }
        // Rows the ingest leaves out on purpose (reactions, blocked senders, duplicates) are
        // passed like stored ones.
        if (DatabaseService::instance().getMessageById(id)) {
            ++counts.fresh;
        } else {
            ++counts.skipped;
        }
        advance(createdAt, id);
    }

    if (candidateTime) {
        saveSyncCursor(userId, *candidateTime, candidateId, cursor.upgradeFromLegacy);
    } else if (page.isEmpty()) {
        Logger::info(QStringLiteral("📌 No pending messages — keeping existing cursor unchanged"));
    }
    Logger::info("✅ PART 1 Complete: " + QString::number(counts.fresh) + " new incoming messages processed");
    co_return counts;
}

QCoro::Task<> CatchUpSync::catchUpEdits(QString userId) {
    auto alive = alive_;
    try {
        const QStringList ids = DatabaseService::instance().getRecentReceivedTextMessageIds(userId);
        if (ids.isEmpty()) co_return;
        Logger::info("✏️ PART 1b: edit catch-up — re-checking " + QString::number(ids.size()) +
                     " recent received text messages for edits");
        int applied = 0;
        for (qsizetype from = 0; from < ids.size(); from += kEditBatchSize) {
            auto fetch = backend_.fetchMessagesByIds(ids.mid(from, kEditBatchSize));
            const QJsonArray rows = co_await core::withTimeout(std::move(fetch), kEditBatchTimeoutMs);
            if (!*alive) co_return;
            for (const QJsonValue& value : rows) {
                const QJsonObject row = value.toObject();
                if (row.value(QStringLiteral("is_edited")) != QJsonValue(true)) continue;
                const std::optional<Message> stored = DatabaseService::instance().getMessageById(text(row, QStringLiteral("id")));
                if (!stored) continue;
                auto merge = merge_.mergeStoredMessage(row, *stored);
                const bool merged = co_await std::move(merge);
                if (!*alive) co_return;
                if (merged) ++applied;
            }
        }
        if (applied > 0) Logger::info("✏️ PART 1b: applied " + QString::number(applied) + " edit(s) from catch-up");
    } catch (...) {
        Logger::warning("PART 1b edit catch-up skipped: " + core::currentExceptionText());
    }
}

}  // namespace velm::chat
