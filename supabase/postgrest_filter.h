#pragma once

#include <QJsonValue>
#include <QList>
#include <QString>

namespace velm::supabase {

enum class FilterOp { eq, neq, gt, gte, lt, lte, in, is, like, ilike };

// One condition of a filter: column, operator and value. For `in` the value is a JSON
// array; for `is` it is null, true or false.
struct FilterCondition {
    QString column;
    FilterOp op = FilterOp::eq;
    QJsonValue value;
    bool negated = false;

    static FilterCondition eq(QString column, QJsonValue v) { return {std::move(column), FilterOp::eq, std::move(v)}; }
    static FilterCondition neq(QString column, QJsonValue v) { return {std::move(column), FilterOp::neq, std::move(v)}; }
    static FilterCondition gt(QString column, QJsonValue v) { return {std::move(column), FilterOp::gt, std::move(v)}; }
    static FilterCondition gte(QString column, QJsonValue v) { return {std::move(column), FilterOp::gte, std::move(v)}; }
    static FilterCondition lt(QString column, QJsonValue v) { return {std::move(column), FilterOp::lt, std::move(v)}; }
    static FilterCondition lte(QString column, QJsonValue v) { return {std::move(column), FilterOp::lte, std::move(v)}; }
    static FilterCondition in(QString column, QJsonValue list) { return {std::move(column), FilterOp::in, std::move(list)}; }
    static FilterCondition is(QString column, QJsonValue v) { return {std::move(column), FilterOp::is, std::move(v)}; }
    static FilterCondition like(QString column, QString p) { return {std::move(column), FilterOp::like, p}; }
    static FilterCondition ilike(QString column, QString p) { return {std::move(column), FilterOp::ilike, p}; }
};

// The REST filter syntax. Every text here is still to be percent-encoded as a query value.
// Values inside lists and logic trees are always double-quoted with \ and " escaped, so no
// value can add a condition or end the list; a top-level scalar value is taken whole by
// the server after its operator.
namespace postgrest_filter {

QString opName(FilterOp op);
// A column or a path into an embedded resource or JSON value ("a.b", "data->>k"); throws
// std::invalid_argument for anything else, since a name is code, never outside input.
QString checkedColumn(const QString& column);
// The text of a scalar value as the server reads it.
QString scalarText(const QJsonValue& value);
QString quoted(const QString& text);
// "(\"a\",\"b\")" for `in`.
QString listText(const QJsonValue& list);
// The right-hand side of column=..., e.g. "eq.x", "not.in.(\"a\")", "is.null".
QString topLevelValue(FilterOp op, const QJsonValue& value, bool negated = false);
// One element of or=(...): "column.op.\"value\"".
QString logicElement(const FilterCondition& condition);

}  // namespace postgrest_filter

}  // namespace velm::supabase
