/*
 * Parses a subscription filter such as "id=gt.10" into a column, an operator and its values, then
 * tests JSON rows against it. Parsing settles the operator and value list once; matching relies on
 * that form, with one value for every operator but "in".
 */
#include "backend/devserver/change_filter.h"

#include <QJsonValue>
#include <QRegularExpression>

namespace velm::devserver {
namespace {

QString textOf(const QJsonValue& v) {
    if (v.isString()) return v.toString();
    if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Whole numbers print without a fraction, so 5.0 becomes "5"; others get 17 significant
        // digits, enough to keep distinct doubles distinct.
        return d == double(qint64(d)) ? QString::number(qint64(d)) : QString::number(d, 'g', 17);
    }
    return {};
}

// <0, 0, >0 as the row's value sorts before, with or after the filter's.
int compare(const QJsonValue& cell, const QString& value) {
    if (cell.isDouble()) {
        bool ok = false;
        const double other = value.toDouble(&ok);
        // Numbers compare by value, so 10 sorts after "9"; as text it would sort before. A filter
        // value that is not numeric falls through to the text comparison.
        if (ok) return cell.toDouble() < other ? -1 : (cell.toDouble() > other ? 1 : 0);
    }
    return textOf(cell).compare(value);
}

}  // namespace

bool ChangeFilter::matches(const QJsonObject& row) const {
    const QJsonValue cell = row.value(column);
    // As in SQL, a null cell satisfies no operator, not even "neq".
    if (cell.isUndefined() || cell.isNull()) return false;
    if (op == QLatin1String("in")) {
        for (const auto& v : values) {
            if (compare(cell, v) == 0) return true;
        }
        return false;
    }
    const int c = compare(cell, values.value(0));
    if (op == QLatin1String("eq")) return c == 0;
    if (op == QLatin1String("neq")) return c != 0;
    if (op == QLatin1String("lt")) return c < 0;
    if (op == QLatin1String("lte")) return c <= 0;
    if (op == QLatin1String("gt")) return c > 0;
    if (op == QLatin1String("gte")) return c >= 0;
    return false;
}

// On failure this writes to error unchecked, so the pointer must not be null; on success error is
// left untouched.
std::optional<ChangeFilter> parseChangeFilter(const QString& text, QString* error) {
    static const QRegularExpression shape(QStringLiteral("^([A-Za-z_][A-Za-z0-9_]{0,62})=(eq|neq|lt|lte|gt|gte|in)\\.(.*)$"),
                                          QRegularExpression::DotMatchesEverythingOption);
    const auto m = shape.match(text);
    if (!m.hasMatch()) {
        *error = QStringLiteral("invalid filter: ") + text;
        return std::nullopt;
    }
    ChangeFilter f{m.captured(1), m.captured(2), {}};
    const QString value = m.captured(3);
    if (f.op == QLatin1String("in")) {
        if (!value.startsWith(QLatin1Char('(')) || !value.endsWith(QLatin1Char(')'))) {
            *error = QStringLiteral("invalid filter: ") + text;
            return std::nullopt;
        }
        // "(1, 2)" gives "1" and "2"; "()" gives one empty value. Quotes are not special, so a
        // comma inside them still splits.
        for (const auto& v : value.mid(1, value.size() - 2).split(QLatin1Char(','))) f.values.append(v.trimmed());
    } else {
        f.values.append(value);
    }
    return f;
}

}  // namespace velm::devserver
