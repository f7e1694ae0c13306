#pragma once

#include "velm_chat/database/sqlite.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <stdexcept>
#include <vector>

namespace velm::chat {

// How a column is stored: booleans as INTEGER 0/1, date-times as text.
enum class SqlType { Text, Integer, Boolean, Real, DateTime };
enum class Nullability { NotNull, Null };

// One column of a table, as its table declares it once.
struct ColumnDesc {
    const char* name;        // SQL name
    const char* field;       // member of the row and of the partial row
    SqlType type;
    bool nullable;
    const char* defaultSql;  // SQL text of the DEFAULT clause, or nullptr
    int minLength;           // UTF-16 units, -1 for none
    int maxLength;           // UTF-16 units, -1 for none
    const char* constraint;  // e.g. "UNIQUE", or nullptr

    // An INTEGER PRIMARY KEY column: SQLite assigns it when an insert leaves it out.
    bool isRowIdKey() const;
    // NOT NULL without a default: every insert must give it.
    bool requiredOnInsert() const { return !nullable && !defaultSql && !isRowIdKey(); }
    QString definition() const;
};

// A table's description: the one source of its DDL, validation and row reading.
struct TableSchema {
    QString name;
    QString rowClass;
    QString companionClass;
    std::vector<ColumnDesc> columns;
    QStringList primaryKey;
    QStringList names = {};  // SQL names of the columns, filled by withNames()

    static TableSchema withNames(TableSchema schema);

    int indexOf(const QString& column) const;
    const ColumnDesc& column(const QString& name) const;
    QString createTableSql() const;
};

// The bound values of a write, in column order; column -1 is SQLite's rowid.
struct ColumnValue {
    int column;
    sqlite::SqlValue value;
    bool operator==(const ColumnValue&) const = default;
};
using ColumnValues = std::vector<ColumnValue>;

// The SQL name of a column value of the schema (rowid for -1).
QString columnName(const TableSchema& schema, int column);

struct ValidationFailure {
    QString field;
    QString reason;
    bool operator==(const ValidationFailure&) const = default;
};

// Checks a write before any SQL: required columns on insert, NULL in NOT NULL columns,
// text lengths counted in UTF-16 units (NULL passes). Failures in column order.
std::vector<ValidationFailure> validateColumns(const TableSchema& schema, const ColumnValues& values,
                                               bool inserting);
// Why a given value breaks the column's rules (null, length); none when it keeps them.
std::optional<QString> valueFailure(const ColumnDesc& column, const sqlite::SqlValue& value);
// Whether a text of this many UTF-16 units keeps the column's length rules.
bool lengthKept(const ColumnDesc& column, qsizetype length);

// A write refused before any SQL ran.
class InvalidDataException : public std::runtime_error {
public:
    InvalidDataException(const QString& valueText, const std::vector<ValidationFailure>& failures);
    const std::vector<ValidationFailure>& failures() const { return failures_; }

private:
    std::vector<ValidationFailure> failures_;
};

// Throws InvalidDataException when validateColumns finds anything; valueText is called only then.
void requireValid(const TableSchema& schema, const ColumnValues& values, bool inserting,
                  const std::function<QString()>& valueText);

}  // namespace velm::chat
