/*
 * Cuts text to a column's maximum length in units of QString; the overload taking a schema looks
 * the column up by name and passes it on.
 */
#include "velm_chat/database/column_fit.h"

#include "velm_chat/utils/text_units.h"

#include <algorithm>

namespace velm::chat {

QString fitToColumn(const ColumnDesc& c, const QString& text, const QString& suffix) {
    if (c.maxLength < 0 || text.size() <= c.maxLength) return text;
    // With a maximum of 10 and "...", room is 7. A suffix longer than the maximum leaves room 0
    // and is then dropped.
    const qsizetype room = std::max<qsizetype>(0, c.maxLength - suffix.size());
    const qsizetype cut = text_units::clusterBoundaryAtOrBefore(text, room);
    return text.left(cut) + (cut + suffix.size() <= c.maxLength ? suffix : QString());
}

QString fitToColumn(const TableSchema& schema, const char* sqlName, const QString& text, const QString& suffix) {
    // Found by its name's bytes: a pull fits columns of every row it stores.
    for (const ColumnDesc& c : schema.columns) {
        if (qstrcmp(c.name, sqlName) == 0) return fitToColumn(c, text, suffix);
    }
    return fitToColumn(schema.column(QString::fromLatin1(sqlName)), text, suffix);
}

}  // namespace velm::chat
