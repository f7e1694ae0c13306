/*
 * Builds WHERE fragments as SQL text with the values kept beside it in placeholder order.
 * Date-time columns are wrapped in JULIANDAY on both sides of a comparison.
 */
#include "velm_chat/database/filter.h"

#include "velm_chat/database/date_time_text.h"

namespace velm::chat {

namespace {
QString ref(const ColumnDesc& c) {
    QString q = QLatin1Char('"') + QString::fromUtf8(c.name) + QLatin1Char('"');
    return c.type == SqlType::DateTime ? QStringLiteral("JULIANDAY(%1)").arg(q) : q;
}
// Must match ref(): SQLite sorts any number below any text, so a Julian day set against a bare
// text parameter would compare by type, not by time.
QString param(const ColumnDesc& c) { return c.type == SqlType::DateTime ? QStringLiteral("JULIANDAY(?)") : QStringLiteral("?"); }
}  // namespace

Filter Filter::raw(QString sql, sqlite::SqlParams params) { return Filter{std::move(sql), std::move(params)}; }

Filter Filter::compare(const ColumnDesc& column, const char* op, sqlite::SqlValue value) {
    return Filter{ref(column) + QLatin1Char(' ') + QLatin1String(op) + QLatin1Char(' ') + param(column), {std::move(value)}};
}

Filter Filter::compare(const ColumnDesc& column, const char* op, const core::DateTime& value) {
    return compare(column, op, sqlite::SqlValue(toDatabaseText(value)));
}

Filter Filter::compareColumns(const ColumnDesc& left, const char* op, const ColumnDesc& right) {
    // One date-time column is enough to convert both sides, which keeps them comparable.
    bool dates = left.type == SqlType::DateTime || right.type == SqlType::DateTime;
    auto side = [&](const ColumnDesc& c) {
        QString q = QLatin1Char('"') + QString::fromUtf8(c.name) + QLatin1Char('"');
        return dates ? QStringLiteral("JULIANDAY(%1)").arg(q) : q;
    };
    return Filter{side(left) + QLatin1Char(' ') + QLatin1String(op) + QLatin1Char(' ') + side(right), {}};
}

Filter Filter::operator&&(const Filter& other) const {
    // The parentheses keep an OR inside either part from regrouping. Parameters follow the same
    // left-to-right order: [1] and [2] become [1, 2].
    Filter out{QLatin1Char('(') + sql + QStringLiteral(") AND (") + other.sql + QLatin1Char(')'), params};
    out.params.insert(out.params.end(), other.params.begin(), other.params.end());
    return out;
}

}  // namespace velm::chat
