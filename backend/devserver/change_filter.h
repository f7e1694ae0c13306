#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace velm::devserver {

// The row filter of a postgres_changes subscription, "column=op.value" with op one of
// eq, neq, lt, lte, gt, gte, in (in takes "(a,b,c)").
struct ChangeFilter {
    QString column;
    QString op;
    QStringList values;

    // Whether the row's column passes. Numbers compare as numbers, everything else as text.
    bool matches(const QJsonObject& row) const;
};

// Empty text is no filter; nullopt with a reason for one that cannot be read.
std::optional<ChangeFilter> parseChangeFilter(const QString& text, QString* error);

}  // namespace velm::devserver
