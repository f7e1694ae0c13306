/*
 * Looks for messages of the last day that never got past "sent" or could not be decrypted, and
 * reports them in a single log line. A run first reads the user's memberships, reduces them to
 * distinct conversation ids, then fetches the suspicious rows of those conversations and hands
 * them to a pure counting function. Both reads go through one helper that keeps a failed read
 * apart from an empty one, so the run can stop quietly instead of reporting a healthy state it did
 * not see. The time of the last run is the only state that changes between calls, and it is
 * settled before the first suspension.
 */
#include "velm_chat/services/sync/delivery_audit.h"

#include "core/async.h"
#include "core/clock.h"
#include "supabase/postgrest_query.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/network/supabase_query_service.h"
#include "velm_chat/utils/logger.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QSet>

#include <chrono>

namespace velm::chat {

namespace {

constexpr std::chrono::milliseconds kAttemptTimeout{12000};

// Takes a callable rather than a started task, so that the wrapper decides when the read begins. A
// failed query becomes nullopt, while a successful answer that is not a JSON array becomes an
// empty array, because toArray() falls back to one.
QCoro::Task<std::optional<QJsonArray>> rowsThroughWrapper(QString label, std::function<QCoro::Task<QJsonValue>()> read) {
    auto querying = SupabaseQueryService::query(std::move(label), std::move(read), 2, kAttemptTimeout);
    auto result = co_await std::move(querying);
    if (!result.success || !result.data) co_return std::nullopt;
    co_return result.data->toArray();
}

}  // namespace

QCoro::Task<std::optional<QJsonArray>> SupabaseDeliveryAuditBackend::activeMemberships(QString userId) {
    // The user id is captured by value because the read runs later, inside the wrapper's
    // coroutine, and must not point into the caller's arguments.
    std::function<QCoro::Task<QJsonValue>()> read = [userId]() -> QCoro::Task<QJsonValue> {
        supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("participants"));
        query.select(QStringLiteral("conversation_id")).eq(QStringLiteral("user_id"), userId).isNull(QStringLiteral("left_at"));
        query.limit(300);
        QJsonValue rows = co_await query.execute();
        co_return rows;
    };
    auto reading = rowsThroughWrapper(QStringLiteral("delivery_diag_memberships"), std::move(read));
    co_return co_await std::move(reading);
}

QCoro::Task<std::optional<QJsonArray>> SupabaseDeliveryAuditBackend::recentUndelivered(QStringList conversationIds,
                                                                                        QString since) {
    std::function<QCoro::Task<QJsonValue>()> read = [conversationIds, since]() -> QCoro::Task<QJsonValue> {
        supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("messages"));
        query.select(QStringLiteral("id, conversation_id, sender_id, status, message_type, created_at"))
            .in(QStringLiteral("conversation_id"), conversationIds)
            .in(QStringLiteral("status"), QStringList{QStringLiteral("sent"), QStringLiteral("decryption_failed")})
            .gte(QStringLiteral("created_at"), since);
        // The order matters together with the limit: when more than 400 rows match, the oldest
        // ones are dropped and the counts describe the newest 400.
        supabase::OrderOptions newestFirst;
        newestFirst.ascending = false;
        query.order(QStringLiteral("created_at"), newestFirst).limit(400);
        QJsonValue rows = co_await query.execute();
        co_return rows;
    };
    auto reading = rowsThroughWrapper(QStringLiteral("delivery_diag_messages"), std::move(read));
    co_return co_await std::move(reading);
}

