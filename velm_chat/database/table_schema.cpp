/*
 * Turns a table's column descriptions into its CREATE TABLE statement and into the checks a write
 * must pass before any SQL runs. requireValid() calls validateColumns(), which lines the given
 * values up with the schema and asks valueFailure() about each; if anything fails, an
 * InvalidDataException carries the whole list. Both sides read the same ColumnDesc, but text
 * lengths exist only in the checks: definition() puts no length rule in the DDL.
 */
#include "velm_chat/database/table_schema.h"

#include <algorithm>

namespace velm::chat {

namespace {
QString quoted(const QString& name) { return QLatin1Char('"') + name + QLatin1Char('"'); }

const char* sqlTypeName(SqlType type) {
    switch (type) {
    case SqlType::Text:
    case SqlType::DateTime:
        return "TEXT";
    case SqlType::Integer:
    case SqlType::Boolean:
        return "INTEGER";
    case SqlType::Real:
        return "REAL";
    }
    return "TEXT";
}

const QString kRequired = QStringLiteral("This value was required, but isn't present");
const QString kNotNullable =
    QStringLiteral("This column is not nullable and doesn't have a default value. Null fields thus can't be inserted.");
}  // namespace

QString ColumnDesc::definition() const {
    // The parts follow in the order type, nullability, default, constraint, so is_pinned of the
    // chats table becomes "is_pinned" INTEGER NOT NULL DEFAULT 0 CHECK ("is_pinned" IN (0, 1)).
    QString out = quoted(QString::fromUtf8(name)) + QLatin1Char(' ') + QLatin1String(sqlTypeName(type)) +
                  (nullable ? QStringLiteral(" NULL") : QStringLiteral(" NOT NULL"));
    // The default is pasted in as SQL, so a text default must bring its own quotes, as 'none' does
    // for encryption_status.
    if (defaultSql) out += QStringLiteral(" DEFAULT ") + QString::fromUtf8(defaultSql);
    if (constraint) out += QLatin1Char(' ') + QString::fromUtf8(constraint);
    if (type == SqlType::Boolean) out += QStringLiteral(" CHECK (%1 IN (0, 1))").arg(quoted(QString::fromUtf8(name)));
    return out;
}

bool ColumnDesc::isRowIdKey() const {
    // Matches on the start of the constraint, so "PRIMARY KEY AUTOINCREMENT" counts and "UNIQUE"
    // does not.
    return constraint && QLatin1String(constraint).startsWith(QLatin1String("PRIMARY KEY"));
}

TableSchema TableSchema::withNames(TableSchema schema) {
    schema.names.clear();
    for (const auto& c : schema.columns) schema.names << QString::fromUtf8(c.name);
    return schema;
}

int TableSchema::indexOf(const QString& column) const {
    for (size_t i = 0; i < columns.size(); ++i) {
        if (QLatin1String(columns[i].name) == column) return int(i);
    }
    return -1;
}

const ColumnDesc& TableSchema::column(const QString& name) const {
    int i = indexOf(name);
    if (i < 0) throw std::out_of_range("no column " + name.toStdString() + " in " + this->name.toStdString());
    return columns[size_t(i)];
}

QString TableSchema::createTableSql() const {
    QStringList defs;
    for (const auto& c : columns) defs << c.definition();
    // A key declared on its column (an autoincrement id) takes no table-level clause.
    bool columnKey = std::any_of(columns.begin(), columns.end(), [](const ColumnDesc& c) { return c.isRowIdKey(); });
    if (!columnKey) {
        QStringList keys;
        for (const auto& k : primaryKey) keys << quoted(k);
        defs << QStringLiteral("PRIMARY KEY (%1)").arg(keys.join(QStringLiteral(", ")));
    }
    // The two-argument arg() fills both places in one pass, so a %1 inside a column definition
    // would not be replaced.
    return QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2);").arg(quoted(name), defs.join(QStringLiteral(", ")));
}

QString columnName(const TableSchema& schema, int column) {
    return column < 0 ? QStringLiteral("rowid") : QString::fromUtf8(schema.columns[size_t(column)].name);
}

std::vector<ValidationFailure> validateColumns(const TableSchema& schema, const ColumnValues& values,
                                               bool inserting) {
    std::vector<ValidationFailure> out;
    std::vector<const sqlite::SqlValue*> given(schema.columns.size(), nullptr);
    for (const auto& cv : values) {
        // Values may come in any order; a column given twice is checked with its last value, and
        // the rowid (-1) has no column rules.
        if (cv.column >= 0) given[size_t(cv.column)] = &cv.value;
    }
    for (size_t i = 0; i < schema.columns.size(); ++i) {
        const ColumnDesc& c = schema.columns[i];
        // The field's name is only built for a failure: most writes have none.
        auto field = [&c] { return QString::fromUtf8(c.field); };
        const sqlite::SqlValue* value = given[i];
        if (!value) {
            // A column left out is a failure only on insert; an update may name just the columns
            // it changes.
            if (inserting && c.requiredOnInsert()) out.push_back({field(), kRequired});
            continue;
        }
        if (auto reason = valueFailure(c, *value)) out.push_back({field(), std::move(*reason)});
    }
    return out;
}

std::optional<QString> valueFailure(const ColumnDesc& c, const sqlite::SqlValue& value) {
    // An explicit NULL fails in a NOT NULL column even if it has a default, since SQLite applies a
    // DEFAULT only when the column is left out.
    if (value.isNull()) return c.nullable ? std::nullopt : std::optional<QString>(kNotNullable);
    if (!value.isText()) return std::nullopt;
    const qsizetype length = value.toText().size();
    if (lengthKept(c, length)) return std::nullopt;
    // One of the two limits is broken by now. With both at 36, a length of 35 returns here and 37
    // falls through to the upper-limit message.
    if (c.minLength >= 0 && length < c.minLength) {
        return QStringLiteral("Must at least be %1 characters long.").arg(c.minLength);
    }
    return QStringLiteral("Must at most be %1 characters long.").arg(c.maxLength);
}

bool lengthKept(const ColumnDesc& c, qsizetype length) {
    return !(c.minLength >= 0 && length < c.minLength) && !(c.maxLength >= 0 && length > c.maxLength);
}

namespace {
std::string failureText(const QString& valueText, const std::vector<ValidationFailure>& failures) {
    QString out = QStringLiteral("Sorry, ") + valueText + QStringLiteral(" cannot be used for that because: \n");
    for (const auto& f : failures) out += QStringLiteral("• ") + f.field + QStringLiteral(": ") + f.reason + QLatin1Char('\n');
    return out.toStdString();
}
}  // namespace

InvalidDataException::InvalidDataException(const QString& valueText, const std::vector<ValidationFailure>& failures)
    : std::runtime_error(failureText(valueText, failures)), failures_(failures) {}

void requireValid(const TableSchema& schema, const ColumnValues& values, bool inserting,
                  const std::function<QString()>& valueText) {
    auto failures = validateColumns(schema, values, inserting);
    if (!failures.empty()) throw InvalidDataException(valueText(), failures);
}

}  // namespace velm::chat
