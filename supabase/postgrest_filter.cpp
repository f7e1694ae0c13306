/*
 * Writes filter conditions in the REST query syntax, in two forms: the right-hand side of a
 * column's own parameter, and a self-contained element for an or-group. Both check or format the
 * operands with the same helpers and differ in quoting and in where "not." stands. Operands of the
 * wrong type throw std::invalid_argument instead of reaching the server.
 */
#include "supabase/postgrest_filter.h"
#include "core/json_number.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <stdexcept>

namespace velm::supabase::postgrest_filter {

QString opName(FilterOp op) {
    switch (op) {
    case FilterOp::eq: return QStringLiteral("eq");
    case FilterOp::neq: return QStringLiteral("neq");
    case FilterOp::gt: return QStringLiteral("gt");
    case FilterOp::gte: return QStringLiteral("gte");
    case FilterOp::lt: return QStringLiteral("lt");
    case FilterOp::lte: return QStringLiteral("lte");
    case FilterOp::in: return QStringLiteral("in");
    case FilterOp::is: return QStringLiteral("is");
    case FilterOp::like: return QStringLiteral("like");
    case FilterOp::ilike: return QStringLiteral("ilike");
    }
    return {};
}

QString checkedColumn(const QString& column) {
    // Later parts may begin with a digit, so an array index such as "tags->0" passes; "a,b" and
    // "count(*)" don't.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*((\\.|->>?)[A-Za-z0-9_]+)*$"));
    if (!re.match(column).hasMatch()) {
        throw std::invalid_argument("not a column name: " + column.toStdString());
    }
    return column;
}

QString scalarText(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::String: return value.toString();
    case QJsonValue::Bool: return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        const double d = value.toDouble();
        const auto whole = core::truncatedTo<qint64>(d);
        // Whole numbers are written without exponent or fraction: 3.0 gives "3". 5.5 truncates to
        // 5, which differs, so it takes the 17-digit form below, enough to restore any double
        // exactly.
        if (whole && double(*whole) == d) return QString::number(*whole);
        return QString::number(d, 'g', 17);
    }
    case QJsonValue::Null: return QStringLiteral("null");
    default: throw std::invalid_argument("a filter value must be a text, number, boolean or null");
    }
}

QString quoted(const QString& text) {
    QString out = text;
    // Backslashes go first. Done second, this step would double the one put before a quote, and
    // that quote would then end the text early.
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    out.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

QString listText(const QJsonValue& list) {
    if (!list.isArray()) throw std::invalid_argument("`in` needs a list of values");
    QStringList items;
    // Quoting keeps a comma inside its item: [1, "x,y"] gives ("1","x,y").
    for (const QJsonValue& v : list.toArray()) items << quoted(scalarText(v));
    return QLatin1Char('(') + items.join(QLatin1Char(',')) + QLatin1Char(')');
}

namespace {
QString isText(const QJsonValue& value) {
    // `is` takes bare keywords, so these words are never quoted.
    if (value.isNull()) return QStringLiteral("null");
    if (value.isBool()) return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    throw std::invalid_argument("`is` takes null, true or false");
}
}  // namespace

QString topLevelValue(FilterOp op, const QJsonValue& value, bool negated) {
    QString rhs = opName(op) + QLatin1Char('.');
    if (op == FilterOp::in) rhs += listText(value);
    else if (op == FilterOp::is) rhs += isText(value);
    else rhs += scalarText(value);
    return negated ? QStringLiteral("not.") + rhs : rhs;
}

QString logicElement(const FilterCondition& c) {
    QString out = checkedColumn(c.column) + QLatin1Char('.');
    // Here "not." follows the column, as in age.not.gte."18".
    if (c.negated) out += QStringLiteral("not.");
    out += opName(c.op) + QLatin1Char('.');
    if (c.op == FilterOp::in) out += listText(c.value);
    else if (c.op == FilterOp::is) out += isText(c.value);
    else out += quoted(scalarText(c.value));
    return out;
}

}  // namespace velm::supabase::postgrest_filter
