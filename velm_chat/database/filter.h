#pragma once

#include "velm_chat/database/sqlite.h"
#include "velm_chat/database/table_schema.h"

#include <QString>

namespace velm::core {
class DateTime;
}

namespace velm::chat {

// A WHERE clause with its parameters. Comparisons on date-time columns compare instants:
// JULIANDAY(left) op JULIANDAY(right), whatever text form each side is stored in.
struct Filter {
    QString sql;
    sqlite::SqlParams params;

    static Filter raw(QString sql, sqlite::SqlParams params = {});
    // column op ?; op is one of =, <>, <, <=, >, >=.
    static Filter compare(const ColumnDesc& column, const char* op, sqlite::SqlValue value);
    static Filter compare(const ColumnDesc& column, const char* op, const core::DateTime& value);
    static Filter compareColumns(const ColumnDesc& left, const char* op, const ColumnDesc& right);
    static Filter equals(const ColumnDesc& column, sqlite::SqlValue value) { return compare(column, "=", std::move(value)); }

    Filter operator&&(const Filter& other) const;
};

}  // namespace velm::chat
