#include "velm_chat/database/recent_received_texts.h"

#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/written_rows.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>

namespace velm::chat {

namespace {

// The whole read's filter: the written rows' read takes all of it but the instant, which it
// compares itself, so that its date is parsed once.
const QString kSelectedButTheInstant =
    QStringLiteral("type = 'text' AND is_deleted = 0 AND NOT (sender_id = ?1) AND created_at >= ?2");

// JULIANDAY of the bound, as the statements compare it; none for a text it cannot read.
std::optional<double> instantOf(ChatDatabase& db, const sqlite::SqlValue& since) {
    auto st = db.connection().prepared(QStringLiteral("SELECT JULIANDAY(?1)"));
    st->bind(1, since);
    if (!st->step() || sqlite3_column_type(st->handle(), 0) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(st->handle(), 0);
}

qint64 integerOf(ChatDatabase& db, const QString& sql) {
    auto st = db.connection().prepared(sql);
    return st->step() ? sqlite3_column_int64(st->handle(), 0) : -1;
}

}  // namespace

RecentReceivedTexts::RecentReceivedTexts() = default;
RecentReceivedTexts::~RecentReceivedTexts() = default;

const QString& RecentReceivedTexts::wholeReadSql() {
    static const QString sql = QStringLiteral("SELECT id, rowid, JULIANDAY(created_at), created_at FROM messages WHERE ") +
                               kSelectedButTheInstant + QStringLiteral(" AND JULIANDAY(created_at) > JULIANDAY(?3)") +
                               QStringLiteral(" ORDER BY JULIANDAY(created_at) DESC, rowid DESC LIMIT %1").arg(kLimit);
    return sql;
}

QStringList RecentReceivedTexts::read(ChatDatabase& db, const QString& userId, const QString& dayBefore,
                                      const sqlite::SqlValue& since) {
    const std::shared_ptr<ChatDatabase> shared = db.weak_from_this().lock();
    if (!written_ || db_.lock() != shared) {
        db_ = shared;
        written_ = shared ? std::make_unique<WrittenRows>(shared, QByteArrayLiteral("messages"), kLimit) : nullptr;
        kept_ = false;
    }
    // A rollback is never named by the hook: a list read inside a transaction is not kept.
    const bool inTransaction = sqlite3_get_autocommit(db.connection().handle()) == 0;
    bool current = kept_ && written_ && userId == userId_;
    kept_ = false;
    if (written_) current = written_->standAndCheck(db) && current && !written_->tooMany();
    const qint64 schemaVersion = integerOf(db, QStringLiteral("PRAGMA schema_version"));
    current = current && schemaVersion == schemaVersion_;
    if (!current || !applyWritten(db, userId, dayBefore, since)) readWhole(db, userId, dayBefore, since);
    if (written_) written_->clear();
    userId_ = userId;
    schemaVersion_ = schemaVersion;
    kept_ = written_ && !inTransaction;
    QStringList ids;
    ids.reserve(qsizetype(rows_.size()));
    for (const Row& row : rows_) ids.append(row.id);
    return ids;
}

void RecentReceivedTexts::readWhole(ChatDatabase& db, const QString& userId, const QString& dayBefore,
                                    const sqlite::SqlValue& since) {
    ++wholeReads_;
    rows_.clear();
    after_ = instantOf(db, since).value_or(0);
    dayBefore_ = dayBefore.toUtf8();
    auto st = db.connection().prepared(wholeReadSql());
    st->bindText(1, userId);
    st->bindText(2, dayBefore);
    st->bind(3, since);
    while (st->step()) {
        sqlite3_stmt* h = st->handle();
        rows_.push_back({sqlite3_column_int64(h, 1), sqlite3_column_double(h, 2), st->column(0).toText(),
                         QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(h, 3)), sqlite3_column_bytes(h, 3))});
    }
}

bool RecentReceivedTexts::applyWritten(ChatDatabase& db, const QString& userId, const QString& dayBefore,
                                       const sqlite::SqlValue& since) {
    // A full list holds the newest kLimit rows only: once one of them changes, the next one
    // beyond is unknown.
    const bool full = rows_.size() >= size_t(kLimit);
    const std::optional<double> bound = instantOf(db, since);
    const QByteArray dayBeforeUtf8 = dayBefore.toUtf8();
    // A clock set back lets in rows the last read left out.
    if (!bound || *bound < after_ || dayBeforeUtf8 < dayBefore_) return false;
    const double after = *bound;
    after_ = after;
    dayBefore_ = dayBeforeUtf8;
    const QSet<qint64>& written = written_->rowids();
    if (!written.isEmpty()) {
        std::vector<Row> kept;
        kept.reserve(rows_.size() + size_t(written.size()));
        for (Row& row : rows_) {
            if (written.contains(row.rowid)) {
                if (full) return false;
                continue;
            }
            kept.push_back(std::move(row));
        }
        rows_ = std::move(kept);
        // The written rows in one statement; those it leaves out are gone or not wanted.
        QString rowids = QStringLiteral("[");
        for (const qint64 rowid : written) {
            if (rowids.size() > 1) rowids += QLatin1Char(',');
            rowids += QString::number(rowid);
        }
        rowids += QLatin1Char(']');
        // By rowid: the planner would otherwise walk the type's index for the filter.
        auto st = db.connection().prepared(QStringLiteral("SELECT rowid, id, JULIANDAY(created_at), created_at FROM messages "
                                                          "NOT INDEXED WHERE rowid IN (SELECT value FROM json_each(?3)) AND ") +
                                           kSelectedButTheInstant);
        st->bindText(1, userId);
        st->bindText(2, dayBefore);
        st->bindText(3, rowids);
        while (st->step()) {
            sqlite3_stmt* h = st->handle();
            if (sqlite3_column_type(h, 2) == SQLITE_NULL || sqlite3_column_double(h, 2) <= after) continue;
            rows_.push_back({sqlite3_column_int64(h, 0), sqlite3_column_double(h, 2), st->column(1).toText(),
                             QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(h, 3)), sqlite3_column_bytes(h, 3))});
        }
    }
    // The bounds move with the clock: a kept row they now leave out goes. Those left out by
    // time are the oldest, so nothing beyond a full list comes in for them.
    std::vector<Row> kept;
    kept.reserve(rows_.size());
    for (Row& row : rows_) {
        if (row.instant <= after) continue;
        if (row.createdAt < dayBeforeUtf8) {
            if (full) return false;
            continue;
        }
        kept.push_back(std::move(row));
    }
    rows_ = std::move(kept);
    std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
        return a.instant != b.instant ? a.instant > b.instant : a.rowid > b.rowid;
    });
    if (rows_.size() > size_t(kLimit)) rows_.resize(size_t(kLimit));
    return true;
}

}  // namespace velm::chat
