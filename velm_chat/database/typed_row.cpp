#include "velm_chat/database/typed_row.h"

#include "velm_chat/database/date_time_text.h"

#include <QLocale>

#include <sqlite3.h>

#include <cmath>
#include <limits>

namespace velm::chat {

sqlite::SqlValue toSqlValue(const QString& v) { return sqlite::SqlValue(v); }
sqlite::SqlValue toSqlValue(qint64 v) { return sqlite::SqlValue(v); }
sqlite::SqlValue toSqlValue(bool v) { return sqlite::SqlValue(v); }
sqlite::SqlValue toSqlValue(double v) { return sqlite::SqlValue(v); }
sqlite::SqlValue toSqlValue(const core::DateTime& v) { return sqlite::SqlValue(toDatabaseText(v)); }

void fromSqlValue(const sqlite::SqlValue& v, QString& out) {
    // SQLite may hand back a number from a TEXT column written by raw SQL.
    if (v.isText()) {
        out = v.toText();
    } else if (v.isInteger()) {
        out = QString::number(v.toInteger());
    } else {
        out = QString::number(v.toReal());
    }
}
namespace {
// An integer column also reads a real (truncated toward zero) and decimal text, as raw SQL
// or an older writer may have stored them.
qint64 integerOf(const sqlite::SqlValue& v) {
    if (v.isText()) {
        bool ok = false;
        const qint64 n = v.toText().trimmed().toLongLong(&ok, 10);
        if (ok) return n;
        throw sqlite::SqliteError(SQLITE_MISMATCH, QStringLiteral("expected an integer, got ") + v.debugText());
    }
    if (v.isReal()) {
        const double d = std::trunc(v.toReal());
        if (std::isnan(d)) throw sqlite::SqliteError(SQLITE_MISMATCH, QStringLiteral("expected an integer, got NaN"));
        // The cast of a real outside the range of qint64 is undefined: clamp first.
        if (d >= 9223372036854775807.0) return std::numeric_limits<qint64>::max();
        if (d <= -9223372036854775808.0) return std::numeric_limits<qint64>::min();
        return qint64(d);
    }
    return v.toInteger();
}
}  // namespace

void fromSqlValue(const sqlite::SqlValue& v, qint64& out) { out = integerOf(v); }
// A boolean column reads 0 as false and any other value as true: a text reads false only
// when it is a number equal to 0, so a stray word never fails the row's read.
void fromSqlValue(const sqlite::SqlValue& v, bool& out) {
    if (v.isText()) {
        const QString text = v.toText().trimmed();
        bool ok = false;
        const double d = text.toDouble(&ok);
        out = !ok || d != 0.0;
    } else if (v.isReal()) {
        out = v.toReal() != 0.0;
    } else {
        out = v.toInteger() != 0;
    }
}
void fromSqlValue(const sqlite::SqlValue& v, double& out) { out = v.toReal(); }
void fromSqlValue(const sqlite::SqlValue& v, core::DateTime& out) {
    // A number in a date-time column matches no text form: the read fails.
    QString text = v.isText() ? v.toText() : v.debugText();
    out = fromDatabaseText(text);
}

namespace detail {
bool readColumn(const sqlite::Statement& st, int at, QString& out) {
    sqlite3_stmt* s = st.handle();
    switch (sqlite3_column_type(s, at)) {
    case SQLITE_NULL:
        return false;
    case SQLITE_INTEGER:
        out = QString::number(qint64(sqlite3_column_int64(s, at)));
        return true;
    case SQLITE_FLOAT:
        out = QString::number(sqlite3_column_double(s, at));
        return true;
    default:  // text, and a blob read as its text
        out = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, at)), sqlite3_column_bytes(s, at));
        return true;
    }
}

namespace {
// NULL: false. A kind direct() takes is read as it stands; any other goes through an SqlValue.
template <typename T, typename Direct>
bool readByKind(const sqlite::Statement& st, int at, T& out, Direct&& direct) {
    const int kind = sqlite3_column_type(st.handle(), at);
    if (kind == SQLITE_NULL) return false;
    if (!direct(kind)) fromSqlValue(st.column(at), out);
    return true;
}
}  // namespace

bool readColumn(const sqlite::Statement& st, int at, qint64& out) {
    return readByKind(st, at, out, [&](int kind) {
        if (kind == SQLITE_INTEGER) out = sqlite3_column_int64(st.handle(), at);
        return kind == SQLITE_INTEGER;
    });
}

bool readColumn(const sqlite::Statement& st, int at, bool& out) {
    return readByKind(st, at, out, [&](int kind) {
        if (kind == SQLITE_INTEGER) out = sqlite3_column_int64(st.handle(), at) != 0;
        return kind == SQLITE_INTEGER;
    });
}

bool readColumn(const sqlite::Statement& st, int at, double& out) {
    return readByKind(st, at, out, [&](int kind) {
        const bool number = kind == SQLITE_FLOAT || kind == SQLITE_INTEGER;
        if (number) out = sqlite3_column_double(st.handle(), at);
        return number;
    });
}

bool readColumn(const sqlite::Statement& st, int at, core::DateTime& out) {
    return readByKind(st, at, out, [&](int kind) {
        if (kind != SQLITE_TEXT) return false;
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.handle(), at));
        out = fromDatabaseUtf8(QByteArrayView(text, sqlite3_column_bytes(st.handle(), at)));
        return true;
    });
}

void throwNullRead(const TableSchema& schema, size_t column) {
    throw RowReadError("Null check operator used on a null value: " + schema.name.toStdString() + "." +
                       schema.columns[column].name);
}
}  // namespace detail

QString classText(const QString& className, const QStringList& parts) {
    return className + QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

QString fieldText(const QString& v) { return v; }
QString fieldText(qint64 v) { return QString::number(v); }
QString fieldText(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }
QString fieldText(double v) {
    QString s = QString::number(v, 'g', QLocale::FloatingPointShortest);
    if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')) && !s.contains(QLatin1Char('n'))) {
        s += QStringLiteral(".0");
    }
    return s;
}
QString fieldText(const core::DateTime& v) { return v.toIso8601String(); }

QJsonValue fieldJson(const QString& v) { return v; }
QJsonValue fieldJson(qint64 v) { return QJsonValue(v); }
QJsonValue fieldJson(bool v) { return v; }
QJsonValue fieldJson(double v) { return v; }
QJsonValue fieldJson(const core::DateTime& v) { return QJsonValue(v.millisecondsSinceEpoch()); }

size_t fieldHash(const QString& v) { return ::qHash(v); }
size_t fieldHash(qint64 v) { return ::qHash(v); }
size_t fieldHash(bool v) { return v ? 1231 : 1237; }
size_t fieldHash(double v) { return ::qHash(v); }
size_t columnsHash(const ColumnValues& columns) {
    size_t h = columns.size();
    for (const ColumnValue& c : columns) {
        const sqlite::SqlValue& v = c.value;
        size_t valueHash = 0x9e3779b9u;
        if (v.isInteger()) {
            valueHash = fieldHash(v.toInteger());
        } else if (v.isReal()) {
            valueHash = fieldHash(v.toReal());
        } else if (v.isText()) {
            valueHash = fieldHash(v.toText());
        }
        h = h * 31 + size_t(c.column + 2);
        h = h * 31 + valueHash;
    }
    return h;
}

size_t fieldHash(const core::DateTime& v) { return ::qHash(v.microsecondsSinceEpoch()) ^ (v.isUtc() ? 1 : 0); }

}  // namespace velm::chat
