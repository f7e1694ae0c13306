/*
 * Cuts a text into segments for display, marking search hits and, on request, emoji. Text between
 * hits goes through the plain lambda, which may split it further at emoji; a hit stays one segment
 * even if it contains emoji.
 */
#include "velm_chat/utils/search_highlight_helper.h"

#include "velm_chat/utils/emoji_text.h"

#include <QRegularExpression>

namespace velm::chat {

void SearchHighlightHelper::appendWithEmojiBoost(std::vector<HighlightSegment>& out, const QString& text) {
    qsizetype copied = 0;
    auto it = emoji_text::emojiRegex().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        if (m.capturedStart() > copied) out.push_back({text.mid(copied, m.capturedStart() - copied), false, false});
        out.push_back({m.captured(), false, true});
        copied = m.capturedEnd();
    }
    if (copied < text.size()) out.push_back({text.mid(copied), false, false});
}

std::vector<HighlightSegment> SearchHighlightHelper::buildHighlightedSegments(const QString& text, const QString& term,
                                                                              bool emojiBoost) {
    std::vector<HighlightSegment> out;
    auto plain = [&](const QString& stretch) {
        if (stretch.isEmpty()) return;
        if (emojiBoost) appendWithEmojiBoost(out, stretch);
        else out.push_back({stretch, false, false});
    };
    // An empty term needs its own branch: the loop below advances by the term's length and would
    // never move on.
    if (term.isEmpty()) {
        plain(text);
    } else {
        qsizetype from = 0;
        while (true) {
            const qsizetype at = text.indexOf(term, from, Qt::CaseInsensitive);
            if (at < 0) break;
            plain(text.mid(from, at - from));
            // Taken from the text, not the term, so the original letter case survives: "hello" in
            // "Hello you" marks "Hello".
            out.push_back({text.mid(at, term.size()), true, false});
            from = at + term.size();
        }
        plain(text.mid(from));
    }
    // Reached with an empty text: callers still get one segment.
    if (out.empty()) out.push_back({text, false, false});
    return out;
}

}  // namespace velm::chat
