/*
 * Binds a row type and its companion type to one table: schema questions go to Row::schema(), both
 * kinds of value are checked through toColumns() and validateColumns(), and query results are read
 * by Row::read(). The only state held is an alias, which changes the name the table goes by but
 * not its schema.
 */
#pragma once

#include "velm_chat/database/table_schema.h"

#include <QString>

#include <vector>

namespace velm::chat {

// The description of one table as the typed layer uses it: name and alias, columns, key,
// write validation and row reading.
template <typename Row, typename Companion>
class TableInfo {
public:
    explicit TableInfo(QString alias = {}) : alias_(std::move(alias)) {}

    const TableSchema& schema() const { return Row::schema(); }
    const QString& actualTableName() const { return schema().name; }
    // An empty alias means none, so the table then goes by its schema name.
    const QString& aliasedName() const { return alias_.isEmpty() ? schema().name : alias_; }
    const std::vector<ColumnDesc>& columns() const { return schema().columns; }
    const QStringList& primaryKey() const { return schema().primaryKey; }

    std::vector<ValidationFailure> validateIntegrity(const Companion& value, bool inserting = false) const {
        return validateColumns(schema(), value.toColumns(), inserting);
    }
    std::vector<ValidationFailure> validateIntegrity(const Row& value, bool inserting = false) const {
        return validateColumns(schema(), value.toColumns(), inserting);
    }
    Row map(const sqlite::SqlRow& row, const QString& prefix = {}) const { return Row::read(row, prefix); }
    TableInfo createAlias(QString alias) const { return TableInfo(std::move(alias)); }

    bool operator==(const TableInfo& o) const { return aliasedName() == o.aliasedName(); }

private:
    QString alias_;
};

// Agrees with operator==: within one TableInfo type the schema name is the same, so equal aliased
// names give equal hashes.
template <typename Row, typename Companion>
size_t qHash(const TableInfo<Row, Companion>& t, size_t seed = 0) {
    return ::qHash(t.aliasedName(), seed) ^ ::qHash(t.actualTableName(), seed);
}

}  // namespace velm::chat