DeliveryAudit::Summary DeliveryAudit::summarize(const QJsonArray& rows, const QString& userId, const core::DateTime& now) {
    Summary out;
    out.checked = static_cast<int>(rows.size());
    const qint64 nowMs = now.millisecondsSinceEpoch();
    for (const QJsonValue& value : rows) {
        const QJsonObject row = value.toObject();
        const QString status = row.value(QStringLiteral("status")).toString();
        // Tested before the sender, so an undecryptable row counts as failed whoever wrote it; the
        // own-message test below applies to stuck rows alone.
        if (status == QLatin1String("decryption_failed")) {
            ++out.failed;
            continue;
        }
        // Reactions are left out of the stuck count even when they are the user's own and still
        // "sent".
        if (status != QLatin1String("sent") || row.value(QStringLiteral("sender_id")).toString() != userId ||
            row.value(QStringLiteral("message_type")).toString() == QLatin1String("reaction")) {
            continue;
        }
        const std::optional<core::DateTime> created =
            core::DateTime::tryParse(row.value(QStringLiteral("created_at")).toString());
        // The limit itself is not yet stuck: with now at 12:05:00, a row created at 12:03:00 is
        // 120000 ms old and skipped, one created at 12:02:59 is 121000 ms old and counted. A row
        // whose time can't be parsed is skipped too, but remains in checked.
        if (!created || nowMs - created->millisecondsSinceEpoch() <= kStuckAfterMs) continue;
        ++out.stuck;
        // Keeps the log line short: stuck goes on counting after five samples. Message id
        // "3f2a9c1e-77b0" in conversation "c1" becomes "3f2a9c1e@c1".
        if (out.samples.size() < 5) {
            out.samples << row.value(QStringLiteral("id")).toString().left(8) + QLatin1Char('@') +
                               row.value(QStringLiteral("conversation_id")).toString();
        }
    }
    return out;
}

DeliveryAudit::DeliveryAudit(std::shared_ptr<DeliveryAuditBackend> backend) : backend_(std::move(backend)) {}

QCoro::Task<> DeliveryAudit::run(QString userId) {
    const qint64 nowMs = core::clock().nowMs();
    if (lastRunAtMs_ && nowMs - *lastRunAtMs_ < kIntervalMs) co_return;
    // Set before the first await, so a second call made while the reads are pending returns at
    // once. A run that fails or finds nothing uses up the interval as well.
    lastRunAtMs_ = nowMs;
    // The backend is held by the task: the audit may outlive the sync that started it.
    const std::shared_ptr<DeliveryAuditBackend> backend = backend_;
    try {
        auto reading = backend->activeMemberships(userId);
        const std::optional<QJsonArray> memberships = co_await std::move(reading);
        if (!memberships || memberships->isEmpty()) co_return;
        QStringList conversations;
        QSet<QString> seen;
        for (const QJsonValue& value : *memberships) {
            const QString id = value.toObject().value(QStringLiteral("conversation_id")).toString();
            // Repeated memberships of one conversation would inflate the groups figure in the log
            // and lengthen the filter of the second read.
            if (id.isEmpty() || seen.contains(id)) continue;
            seen.insert(id);
            conversations << id;
        }
        if (conversations.isEmpty()) co_return;
        // The window is 24 * 3600 * 1000 = 86400000 ms back from the start of the run, whereas
        // ages are measured below against a time taken after both reads.
        const QString since = core::DateTime::fromMillisecondsSinceEpoch(nowMs - 24LL * 3600 * 1000, true).toIso8601String();
        auto listing = backend->recentUndelivered(conversations, since);
        const std::optional<QJsonArray> rows = co_await std::move(listing);
        // Only a failed read stops here; an empty array goes on and is logged as healthy with
        // checked=0.
        if (!rows) co_return;
        const Summary s = summarize(*rows, userId, core::DateTime::nowUtc());
        if (s.stuck == 0 && s.failed == 0) {
            Logger::info(QStringLiteral("DELIVERY_AUDIT: healthy groups=%1 checked=%2").arg(conversations.size()).arg(s.checked));
        } else {
            Logger::warning(QStringLiteral("DELIVERY_AUDIT: groups=%1 stuck_sent=%2 decryption_failed=%3 samples=%4")
                                .arg(conversations.size())
                                .arg(s.stuck)
                                .arg(s.failed)
                                .arg(s.samples.join(QLatin1Char(','))));
        }
    } catch (...) {
        // Nobody waits for the result, so the exception ends here as a warning instead of being
        // lost with the task.
        Logger::warning(QStringLiteral("DELIVERY_AUDIT: diagnostics failed: ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat
