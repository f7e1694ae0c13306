#pragma once

#include "velm_chat/database/sqlite.h"

#include <QHash>
#include <QString>

#include <optional>

namespace velm::chat {

// Rows read by key (absent ones too), reused while the connection's read stamp stays the
// same: a burst of lookups of one chat or user between writes costs one read. Inside a
// transaction it reads straight through.
template <typename Row>
class RowReadCache {
public:
    static constexpr qsizetype kMaxRows = 256;

    template <typename Read>
    std::optional<Row> get(sqlite::Connection& connection, const QString& key, Read&& read) {
        const auto stamp = connection.readStamp();
        if (!stamp) return read();
        return cached(stamp, key, read);
    }

    // The same row without a copy, for a caller that only looks at it: valid until the next
    // call on this cache.
    template <typename Read>
    const std::optional<Row>& peek(sqlite::Connection& connection, const QString& key, Read&& read) {
        const auto stamp = connection.readStamp();
        if (!stamp) {
            uncached_ = read();
            return uncached_;
        }
        return cached(stamp, key, read);
    }

private:
    template <typename Read>
    const std::optional<Row>& cached(const std::optional<sqlite::Connection::ReadStamp>& stamp, const QString& key,
                                     Read& read) {
        if (stamp != stamp_) {
            rows_.clear();
            stamp_ = stamp;
        } else if (auto it = rows_.constFind(key); it != rows_.constEnd()) {
            return *it;
        }
        if (rows_.size() >= kMaxRows) rows_.clear();
        return *rows_.insert(key, read());
    }

    std::optional<sqlite::Connection::ReadStamp> stamp_;
    QHash<QString, std::optional<Row>> rows_;
    // The last row read inside a transaction.
    std::optional<Row> uncached_;
};

}  // namespace velm::chat
