/*
 * Finds where user-perceived characters begin and end, so that counts and cuts do not fall inside
 * one. The other functions work from graphemeBoundaries: for "e", a combining acute and "x" it
 * gives 0, 2, 3, hence a count of 2.
 */
#include "velm_chat/utils/text_units.h"

#include <QTextBoundaryFinder>

namespace velm::chat {
namespace text_units {

QList<qsizetype> graphemeBoundaries(QStringView text) {
    QList<qsizetype> bounds{0};
    if (text.isEmpty()) return bounds;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    qsizetype at = 0;
    while ((at = finder.toNextBoundary()) > 0) bounds.append(at);
    // The callers rely on the last entry being the length.
    if (bounds.back() != text.size()) bounds.append(text.size());
    return bounds;
}

qsizetype graphemeCount(QStringView text) { return graphemeBoundaries(text).size() - 1; }

qsizetype clusterBoundaryAtOrBefore(QStringView text, qsizetype limit) {
    if (limit >= text.size()) return text.size();
    if (limit <= 0) return 0;
    qsizetype best = 0;
    for (qsizetype b : graphemeBoundaries(text)) {
        // With boundaries 0, 2, 3 a limit of 1 gives 0.
        if (b > limit) break;
        best = b;
    }
    return best;
}

qsizetype lengthOfFirstClusters(QStringView text, qsizetype clusters) {
    const QList<qsizetype> bounds = graphemeBoundaries(text);
    if (clusters <= 0) return 0;
    // Also keeps the index below within the list.
    if (clusters >= bounds.size() - 1) return text.size();
    return bounds[clusters];
}

}  // namespace text_units
}  // namespace velm::chat
