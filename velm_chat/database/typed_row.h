#pragma once

// Row records and partial rows derived from one column list per table. A table header
// defines COLUMNS(X) with X(field, sqlName, SqlType, Nullability, defaultSql, minLength,
// maxLength, constraint) per column, then uses the macros at the end of this file.

#include "core/date_time.h"
#include "core/ordered_json.h"
#include "velm_chat/database/table_schema.h"
#include "velm_chat/database/value.h"

#include <QHashFunctions>
#include <QString>

#include <optional>
#include <type_traits>

namespace velm::chat {

namespace detail {
template <SqlType T> struct CppTypeOf;
template <> struct CppTypeOf<SqlType::Text> { using type = QString; };
template <> struct CppTypeOf<SqlType::Integer> { using type = qint64; };
template <> struct CppTypeOf<SqlType::Boolean> { using type = bool; };
template <> struct CppTypeOf<SqlType::Real> { using type = double; };
template <> struct CppTypeOf<SqlType::DateTime> { using type = core::DateTime; };

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <SqlType T>
using CppType = typename detail::CppTypeOf<T>::type;
template <SqlType T, Nullability N>
using FieldOf = std::conditional_t<N == Nullability::Null, std::optional<CppType<T>>, CppType<T>>;

// A read that met a NULL where the column allows none, or a value it cannot convert.
class RowReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Value conversions between record fields and SQLite values.
sqlite::SqlValue toSqlValue(const QString& v);
sqlite::SqlValue toSqlValue(qint64 v);
sqlite::SqlValue toSqlValue(bool v);
sqlite::SqlValue toSqlValue(double v);
sqlite::SqlValue toSqlValue(const core::DateTime& v);
template <typename T>
sqlite::SqlValue toSqlValue(const std::optional<T>& v) {
    return v ? toSqlValue(*v) : sqlite::SqlValue();
}

void fromSqlValue(const sqlite::SqlValue& v, QString& out);
void fromSqlValue(const sqlite::SqlValue& v, qint64& out);
void fromSqlValue(const sqlite::SqlValue& v, bool& out);
void fromSqlValue(const sqlite::SqlValue& v, double& out);
void fromSqlValue(const sqlite::SqlValue& v, core::DateTime& out);

// Text forms of field values ("null" for none).
QString fieldText(const QString& v);
QString fieldText(qint64 v);
QString fieldText(bool v);
QString fieldText(double v);
QString fieldText(const core::DateTime& v);
template <typename T>
QString fieldText(const std::optional<T>& v) {
    return v ? fieldText(*v) : QStringLiteral("null");
}
template <typename T>
QString fieldText(const Value<T>& v) {
    if (!v.present()) return QStringLiteral("Value.absent()");
    return QStringLiteral("Value(") + fieldText(v.value()) + QLatin1Char(')');
}

// JSON forms of field values: date-times as integer milliseconds since the epoch.
QJsonValue fieldJson(const QString& v);
QJsonValue fieldJson(qint64 v);
QJsonValue fieldJson(bool v);
QJsonValue fieldJson(double v);
QJsonValue fieldJson(const core::DateTime& v);
template <typename T>
QJsonValue fieldJson(const std::optional<T>& v) {
    return v ? fieldJson(*v) : QJsonValue(QJsonValue::Null);
}

size_t fieldHash(const QString& v);
size_t fieldHash(qint64 v);
size_t fieldHash(bool v);
size_t fieldHash(double v);
size_t fieldHash(const core::DateTime& v);
template <typename T>
size_t fieldHash(const std::optional<T>& v) {
    return v ? fieldHash(*v) : 0x9e3779b9u;
}

// Generic operations over a record or partial row type that offers schema() and visit().
template <typename Row>
ColumnValues rowToColumns(const Row& row) {
    ColumnValues out;
    int i = 0;
    Row::visit(row, [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (detail::IsOptional<F>::value) {
            if (f) out.push_back({i, toSqlValue(*f)});
        } else {
            out.push_back({i, toSqlValue(f)});
        }
        ++i;
    });
    return out;
}

// Where each column of Row stands in a result (-1 when absent); the same for every row of
// one result, so it is worked out once.
template <typename Row, typename Source>
std::vector<int> resultColumns(Source& sqlRow, const QString& prefix = {}) {
    const TableSchema& schema = Row::schema();
    std::vector<int> out;
    out.reserve(schema.names.size());
    for (const QString& name : schema.names) {
        out.push_back(sqlRow.indexOf(prefix.isEmpty() ? name : prefix + QLatin1Char('.') + name));
    }
    return out;
}

namespace detail {
// Column at of the statement's current row into out, by its stored kind and without an
// SqlValue in between; false (out untouched) for NULL. A kind the field does not hold goes
// the SqlValue way, with its conversions and errors.
bool readColumn(const sqlite::Statement& st, int at, QString& out);
bool readColumn(const sqlite::Statement& st, int at, qint64& out);
bool readColumn(const sqlite::Statement& st, int at, bool& out);
bool readColumn(const sqlite::Statement& st, int at, double& out);
bool readColumn(const sqlite::Statement& st, int at, core::DateTime& out);
[[noreturn]] void throwNullRead(const TableSchema& schema, size_t column);
}  // namespace detail

// Source: a SqlRow, or a Statement standing on a row (read without copying the row first).
template <typename Row, typename Source>
Row readRowAt(const Source& sqlRow, const std::vector<int>& positions) {
    static const sqlite::SqlValue null;
    const TableSchema& schema = Row::schema();
    Row row;
    int i = 0;
    Row::visit(row, [&](auto& f) {
        const size_t column = size_t(i++);
        const int at = positions[column];
        const sqlite::SqlValue& v = at < 0 ? null : sqlRow.at(at);
        using F = std::decay_t<decltype(f)>;
        if constexpr (detail::IsOptional<F>::value) {
            if (v.isNull()) {
                f.reset();
            } else {
                typename F::value_type x{};
                fromSqlValue(v, x);
                f = std::move(x);
            }
        } else {
            if (v.isNull()) detail::throwNullRead(schema, column);
            fromSqlValue(v, f);
        }
    });
    return row;
}

// The statement's current row into a fresh row, each text read once into the field that
// keeps it: what readRowAt gives for the same row, without the copies.
template <typename Row>
void readStatementRow(const sqlite::Statement& st, const std::vector<int>& positions, Row& row) {
    size_t i = 0;
    Row::visit(row, [&](auto& f) {
        const int at = positions[i];
        using F = std::decay_t<decltype(f)>;
        if constexpr (detail::IsOptional<F>::value) {
            if (!f) f.emplace();
            if (at < 0 || !detail::readColumn(st, at, *f)) f.reset();
        } else {
            if (at < 0 || !detail::readColumn(st, at, f)) detail::throwNullRead(Row::schema(), i);
        }
        ++i;
    });
}

template <typename Row>
Row readRow(const sqlite::SqlRow& sqlRow, const QString& prefix = {}) {
    return readRowAt<Row>(sqlRow, resultColumns<Row>(sqlRow, prefix));
}

// "name: value" for every field of a record or partial row, in column order.
template <typename T>
QStringList fieldTexts(const T& value) {
    const TableSchema& schema = T::schema();
    QStringList parts;
    int i = 0;
    T::visit(value, [&](const auto& f) {
        parts << QString::fromUtf8(schema.columns[size_t(i++)].field) + QStringLiteral(": ") + fieldText(f);
    });
    return parts;
}

QString classText(const QString& className, const QStringList& parts);

template <typename Row>
QString rowText(const Row& row) {
    return classText(Row::schema().rowClass, fieldTexts(row));
}

template <typename Row>
QByteArray rowJson(const Row& row) {
    const TableSchema& schema = Row::schema();
    core::OrderedJsonObject out;
    int i = 0;
    Row::visit(row, [&](const auto& f) { out.insert(QString::fromUtf8(schema.columns[size_t(i++)].field), fieldJson(f)); });
    return out.toJson();
}

template <typename Row>
size_t rowHash(const Row& row) {
    size_t h = 0;
    Row::visit(row, [&](const auto& f) { h = h * 31 + fieldHash(f); });
    return h;
}

template <typename Companion>
ColumnValues companionToColumns(const Companion& c) {
    ColumnValues out;
    out.reserve(Companion::schema().columns.size() + 1);
    int i = 0;
    Companion::visit(c, [&](const auto& v) {
        if (v.present()) out.push_back({i, toSqlValue(v.value())});
        ++i;
    });
    if constexpr (requires { c.rowid; }) {
        if (c.rowid.present()) out.insert(out.begin(), ColumnValue{-1, toSqlValue(c.rowid.value())});
    }
    return out;
}

// The hash that goes with a partial row's equality: over the same present columns.
size_t columnsHash(const ColumnValues& columns);

template <typename Companion>
QString companionText(const Companion& c) {
    QStringList parts = fieldTexts(c);
    if constexpr (requires { c.rowid; }) parts << QStringLiteral("rowid: ") + fieldText(c.rowid);
    return classText(Companion::schema().companionClass, parts);
}

}  // namespace velm::chat

#define VELM_DB_ROW_FIELD(field, sqlName, type, nullability, ...) \
    ::velm::chat::FieldOf<::velm::chat::SqlType::type, ::velm::chat::Nullability::nullability> field{};
#define VELM_DB_COMPANION_FIELD(field, sqlName, type, ...) \
    ::velm::chat::Value<::velm::chat::CppType<::velm::chat::SqlType::type>> field;
#define VELM_DB_VISIT_FIELD(field, ...) fn(self.field);
#define VELM_DB_COLUMN_DESC(field, sqlName, type, nullability, defaultSql, minLength, maxLength, constraint) \
    ::velm::chat::ColumnDesc{sqlName,                                                                      \
                             #field,                                                                       \
                             ::velm::chat::SqlType::type,                                                  \
                             ::velm::chat::Nullability::nullability == ::velm::chat::Nullability::Null,   \
                             defaultSql,                                                                   \
                             minLength,                                                                    \
                             maxLength,                                                                    \
                             constraint},

// The copies, moves and comparison of a row with dozens of fields, declared here and defined
// once in its .cpp (VELM_DB_DEFINE_SPECIAL_MEMBERS): inline, every unit that copies a row
// generated them again.
#define VELM_DB_DECLARE_SPECIAL_MEMBERS(Type) \
    Type();                                   \
    Type(const Type&);                        \
    Type(Type&&) noexcept;                    \
    Type& operator=(const Type&);             \
    Type& operator=(Type&&) noexcept;         \
    ~Type();
#define VELM_DB_DEFINE_SPECIAL_MEMBERS(Type)                  \
    Type::Type() = default;                                   \
    Type::Type(const Type&) = default;                        \
    Type::Type(Type&&) noexcept = default;                    \
    Type& Type::operator=(const Type&) = default;             \
    Type& Type::operator=(Type&&) noexcept = default;         \
    Type::~Type() = default;

// The members every record gets from its column list.
#define VELM_DB_ROW_BODY(Row, COLUMNS)                                                   \
    COLUMNS(VELM_DB_ROW_FIELD)                                                           \
    VELM_DB_DECLARE_SPECIAL_MEMBERS(Row)                                                 \
    static const ::velm::chat::TableSchema& schema();                                   \
    template <typename Self, typename Fn>                                                \
    static void visit(Self& self, Fn&& fn) {                                             \
        COLUMNS(VELM_DB_VISIT_FIELD)                                                     \
    }                                                                                    \
    bool operator==(const Row&) const;                                                   \
    ::velm::chat::ColumnValues toColumns() const;                                        \
    QString toString() const;                                                            \
    QByteArray toJson() const;                                                           \
    size_t hash() const;                                                                 \
    static Row read(const ::velm::chat::sqlite::SqlRow& row, const QString& prefix = {});

// The members every partial row gets from its column list, then SQLite's implicit rowid.
#define VELM_DB_COMPANION_BODY(Companion, Row, COLUMNS)     \
    VELM_DB_COMPANION_BODY_WITHOUT_ROWID(Companion, Row, COLUMNS) \
    ::velm::chat::Value<qint64> rowid;

// The same for a table whose own integer key stands in for the rowid.
#define VELM_DB_COMPANION_BODY_WITHOUT_ROWID(Companion, Row, COLUMNS)                     \
    using RowType = Row;                                                                  \
    COLUMNS(VELM_DB_COMPANION_FIELD)                                                      \
    VELM_DB_DECLARE_SPECIAL_MEMBERS(Companion)                                            \
    static const ::velm::chat::TableSchema& schema() { return Row::schema(); }           \
    template <typename Self, typename Fn>                                                 \
    static void visit(Self& self, Fn&& fn) {                                              \
        COLUMNS(VELM_DB_VISIT_FIELD)                                                      \
    }                                                                                     \
    bool operator==(const Companion& o) const;                                            \
    size_t hash() const;                                                                  \
    ::velm::chat::ColumnValues toColumns() const;                                         \
    QString toString() const;

// The schema of a record and its special members, defined once in its .cpp.
#define VELM_DB_DEFINE_SCHEMA(Row, COLUMNS, tableName, companionName, ...)                     \
    VELM_DB_DEFINE_SPECIAL_MEMBERS(Row)                                                         \
    bool Row::operator==(const Row&) const = default;                                           \
    ::velm::chat::ColumnValues Row::toColumns() const { return ::velm::chat::rowToColumns(*this); } \
    QString Row::toString() const { return ::velm::chat::rowText(*this); }                      \
    QByteArray Row::toJson() const { return ::velm::chat::rowJson(*this); }                     \
    size_t Row::hash() const { return ::velm::chat::rowHash(*this); }                           \
    Row Row::read(const ::velm::chat::sqlite::SqlRow& row, const QString& prefix) {             \
        return ::velm::chat::readRow<Row>(row, prefix);                                          \
    }                                                                                            \
    const ::velm::chat::TableSchema& Row::schema() {                                            \
        static const ::velm::chat::TableSchema s = ::velm::chat::TableSchema::withNames(           \
            {QStringLiteral(tableName), QStringLiteral(#Row), QStringLiteral(companionName),    \
             {COLUMNS(VELM_DB_COLUMN_DESC)}, {__VA_ARGS__}});                                   \
        return s;                                                                                \
    }

// A partial row's special members, defined once in its table's .cpp.
#define VELM_DB_DEFINE_COMPANION(Companion)                                                    \
    VELM_DB_DEFINE_SPECIAL_MEMBERS(Companion)                                                  \
    bool Companion::operator==(const Companion& o) const { return toColumns() == o.toColumns(); } \
    size_t Companion::hash() const { return ::velm::chat::columnsHash(toColumns()); }          \
    ::velm::chat::ColumnValues Companion::toColumns() const { return ::velm::chat::companionToColumns(*this); } \
    QString Companion::toString() const { return ::velm::chat::companionText(*this); }
