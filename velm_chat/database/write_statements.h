#pragma once

#include "velm_chat/database/filter.h"
#include "velm_chat/database/table_schema.h"

namespace velm::chat::write_statements {

// The statements of typed writes, prepared once per connection and shape (the table and
// which columns are present) and bound from the column values. No validation and no
// change notice: the database that owns the connection does both.

// INSERT of the present columns (DEFAULT VALUES with none); with upsert, a conflict of the
// primary key updates them instead. Answers the last inserted rowid.
qint64 insert(sqlite::Connection& connection, const TableSchema& table, const ColumnValues& values, bool upsert);
// INSERT of the present columns; a row that already holds the key column's value (a column
// with a UNIQUE constraint of its own) has the present columns updated instead, in the same
// statement. Answers the number of changed rows.
qint64 insertOrUpdateOn(sqlite::Connection& connection, const TableSchema& table, const ColumnValues& values,
                        int keyColumn);
// UPDATE of the present columns WHERE the filter holds; with none present nothing runs.
// Answers the number of changed rows.
qint64 update(sqlite::Connection& connection, const TableSchema& table, const ColumnValues& values,
              const Filter& where);

}  // namespace velm::chat::write_statements
