/*
 * Sends status rows to the server one batch after another, using a chain of completers kept per
 * thread context. Each updateMessageStatusBatch call leaves its own gate for the next one, waits
 * for the gate before it, calls the server and then opens its own. Failures become an ordinary
 * answer object, so the gate is opened on that path too. Group receipts start afterwards as a
 * detached task that the caller does not wait for.
 */
#include "velm_chat/services/status/status_update_rpc.h"

#include "core/async.h"
#include "core/completer.h"
#include "core/thread_context.h"
#include "supabase/supabase_client.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QJsonValue>

#include <algorithm>
#include <memory>

namespace velm::chat::status_update_rpc {

namespace {

using Gate = std::shared_ptr<core::Completer<void>>;

// Holds the gate of the latest call, null until the first one.
struct GateState {
    Gate gate;
};

GateState& gateState() { return core::ThreadContext::local<GateState>(); }

// The gate is taken by value, so this task keeps the completer alive while it waits, even after a
// newer call has replaced it in the state.
QCoro::Task<> awaitGate(Gate gate) { co_await gate->wait(); }

QCoro::Task<> waitForGate(Gate previous) {
    if (!previous || previous->isCompleted()) co_return;
    try {
        // The GCC 12 workaround: the awaited task is a named local.
        QCoro::Task<> wait = awaitGate(previous);
        co_await core::withTimeout(std::move(wait), kGateWaitMs);
    } catch (const core::TimeoutError&) {
        // A call that hangs holds the next one back this long only.
    }
}

// Counts every row as failed, three rows giving 3, 0 and 3, which also keeps scheduleGroupReceipts
// from recording anything.
QJsonObject failureAnswer(qsizetype rows) {
    return QJsonObject{{"success", false},
                       {"results", QJsonObject{{"total_updates", rows}, {"successful", 0}, {"failed", rows}}}};
}

QCoro::Task<QJsonObject> callServer(QList<QJsonObject> sorted) {
    try {
        QJsonArray updates;
        for (const auto& row : sorted) updates.append(row);
        const QJsonObject args{{"updates", updates}};
        const QJsonValue answer = co_await supabase::SupabaseClient::instance().rpc("update_message_status_batch", args);
        if (!answer.isObject()) throw std::runtime_error("the answer is not an object");
        co_return answer.toObject();
    } catch (...) {
        Logger::error("RPC update_message_status_batch failed: " + core::currentExceptionText());
    }
    co_return failureAnswer(sorted.size());
}

void scheduleGroupReceipts(const QList<QJsonObject>& sorted, const QJsonObject& answer,
                           const std::optional<QSet<QString>>& groupMessageIds) {
    if (sorted.isEmpty() || answer.value("success").toBool() != true) return;
    // A missing count reads as 0, so an answer with success alone is enough; a single failed row
    // holds back the receipts of the whole batch.
    if (answer.value("results").toObject().value("failed").toInteger(0) != 0) return;
    QList<QJsonObject> receipts;
    for (const auto& row : sorted) {
        const QString status = row.value("status").toString();
        if (status != "delivered" && status != "read") continue;
        const QString id = row.value("message_id").toString();
        // Without a set each delivered or read row is recorded; an empty set lets none through.
        if (groupMessageIds && !groupMessageIds->contains(id)) continue;
        receipts.append(QJsonObject{{"message_id", id}, {"status", status}});
    }
    if (!receipts.isEmpty()) core::start(recordMessageDeliveryReceiptsBatch(std::move(receipts)), "group receipts");
}

}  // namespace

QCoro::Task<QJsonObject> updateMessageStatusBatch(QList<QJsonObject> rows, std::optional<QSet<QString>> groupMessageIds) {
    QList<QJsonObject> sorted = rows;
    // Ids compare as text, so "10" comes before "9". Rows of the same message keep the caller's
    // order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const QJsonObject& a, const QJsonObject& b) {
        return a.value("message_id").toVariant().toString() < b.value("message_id").toVariant().toString();
    });

    // Take the gate and at once leave a new one for the next call.
    Gate previous = gateState().gate;
    // Nothing suspends between reading the old gate and storing this one, so two calls cannot wait
    // on the same predecessor: of three calls, the second waits for the first and the third for
    // the second.
    Gate mine = std::make_shared<core::Completer<void>>();
    gateState().gate = mine;
    co_await waitForGate(previous);

    QJsonObject answer = co_await callServer(sorted);
    // Opened before the receipts start, so they do not hold up the next batch.
    mine->complete();
    scheduleGroupReceipts(sorted, answer, groupMessageIds);
    co_return answer;
}

QCoro::Task<> recordMessageDeliveryReceiptsBatch(QList<QJsonObject> rows) {
    if (rows.isEmpty()) co_return;
    try {
        QJsonArray updates;
        for (const auto& row : rows) updates.append(row);
        const QJsonObject args{{"p_updates", updates}};
        co_await supabase::SupabaseClient::instance().rpc("record_message_delivery_receipts_batch", args);
    } catch (...) {
        Logger::warning("RPC record_message_delivery_receipts_batch failed (non-fatal): " + core::currentExceptionText());
    }
}

QString iso8601TimestamptzUtc(const core::DateTime& time) { return time.toUtc().toIso8601String(); }

// Calls already waiting hold their own pointer to the old gate; the next call finds none and
// starts at once.
void resetGate() { core::ThreadContext::reset<GateState>(); }

}  // namespace velm::chat::status_update_rpc
