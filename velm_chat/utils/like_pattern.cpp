/*
 * Escapes text for LIKE in successive replacement passes.
 */
#include "velm_chat/utils/like_pattern.h"

namespace velm::chat {

QString escapeLikePattern(const QString& text) {
    QString out = text;
    // Done later, this would double the backslashes added below; "5%" must become "5\%".
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    out.replace(QLatin1Char('%'), QStringLiteral("\\%"));
    out.replace(QLatin1Char('_'), QStringLiteral("\\_"));
    return out;
}

QString likePatternContaining(const QString& text) { return QLatin1Char('%') + escapeLikePattern(text) + QLatin1Char('%'); }

}  // namespace velm::chat
