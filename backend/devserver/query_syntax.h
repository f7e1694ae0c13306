#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velm::devserver {

// The parsed forms of the REST query parameters; names are checked later against the
// catalog, values never reach the SQL text.

struct SelectItem {
    QString alias;  // empty: the name
    QString name;   // a column, "*", or for an embed a table, column or key name
    QString hint;   // for an embed: the foreign key or column that picks the relation
    bool inner = false;
    bool embed = false;
    QList<SelectItem> children;

    QString key() const { return alias.isEmpty() ? name : alias; }
};

struct Condition {
    enum class Kind { Leaf, And, Or };
    Kind kind = Kind::Leaf;
    bool negated = false;
    QString column;
    QString op;
    QString value;
    QStringList values;  // for "in"
    QList<Condition> children;
};

struct OrderTerm {
    QString column;
    bool descending = false;
    std::optional<bool> nullsFirst;
};

// Each throws ApiError "PGRST100" on text that does not parse.
QList<SelectItem> parseSelect(const QString& text);
// A filter parameter: column and "op.value" or "not.op.value".
Condition parseFilter(const QString& column, const QString& text);
// A logic parameter: kind "or" or "and" (optionally "not.or"/"not.and") and "(…,…)".
Condition parseLogic(const QString& kind, const QString& text);
QList<OrderTerm> parseOrder(const QString& text);

}  // namespace velm::devserver
