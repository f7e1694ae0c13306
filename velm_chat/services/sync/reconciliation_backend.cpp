/*
 * Reads message statuses and read receipts from Supabase by id list and pushes status rows back.
 * The four reads differ only in label, table, columns and number of attempts; they share selectIn,
 * which runs the select through SupabaseQueryService under a time limit. The push takes another
 * path, through the status batch call, and its answer is returned unchanged.
 */
#include "velm_chat/services/sync/reconciliation_backend.h"

#include "supabase/postgrest_query.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "velm_chat/services/network/supabase_query_service.h"

#include <chrono>

namespace velm::chat {

namespace {

// Applies to one attempt, not to the whole read: three attempts can wait 30 s between them, two
// attempts 20 s.
constexpr std::chrono::milliseconds kAttemptTimeout{10000};

// Takes the query by value so that it lives in this coroutine's frame while the request runs; the
// caller's local is gone by then. An answer that is not an array becomes an empty one.
QCoro::Task<QJsonArray> rowsOf(supabase::PostgrestQuery query) {
    auto pending = query.execute();
    const QJsonValue answer = co_await std::move(pending);
    co_return answer.toArray();
}

QCoro::Task<QueryResult<QJsonArray>> selectIn(QString label, QString table, QString columns, QString idColumn,
                                              QStringList ids, std::optional<QString> userId, int attempts) {
    // The operation can be run once per attempt, so it captures by value and builds a new query
    // each time; rowsOf uses up the one it is given.
    auto operation = [table, columns, idColumn, ids, userId]() {
        auto query = supabase::SupabaseClient::instance().from(table);
        query.select(columns).in(idColumn, ids);
        if (userId) query.eq(QStringLiteral("user_id"), *userId);
        return rowsOf(std::move(query));
    };
    auto result = SupabaseQueryService::query(std::move(label), std::move(operation), attempts, kAttemptTimeout);
    QueryResult<QJsonArray> answer = co_await std::move(result);
    co_return answer;
}

}  // namespace

QCoro::Task<QueryResult<QJsonArray>> SupabaseReconciliationBackend::fetchSentStatuses(QStringList ids) {
    auto read = selectIn(QStringLiteral("reconcile_message_status"), QStringLiteral("messages"),
                         QStringLiteral("id, status, delivered_at, read_at"), QStringLiteral("id"), std::move(ids),
                         std::nullopt, 3);
    QueryResult<QJsonArray> answer = co_await std::move(read);
    co_return answer;
}

QCoro::Task<QueryResult<QJsonArray>> SupabaseReconciliationBackend::fetchReceivedStatuses(QStringList ids) {
    auto read = selectIn(QStringLiteral("reconcile_received_status"), QStringLiteral("messages"),
                         QStringLiteral("id, status"), QStringLiteral("id"), std::move(ids), std::nullopt, 3);
    QueryResult<QJsonArray> answer = co_await std::move(read);
    co_return answer;
}

QCoro::Task<QueryResult<QJsonArray>> SupabaseReconciliationBackend::fetchDirectReadStates(QStringList ids) {
    auto read = selectIn(QStringLiteral("reconcile_unread_dm_read_state"), QStringLiteral("messages"),
                         QStringLiteral("id, status"), QStringLiteral("id"), std::move(ids), std::nullopt, 2);
    QueryResult<QJsonArray> answer = co_await std::move(read);
    co_return answer;
}

QCoro::Task<QueryResult<QJsonArray>> SupabaseReconciliationBackend::fetchGroupReadReceipts(QString userId,
                                                                                          QStringList ids) {
    // Here the ids are matched against message_id, and the user id adds a filter that keeps other
    // users' receipts for the same messages out of the answer.
    auto read = selectIn(QStringLiteral("reconcile_unread_group_read_state"), QStringLiteral("message_delivery_receipts"),
                         QStringLiteral("message_id, read_at"), QStringLiteral("message_id"), std::move(ids),
                         std::move(userId), 2);
    QueryResult<QJsonArray> answer = co_await std::move(read);
    co_return answer;
}

QCoro::Task<QJsonObject> SupabaseReconciliationBackend::pushStatuses(QList<QJsonObject> rows) {
    auto push = status_update_rpc::updateMessageStatusBatch(std::move(rows));
    QJsonObject answer = co_await std::move(push);
    co_return answer;
}

}  // namespace velm::chat
