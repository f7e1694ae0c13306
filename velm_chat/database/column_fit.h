#pragma once

#include "velm_chat/database/table_schema.h"

#include <QString>

namespace velm::chat {

// The text as the column can keep it: cut at the last grapheme boundary within the
// column's maximum (a text within it comes back as it is). Text from the server goes
// through it before it meets the column, so that a long name or preview never costs the
// row it belongs to; an optional suffix ("...") is kept inside the maximum.
QString fitToColumn(const ColumnDesc& column, const QString& text, const QString& suffix = QString());
QString fitToColumn(const TableSchema& schema, const char* sqlName, const QString& text,
                    const QString& suffix = QString());

}  // namespace velm::chat
