/*
 * Escapes typed text for use in a LIKE pattern: a_b% becomes a\_b\%.
 */
#include "velm_chat/utils/username_search.h"

namespace velm::chat {
namespace username_search {

QString escapeLikePattern(const QString& text) {
    QString out = text;
    // Done later, this would double the backslashes added below.
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    out.replace(QLatin1Char('%'), QStringLiteral("\\%"));
    out.replace(QLatin1Char('_'), QStringLiteral("\\_"));
    return out;
}

}  // namespace username_search
}  // namespace velm::chat
