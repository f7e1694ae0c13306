#pragma once

#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/filter.h"
#include "velm_chat/database/table_schema.h"

#include <vector>

namespace velm::chat {

// Empties the selection and inserts the rows, all or nothing. Every row is checked before
// anything runs, so a refused row leaves even the connection untouched.
template <typename Companion>
void replaceRows(ChatDatabase& db, const Filter& selection, const std::vector<Companion>& rows) {
    const TableSchema& table = Companion::schema();
    for (const auto& row : rows) requireValid(table, row.toColumns(), true, [&row] { return row.toString(); });
    db.transaction([&] {
        db.deleteWhere(table, selection);
        for (const auto& row : rows) db.insert(row);
    });
}

}  // namespace velm::chat
