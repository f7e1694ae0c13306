/*
 * Builds the SQL of typed writes and runs it with bound values. Each write first makes a short
 * shape key and hands it to the connection with a callback that builds the text, so the key must
 * differ wherever the text would. Placeholders stand in the order of the values, so the text and
 * the binding must walk the same list in step.
 */
#include "velm_chat/database/write_statements.h"

#include <QStringList>

namespace velm::chat::write_statements {

namespace {
QString quotedIdentifier(const QString& name) { return QLatin1Char('"') + name + QLatin1Char('"'); }

QString insertSql(const TableSchema& table, const ColumnValues& values, bool upsert) {
    QStringList names;
    for (const auto& v : values) names << quotedIdentifier(columnName(table, v.column));
    if (names.isEmpty()) return QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(quotedIdentifier(table.name));
    QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                      .arg(quotedIdentifier(table.name), names.join(QStringLiteral(", ")), sqlite::placeholders(names.size()));
    // The SET part has placeholders of its own, so an upsert of 3 columns takes 6 parameters: 1 to
    // 3 for the insert, 4 to 6 for the update.
    if (upsert) {
        QStringList keys;
        for (const auto& k : table.primaryKey) keys << quotedIdentifier(k);
        QStringList sets;
        for (const auto& name : names) sets << name + QStringLiteral(" = ?");
        sql += QStringLiteral(" ON CONFLICT (%1) DO UPDATE SET %2")
                   .arg(keys.join(QStringLiteral(", ")), sets.join(QStringLiteral(", ")));
    }
    return sql;
}

QString insertOrUpdateSql(const TableSchema& table, const ColumnValues& values, int keyColumn) {
    QStringList names;
    QStringList sets;
    for (const auto& v : values) {
        const QString name = quotedIdentifier(columnName(table, v.column));
        names << name;
        // excluded is SQLite's name for the row that failed to insert, so each value is bound just
        // once here, unlike in insertSql.
        sets << name + QStringLiteral(" = excluded.") + name;
    }
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3) ON CONFLICT (%4) DO UPDATE SET %5")
        .arg(quotedIdentifier(table.name), names.join(QStringLiteral(", ")), sqlite::placeholders(names.size()),
             quotedIdentifier(columnName(table, keyColumn)), sets.join(QStringLiteral(", ")));
}

QString updateSql(const TableSchema& table, const ColumnValues& values, const Filter& where) {
    QStringList sets;
    for (const auto& v : values) sets << quotedIdentifier(columnName(table, v.column)) + QStringLiteral(" = ?");
    // One arg call with all three texts fills the places in a single pass, so a filter holding
    // something like '%1' in a LIKE pattern is left as it is.
    return QStringLiteral("UPDATE %1 SET %2 WHERE %3").arg(quotedIdentifier(table.name), sets.join(QStringLiteral(", ")), where.sql);
}

// What a typed write's statement text depends on: the kind, the table and which columns are
// present (and the filter of an update). Far cheaper to build than the text itself.
QByteArray writeShape(char kind, const TableSchema& table, const ColumnValues& values) {
    QByteArray key;
    key.reserve(qsizetype(sizeof(void*) + values.size() + 1));
    key.append(kind);
    // The address stands for the table, so a schema must stay in one place while its statements
    // are kept, as the static one from Row::schema() does.
    const TableSchema* address = &table;
    key.append(reinterpret_cast<const char*>(&address), sizeof address);
    // One byte per column, moved up by one so that the rowid's -1 becomes 0: columns 0 and 2 give
    // the bytes 1 and 3.
    for (const auto& v : values) key.append(char(v.column + 1));
    return key;
}

// SQLite numbers parameters from 1; first lets an upsert bind the same values again behind
// themselves.
void bindValues(sqlite::Statement& st, const ColumnValues& values, int first = 1) {
    for (size_t i = 0; i < values.size(); ++i) st.bind(first + int(i), values[i].value);
}
}  // namespace

qint64 insert(sqlite::Connection& conn, const TableSchema& table, const ColumnValues& values, bool upsert) {
    auto st = conn.prepared(writeShape(upsert ? 'u' : 'i', table, values),
                            [&] { return insertSql(table, values, upsert); });
    bindValues(*st, values);
    if (upsert && !values.empty()) bindValues(*st, values, int(values.size()) + 1);
    while (st->step()) {
    }
    return conn.lastInsertRowId();
}

qint64 insertOrUpdateOn(sqlite::Connection& conn, const TableSchema& table, const ColumnValues& values, int keyColumn) {
    QByteArray shape = writeShape('k', table, values);
    // The conflict column is part of the text, so it has to be part of the key too.
    shape.append(char(keyColumn + 1));
    auto st = conn.prepared(shape, [&] { return insertOrUpdateSql(table, values, keyColumn); });
    bindValues(*st, values);
    while (st->step()) {
    }
    return conn.changes();
}

qint64 update(sqlite::Connection& conn, const TableSchema& table, const ColumnValues& values, const Filter& where) {
    // An empty SET list would not be valid SQL.
    if (values.empty()) return 0;
    QByteArray shape = writeShape('U', table, values);
    shape.append(where.sql.toUtf8());
    auto st = conn.prepared(shape, [&] { return updateSql(table, values, where); });
    // Checked before binding, so the update cannot run with a placeholder left over: 2 values and
    // 1 filter parameter need exactly 3.
    if (st->parameterCount() != int(values.size() + where.params.size())) {
        throw sqlite::SqliteError(25, QStringLiteral("%1 filter parameters for the placeholders of %2")
                                          .arg(where.params.size())
                                          .arg(st->sql()));
    }
    bindValues(*st, values);
    // The filter's placeholders come after those of SET: with 2 values its first parameter is
    // number 3.
    for (size_t i = 0; i < where.params.size(); ++i) st->bind(int(values.size() + i) + 1, where.params[i]);
    while (st->step()) {
    }
    return conn.changes();
}

}  // namespace velm::chat::write_statements
