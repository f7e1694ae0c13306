/*
 * Reads the server's messages table for sync, either as a page after a cursor or as rows picked by
 * id. The queries are built on the direct backend's client and all run through rowsOf, which turns
 * the answer into an array. Nothing is caught here, so errors reach the caller.
 */
#include "velm_chat/services/sync/sync_backend.h"

#include "supabase/postgrest_query.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/data/direct_backend.h"

namespace velm::chat {

namespace {
using supabase::FilterCondition;

// The query is taken by value so that it lives in the coroutine while the request is pending. An
// answer that is not an array becomes an empty one.
QCoro::Task<QJsonArray> rowsOf(supabase::PostgrestQuery query) {
    auto pending = direct_backend::execute(std::move(query));
    const QJsonValue answer = co_await std::move(pending);
    co_return answer.toArray();
}
QCoro::Task<QJsonArray> selectByIds(QString columns, QStringList ids) {
    auto query = direct_backend::client().from(QStringLiteral("messages"));
    query.select(columns).in(QStringLiteral("id"), ids);
    auto rows = rowsOf(std::move(query));
    QJsonArray found = co_await std::move(rows);
    co_return found;
}

}  // namespace

QCoro::Task<QJsonArray> SupabaseSyncBackend::fetchPage(QString userId, SyncCursor cursor, int limit) {
    auto query = direct_backend::client().from(QStringLiteral("messages"));
    query.select(QStringLiteral("*"));
    query.or_({FilterCondition::eq(QStringLiteral("recipient_id"), userId),
               FilterCondition::is(QStringLiteral("recipient_id"), QJsonValue()),
               FilterCondition::eq(QStringLiteral("sender_id"), userId)});
    // With a bound of 10:00 and id m5, the row 10:00/m5 is left out, while 10:00/m6 and 10:01/m1
    // are kept.
    if (cursor.idBound) {
        // (created_at > t) or (created_at = t and id > i), written as
        // created_at >= t and (created_at > t or id > i): the same rows, in two flat filters.
        query.gte(QStringLiteral("created_at"), cursor.lowerBound);
        query.or_({FilterCondition::gt(QStringLiteral("created_at"), cursor.lowerBound),
                   FilterCondition::gt(QStringLiteral("id"), *cursor.idBound)});
    } else {
        // Without an id, rows exactly at the bound are left out.
        query.gt(QStringLiteral("created_at"), cursor.lowerBound);
    }
    query.in(QStringLiteral("status"), QStringList{QStringLiteral("sent"), QStringLiteral("delivered"),
                                                   QStringLiteral("read"), QStringLiteral("decryption_failed")});
    supabase::OrderOptions ascending;
    ascending.ascending = true;
    ascending.nullsFirst = false;
    // The order must match the cursor, time first and then id. Otherwise the limit could cut off
    // rows that lie before the last one returned, and a cursor set to that row would skip them.
    query.order(QStringLiteral("created_at"), ascending);
    query.order(QStringLiteral("id"), ascending);
    query.limit(limit);
    auto rows = rowsOf(std::move(query));
    QJsonArray page = co_await std::move(rows);
    co_return page;
}

QCoro::Task<QJsonArray> SupabaseSyncBackend::fetchMessagesByIds(QStringList ids) {
    auto rows = selectByIds(QStringLiteral("*"), std::move(ids));
    QJsonArray found = co_await std::move(rows);
    co_return found;
}

QCoro::Task<QJsonArray> SupabaseSyncBackend::fetchStatuses(QStringList ids) {
    auto rows = selectByIds(QStringLiteral("id, status"), std::move(ids));
    QJsonArray found = co_await std::move(rows);
    co_return found;
}

}  // namespace velm::chat
