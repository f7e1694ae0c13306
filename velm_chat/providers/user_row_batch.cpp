#include "velm_chat/providers/user_row_batch.h"

#include "velm_chat/database/chat_database.h"
#include "velm_chat/utils/logger.h"

#include <algorithm>

namespace velm::chat {

namespace {
thread_local UserRowBatch* openBatch = nullptr;
}  // namespace

UserRowBatch::UserRowBatch(ChatDatabase& db, const QStringList& ids) : db_(&db), outer_(openBatch) {
    openBatch = this;
    if (ids.isEmpty()) return;
    QStringList unique;
    unique.reserve(ids.size());
    rows_.reserve(ids.size());
    for (const QString& id : ids) {
        if (rows_.contains(id)) continue;
        unique << id;
        rows_.insert(id, std::nullopt);
    }
    // Every chunk has the same text, so one prepared statement serves them all: the last one
    // repeats its last id.
    static const QString sql =
        QStringLiteral("SELECT * FROM users WHERE id IN (%1)").arg(sqlite::placeholders(kChunk));
    try {
        // Taken before the reads: a write meanwhile makes the rows count as stale, never the reverse.
        stamp_ = db.connection().readStamp();
        if (!stamp_) {
            rows_.clear();
            return;
        }
        for (qsizetype from = 0; from < unique.size(); from += kChunk) {
            sqlite::SqlParams params;
            params.reserve(size_t(kChunk));
            const qsizetype to = std::min(unique.size(), from + kChunk);
            for (qsizetype i = from; i < to; ++i) params.emplace_back(unique[i]);
            while (params.size() < size_t(kChunk)) params.emplace_back(unique[to - 1]);
            for (User& user : db.selectRows<User>(sql, params)) {
                const QString id = user.id;
                rows_[id] = std::move(user);
            }
        }
    } catch (const std::exception& e) {
        // Each user's own read then meets the error and reports it, as without a batch.
        Logger::warning(QStringLiteral("USER BATCH: read failed, users are read one by one: ") +
                        QString::fromUtf8(e.what()));
        rows_.clear();
        stamp_.reset();
    }
}

UserRowBatch::~UserRowBatch() { openBatch = outer_; }

bool UserRowBatch::take(ChatDatabase& db, const QString& id, std::optional<User>& row) {
    for (UserRowBatch* batch = openBatch; batch; batch = batch->outer_) {
        if (batch->db_ != &db || !batch->stamp_) continue;
        const auto it = batch->rows_.find(id);
        if (it == batch->rows_.end()) continue;
        if (db.connection().readStamp() != batch->stamp_) {
            batch->rows_.clear();
            return false;
        }
        row = std::move(*it);
        batch->rows_.erase(it);
        return true;
    }
    return false;
}

}  // namespace velm::chat
