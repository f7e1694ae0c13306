#pragma once

#include "core/completer.h"
#include "velm_chat/services/inbound/incoming_result.h"
#include "velm_chat/services/inbound/receiving_seams.h"
#include "velm_chat/services/sync/sync_backend.h"
#include "velm_chat/services/sync/sync_hooks.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velm::test {

// A server row of account B's message to A in the direct chat.
inline QJsonObject serverRow(int n, const QString& createdAt, const QString& chat = kChat1) {
    return QJsonObject{{"id", testId('m', n)},       {"conversation_id", chat}, {"sender_id", kOwnerB},
                       {"recipient_id", kOwnerA},    {"created_at", createdAt}, {"status", "sent"},
                       {"type", "text"},             {"content", "hello"},      {"is_encrypted", false},
                       {"reactions", QJsonObject{}}, {"is_forwarded", false},   {"forward_count", 0}};
}

// The backend as the sync reads it: one scripted page (or pages cut from a table as the
// server cuts them), rows by id, statuses by id.
class FakeSyncBackend final : public chat::SyncBackend {
public:
    QCoro::Task<QJsonArray> fetchPage(QString, chat::SyncCursor cursor, int limit) override {
        asked.push_back(cursor);
        limits.push_back(limit);
        if (!table) co_return page;
        // After the cursor in (created_at, id) order; the rows' times share one format.
        QJsonArray cut;
        for (const QJsonValue& value : *table) {
            const QString at = value["created_at"].toString();
            const QString id = value["id"].toString();
            const bool after = cursor.idBound ? at > cursor.lowerBound || (at == cursor.lowerBound && id > *cursor.idBound)
                                              : at > cursor.lowerBound;
            if (after && cut.size() < limit) cut.append(value);
        }
        co_return cut;
    }
    QCoro::Task<QJsonArray> fetchMessagesByIds(QStringList ids) override {
        QJsonArray out;
        for (const QString& id : ids) {
            if (rows.contains(id)) out.append(rows.value(id));
        }
        co_return out;
    }
    QCoro::Task<QJsonArray> fetchStatuses(QStringList ids) override {
        statusChunks.push_back(ids);
        const int chunk = int(statusChunks.size());
        if (chunk == failingChunk) throw std::runtime_error("SocketException: connection reset");
        if (chunk == hangingChunk) {
            auto never = std::make_shared<core::Completer<QJsonArray>>();
            hung.push_back(never);
            co_return co_await never->wait();
        }
        QJsonArray out;
        for (const QString& id : ids) {
            if (statuses.contains(id)) out.append(QJsonObject{{"id", id}, {"status", statuses.value(id)}});
        }
        co_return out;
    }

    QJsonArray page;
    // When set, the server's rows in (created_at, id) order; pages are cut from it.
    std::optional<QJsonArray> table;
    QHash<QString, QJsonObject> rows;
    QHash<QString, QString> statuses;
    int failingChunk = 0;
    int hangingChunk = 0;
    std::vector<chat::SyncCursor> asked;
    std::vector<int> limits;
    std::vector<QStringList> statusChunks;
    std::vector<std::shared_ptr<core::Completer<QJsonArray>>> hung;
};

// The ingest: records each row, stores it through the given writer when there is one, and
// fails or reports in-flight as told.
class FakeIngest final : public chat::RowIngest {
public:
    QCoro::Task<chat::IncomingResult> ingestRow(QJsonObject row, bool fromSync) override {
        const QString id = row.value("id").toString();
        if (!fromSync) throw std::logic_error("the sync must say it is the sync");
        started << id;
        if (gate) {
            const auto held = gate;
            co_await held->wait();
        }
        if (throwing.contains(id)) throw std::runtime_error("decryption failed");
        if (drop && drop(row)) co_return chat::IncomingResult::skipped;
        ingested << id;
        if (lost.contains(id)) co_return chat::IncomingResult::ingested;
        if (!store) co_return chat::IncomingResult::skipped;
        store(row);
        co_return chat::IncomingResult::ingested;
    }
    bool isProcessing(const QString& id) const override { return inFlight.contains(id); }

    QSet<QString> inFlight;
    QSet<QString> throwing;
    // Said to be stored, and not written.
    QSet<QString> lost;
    // Ingests wait on it while it is set and open.
    std::shared_ptr<core::Completer<void>> gate;
    QStringList started;
    QStringList ingested;
    std::function<void(const QJsonObject&)> store;
    // Answers true for a row left unstored as the real ingest leaves one whose owner went.
    std::function<bool(const QJsonObject&)> drop;
};

class RecordingMerge final : public chat::StoredRowMerge {
public:
    QCoro::Task<bool> mergeStoredMessage(QJsonObject row, chat::Message) override {
        merged << row.value("id").toString();
        if (onMerge) onMerge();
        co_return answer;
    }
    QStringList merged;
    std::function<void()> onMerge;
    bool answer = true;
};

}  // namespace velm::test
