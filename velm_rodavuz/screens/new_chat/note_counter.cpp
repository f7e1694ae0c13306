/*
 * Measures and cuts text by grapheme cluster, so neither the count nor the cut splits a
 * user-perceived character.
 */
#include "velm_rodavuz/screens/new_chat/note_counter.h"

#include <QTextBoundaryFinder>

namespace velm::app::note_counter {

int graphemeCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

QString clamp(const QString& text, int max) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    qsizetype end = 0;
    while (count < max) {
        const qsizetype next = finder.toNextBoundary();
        // The finder returns -1 past the end, so text with fewer than max graphemes comes back
        // whole; a max of 0 skips the loop and gives an empty string.
        if (next <= 0) return text;
        end = next;
        ++count;
    }
    return text.left(end);
}

QString counterText(int count, int max) {
    if (count < 80) return QString();
    return QString::number(count) + QStringLiteral(" / ") + QString::number(max);
}

}  // namespace velm::app::note_counter
