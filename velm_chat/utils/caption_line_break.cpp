/*
 * Walks the text as alternating runs of white space and other characters, copying the former
 * unchanged and passing the latter through breakLongWord.
 */
#include "velm_chat/utils/caption_line_break.h"

#include "velm_chat/utils/text_units.h"

namespace velm::chat {

namespace {
constexpr int kLongWordClusters = 12;

QString breakLongWord(QStringView word) {
    // Cutting at grapheme boundaries keeps surrogate pairs and combining marks whole. A word of 12
    // clusters has 13 bounds and gets 11 separators.
    const QList<qsizetype> bounds = text_units::graphemeBoundaries(word);
    // bounds holds 0 and the length; clusters = bounds - 1.
    if (bounds.size() - 1 < kLongWordClusters) return word.toString();
    QString out;
    out.reserve(word.size() + bounds.size());
    for (qsizetype i = 0; i + 1 < bounds.size(); ++i) {
        if (i > 0) out += QChar(0x200B);
        out += word.mid(bounds[i], bounds[i + 1] - bounds[i]);
    }
    return out;
}
}  // namespace

QString CaptionLineBreak::forDisplay(const QString& text) {
    if (text.isEmpty()) return text;
    QString out;
    qsizetype i = 0;
    while (i < text.size()) {
        // The character at i always matches its own kind, so j moves at least one step and the
        // loop ends.
        const bool space = text.at(i).isSpace();
        qsizetype j = i;
        while (j < text.size() && text.at(j).isSpace() == space) ++j;
        const QStringView run = QStringView(text).mid(i, j - i);
        if (space) out += run;
        else out += breakLongWord(run);
        i = j;
    }
    return out;
}

}  // namespace velm::chat
