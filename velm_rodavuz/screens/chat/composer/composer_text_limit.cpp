/*
 * Enforces the character limit in two ways: limitEdit trims what an edit added until the result
 * fits, while insertWhole takes an insertion completely or refuses it. limitEdit gets only the
 * texts before and after, so it finds the added stretch by comparing them from both ends. Lengths
 * are measured in graphemes, but positions and carets are UTF-16 offsets.
 */
#include "velm_rodavuz/screens/chat/composer/composer_text_limit.h"

#include "velm_chat/utils/text_units.h"

#include <algorithm>

namespace velm::app {
namespace composer_text_limit {

namespace {
bool fits(const QString& text) { return chat::text_units::graphemeCount(text) <= kMaxCharacters; }

int boundAt(const QString& text, int at) {
    const int size = int(text.size());
    if (at < 0 || at > size) return size;
    if (at > 0 && at < size && text.at(at).isLowSurrogate() && text.at(at - 1).isHighSurrogate()) return at - 1;
    return at;
}
}  // namespace

LimitedEdit limitEdit(const QString& before, const QString& proposed, int proposedCaret) {
    if (fits(proposed)) return {proposed, proposedCaret, false};

    // The stretch the edit inserted: what lies between the common prefix and suffix.
    const qsizetype shorter = std::min(before.size(), proposed.size());
    qsizetype prefix = 0;
    while (prefix < shorter && before.at(prefix) == proposed.at(prefix)) ++prefix;
    // Two different emoji can share their high surrogate, so the common prefix may end inside a
    // pair. Stepping back puts the whole emoji into the inserted stretch; the suffix gets the same
    // care for a shared low surrogate.
    if (prefix > 0 && proposed.at(prefix - 1).isHighSurrogate()) --prefix;
    qsizetype suffix = 0;
    // Stopping at shorter - prefix keeps the two matches from overlapping: for "aa" becoming "aaa"
    // the prefix takes 2, the suffix 0, and one "a" counts as inserted.
    while (suffix < shorter - prefix && before.at(before.size() - 1 - suffix) == proposed.at(proposed.size() - 1 - suffix))
        ++suffix;
    if (suffix > 0 && proposed.at(proposed.size() - suffix).isLowSurrogate()) --suffix;
    const QString inserted = proposed.mid(prefix, proposed.size() - prefix - suffix);
    if (inserted.isEmpty()) return {proposed, proposedCaret, false};

    const QString head = proposed.left(prefix);
    const QString tail = proposed.right(suffix);
    // The longest prefix of the inserted stretch, at a character boundary, that fits.
    const QList<qsizetype> bounds = chat::text_units::graphemeBoundaries(inserted);
    qsizetype lo = 0;
    qsizetype hi = bounds.size() - 1;
    while (lo < hi) {
        // Rounding up is what ends the search: with lo 3 and hi 4, mid is 4, whereas rounding down
        // would give 3 and lo = mid would never advance.
        const qsizetype mid = (lo + hi + 1) / 2;
        // The joined text is measured, not the pieces, because characters can merge where the
        // stretch meets its neighbours.
        if (fits(head + inserted.left(bounds[mid]) + tail)) lo = mid;
        else hi = mid - 1;
    }
    const qsizetype kept = bounds[lo];
    return {head + inserted.left(kept) + tail, int(prefix + kept), true};
}

std::optional<LimitedEdit> insertWhole(const QString& before, int start, int end, const QString& inserted) {
    // The selection is counted although it will be replaced: 8190 characters with 5 selected still
    // refuse an insertion of 3.
    if (chat::text_units::graphemeCount(before) + chat::text_units::graphemeCount(inserted) > kMaxCharacters)
        return std::nullopt;
    int s = boundAt(before, start);
    int e = boundAt(before, end);
    // Covers reversed selections and bounds moved to the end: start -1 and end 2 in a text of 10
    // units become 10 and 2, then 2 and 10.
    if (e < s) std::swap(s, e);
    const QString text = before.left(s) + inserted + before.mid(e);
    return LimitedEdit{text, int(s + inserted.size()), false};
}

}  // namespace composer_text_limit
}  // namespace velm::app
