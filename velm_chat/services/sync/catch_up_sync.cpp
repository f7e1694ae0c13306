#include "velm_chat/services/sync/catch_up_sync.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/date_time.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/inbound/incoming_result.h"
#include "velm_chat/services/inbound/incoming_row.h"
#include "velm_chat/services/inbound/receiving_seams.h"
#include "velm_chat/services/sync/sent_status_refresh.h"
#include "velm_chat/services/sync/server_row_fields.h"
#include "velm_chat/services/sync/sync_backend.h"
#include "velm_chat/services/sync/sync_cursor.h"
#include "velm_chat/services/sync/sync_failure_counts.h"
#include "velm_chat/services/sync/sync_prevention_manager.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>

#include <optional>
#include <vector>

namespace velm::chat {

namespace {
using server_row_fields::text;

// Whether a pass that started at startedMs has used its processing budget; says so when it has.
bool budgetReached(qint64 startedMs) {
    const qint64 elapsed = core::clock().monotonicMs() - startedMs;
    if (elapsed <= CatchUpSync::kProcessingBudgetMs) return false;
    Logger::info("MSG_RECOVERY: SYNC part1 processing budget reached (" + QString::number(elapsed / 1000) +
                 "s) — cursor left at last verified save; remaining rows will run in a later sync");
    return true;
}

// What a started ingest came to: whether it threw, whether the account was still the
// pass's when it ended, whether it said it stored the row and whether the row is there.
struct IngestOutcome {
    std::exception_ptr failure;
    bool ownerChanged = false;
    bool ingested = false;
    bool stored = false;
};

// A row of the page: passed or held back at once, or its ingest running.
struct PageRow {
    QString id;
    QString createdAt;
    bool holdsBack = false;
    std::optional<QCoro::Task<IngestOutcome>> ingest = std::nullopt;
};

QCoro::Task<IngestOutcome> ingestAndCheck(RowIngest& ingest, QJsonObject row, QString id,
                                          std::function<bool()> ownerChanged, std::shared_ptr<ChatSession> session) {
    IngestOutcome outcome;
    try {
        auto ingesting = ingest.ingestRow(std::move(row), true);
        outcome.ingested = co_await std::move(ingesting) == IncomingResult::ingested;
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    outcome.ownerChanged = ownerChanged();
    if (!outcome.ownerChanged && !outcome.failure) {
        outcome.stored = DatabaseService::of(session).isMessageStored(id);
    }
    co_return outcome;
}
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
        if (disposed()) {
            Logger::warning(QStringLiteral("❌ Sync failed: the messaging service was disposed"));
            co_return false;
        }
        const QString userId = *user;
        if (SyncPreventionManager::isSyncBlockedForUser(userId)) {
            Logger::info("🚫 Sync blocked for user " + userId + " - user needs to generate encryption keys first");
            // A new device held back from its first pass signed in now: what it stores live
            // meanwhile is read again from here once the block is lifted.
            recordFirstLogin(userId);
            co_return false;
        }
        Logger::info("🔄 Starting professional message sync for user: " + userId);
        pruneTombstonesOnce();

        auto incomingTask = syncIncoming(userId);
        const Incoming incoming = co_await std::move(incomingTask);
        if (!*alive || disposed()) co_return false;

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

bool CatchUpSync::disposed() const { return hooks_.ownerDisposed && hooks_.ownerDisposed(); }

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
    const SignedInUserSource signedInUser = signedInUser_;
    const std::function<bool()> ownerDisposed = hooks_.ownerDisposed;
    const std::function<bool()> ownerChanged = [signedInUser, userId, session, ownerDisposed] {
        return (ownerDisposed && ownerDisposed()) || signedInUser() != userId || !ChatSession::stillCurrent(session);
    };
    SyncCursor cursor = readSyncCursor(userId);
    Logger::info(QStringLiteral("📥 PART 1: Syncing incoming messages via cursor-based approach"));
    Incoming counts;
    // A full page passed whole means more may wait behind it: the pass reads on from the
    // advanced cursor, within its processing budget, so a backlog wider than a page closes
    // in one pass instead of falling a page further behind at each.
    std::optional<qint64> startedMs;
    for (int read = 0; read < kMaxPagesPerPass; ++read) {
        auto paging = syncPage(userId, cursor, session, ownerChanged, startedMs);
        const Page page = co_await std::move(paging);
        if (!*alive) co_return counts;
        counts.fresh += page.counts.fresh;
        counts.skipped += page.counts.skipped;
        startedMs = page.startedMs;
        if (!page.readOn) break;
        if (budgetReached(*startedMs)) break;
        cursor = *page.readOn;
        Logger::info("📥 PART 1: full page passed — reading on from ts=" + cursor.lowerBound);
    }
    Logger::info("✅ PART 1 Complete: " + QString::number(counts.fresh) + " new incoming messages processed");
    co_return counts;
}

QCoro::Task<CatchUpSync::Page> CatchUpSync::syncPage(QString userId, SyncCursor cursor,
                                                     std::shared_ptr<ChatSession> session,
                                                     std::function<bool()> ownerChanged,
                                                     std::optional<qint64> startedAt) {
    auto alive = alive_;
    auto pageTask = backend_.fetchPage(userId, cursor, kPageSize);
    const QJsonArray page = co_await std::move(pageTask);
    Page result;
    Incoming& counts = result.counts;
    if (!*alive) co_return result;
    Logger::info("📡 Received " + QString::number(page.size()) + " incoming messages from server");
    // The budget counts from the pass's first page, over every page it reads.
    const qint64 startedMs = startedAt.value_or(core::clock().monotonicMs());
    result.startedMs = startedMs;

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

    // The page's ingests run together, so the received rows reach the database in one
    // batch; what each row came to is then taken in page order, and the cursor passes a
    // row only when every row before it was passed.
    std::vector<PageRow> rows;
    rows.reserve(size_t(page.size()));
    bool stopped = false;
    bool budgetUsed = false;
    // Takes the outcomes of the rows started so far, in page order.
    auto settle = [&]() -> QCoro::Task<bool> {
        for (PageRow& r : rows) {
            if (!r.ingest) {
                if (stopped) continue;
                ++counts.skipped;
                if (r.holdsBack) {
                    heldBack = true;
                } else {
                    advance(r.createdAt, r.id);
                }
                continue;
            }
            auto ingesting = std::move(*r.ingest);
            const IngestOutcome outcome = co_await std::move(ingesting);
            if (!*alive) co_return false;
            if (stopped) continue;
            if (outcome.ownerChanged) {
                Logger::warning("SYNC: the signed-in account changed — cursor left before " + r.id);
                stopped = true;
                continue;
            }
            if (outcome.failure) {
                const QString error = core::exceptionText(outcome.failure);
                const int n = sync_failure_counts::bump(signedInUser_(), r.id);
                if (n < 3 || r.createdAt.isEmpty()) {
                    Logger::warning("SYNC: Message " + r.id + " failed (" + QString::number(n) + "×): " + error +
                                    " — pausing cursor to retry next sync");
                    stopped = true;
                    continue;
                }
                Logger::error("SYNC: Message " + r.id + " failed " + QString::number(n) +
                              "× (treating as permanent) — quarantining and ADVANCING past it so newer messages sync: " +
                              error);
                advance(r.createdAt, r.id);
                continue;
            }
            // A row said to be stored that is not there would be lost once passed: the next
            // pass reads it again.
            if (outcome.ingested && !outcome.stored) {
                Logger::warning("SYNC: Message " + r.id + " reported ingested but NOT in DB — stopping cursor");
                stopped = true;
                continue;
            }
            // Rows the ingest leaves out on purpose (reactions, blocked senders, duplicates)
            // are passed like stored ones.
            if (outcome.ingested) {
                ++counts.fresh;
            } else {
                ++counts.skipped;
            }
            advance(r.createdAt, r.id);
        }
        rows.clear();
        co_return true;
    };

    // Each row's columns are read through its field reader, as the page's rows share a
    // layout. The rows are looked up in one read; a row is read again on its own only once
    // something was written since.
    std::vector<incoming_row::Fields> fields;
    fields.reserve(size_t(page.size()));
    QStringList pageIds;
    pageIds.reserve(page.size());
    for (const QJsonValue& value : page) {
        pageIds.append(text(fields.emplace_back(value.toObject()), incoming_row::Key::id));
    }
    if (ownerChanged()) co_return result;
    ChatSession::dbOf(session).readMessagePresence(pageIds);
    const auto accountGone = [&ownerChanged](const QString& id) {
        if (!ownerChanged()) return false;
        Logger::warning("SYNC: the signed-in account changed — cursor left before " + id);
        return true;
    };

    for (qsizetype at = 0; at < page.size(); ++at) {
        if (budgetReached(startedMs)) {
            budgetUsed = true;
            break;
        }
        const QJsonObject row = page.at(at).toObject();
        const incoming_row::Fields& columns = fields[size_t(at)];
        const QString& id = pageIds.at(at);
        const QString createdAt = text(columns, incoming_row::Key::createdAt);
        const QString conversationId = text(columns, incoming_row::Key::conversationId);
        // After a wait the rows may belong to an account that has gone: the pass ends here.
        if (accountGone(id)) break;

        const MessagePresence presence = ChatSession::dbOf(session).messagePresence(id);
        if (const std::optional<Message> stored = presence == MessagePresence::stored
                                                      ? DatabaseService::of(session).getMessageById(id)
                                                      : std::nullopt) {
            auto merge = merge_.mergeStoredMessage(row, *stored);
            co_await std::move(merge);
            if (!*alive) co_return result;
            Logger::info("⏭️ Message " + id + " already exists locally — merged + cursor advance");
            rows.push_back({id, createdAt});
            continue;
        }
        if (ingest_.isProcessing(id)) {
            Logger::info("⏳ Message " + id + " in-flight (real-time processing) — skipping without advancing cursor");
            rows.push_back({id, createdAt, true});
            continue;
        }
        if (presence == MessagePresence::tombstoned) {
            Logger::info("🪦 DELETE-TOMBSTONE SYNC: Skipping deleted-for-me " + id);
            rows.push_back({id, createdAt});
            continue;
        }
        if (!conversationId.isEmpty() && !createdAt.isEmpty() && hooks_.clearedAfter &&
            hooks_.clearedAfter(conversationId, createdAt)) {
            Logger::info("🪦 TOMBSTONE SYNC: Skipping " + id + " — conv " + conversationId + " cleared after this msg");
            rows.push_back({id, createdAt});
            continue;
        }
        const QString type = server_row_fields::type(columns);
        // Only a group row (one with an epoch) passes the join gate, so a direct one's time
        // is not parsed.
        const QJsonValue epoch = hooks_.ownJoinedAt ? columns.value(incoming_row::Key::encryptionEpoch) : QJsonValue();
        const std::optional<core::DateTime> rowTime =
            !epoch.isNull() && !epoch.isUndefined() ? core::DateTime::tryParse(createdAt) : std::nullopt;
        if (hooks_.ownJoinedAt && !epoch.isNull() && !epoch.isUndefined() && type != QLatin1String("system") &&
            !conversationId.isEmpty() && rowTime) {
            auto lookup = hooks_.ownJoinedAt(conversationId, userId);
            const std::optional<core::DateTime> joinedAt = co_await std::move(lookup);
            if (!*alive) co_return result;
            if (joinedAt && rowTime->isBefore(*joinedAt)) {
                Logger::info("⏭️ OUT_PERIOD SYNC: Skipping " + id + " — created_at=" + createdAt +
                             " is before own joined_at=" + joinedAt->toUtc().toIso8601String() + " in " +
                             conversationId + " — advancing cursor");
                rows.push_back({id, createdAt});
                continue;
            }
        }

        // A reaction names a message and a system row changes its group: the rows before
        // them are done first.
        if (type == QLatin1String("reaction") || type == QLatin1String("system")) {
            auto settling = settle();
            const bool settled = co_await std::move(settling);
            if (!settled) co_return result;
            if (stopped) break;
        }
        if (accountGone(id)) break;
        rows.push_back({id, createdAt, false, ingestAndCheck(ingest_, row, id, ownerChanged, session)});
    }
    auto settling = settle();
    const bool settled = co_await std::move(settling);
    if (!settled) co_return result;

    if (candidateTime) {
        saveSyncCursor(userId, *candidateTime, candidateId, cursor.upgradeFromLegacy);
        const bool passedWhole = !stopped && !heldBack && !budgetUsed && candidateId == pageIds.constLast();
        if (page.size() >= kPageSize && passedWhole) result.readOn = SyncCursor{*candidateTime, candidateId};
    } else if (page.isEmpty()) {
        Logger::info(QStringLiteral("📌 No pending messages — keeping existing cursor unchanged"));
    }
    co_return result;
}

QCoro::Task<> CatchUpSync::catchUpEdits(QString userId) {
    auto alive = alive_;
    const std::shared_ptr<ChatSession> session = ChatSession::current();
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
                const std::optional<Message> stored =
                    DatabaseService::of(session).getMessageById(text(row, QStringLiteral("id")));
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
