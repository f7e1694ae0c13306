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
        if (stamp != stamp_) {
            rows_.clear();
            stamp_ = stamp;
        } else if (auto it = rows_.constFind(key); it != rows_.constEnd()) {
            return *it;
        }
        std::optional<Row> row = read();
        if (rows_.size() >= kMaxRows) rows_.clear();
        rows_.insert(key, row);
        return row;
    }

private:
    std::optional<sqlite::Connection::ReadStamp> stamp_;
    QHash<QString, std::optional<Row>> rows_;
};

}  // namespace velm::chat
