#pragma once

#include <QString>

#include <optional>

namespace velm::app {
namespace composer_text_limit {

// What the field takes: at most this many characters (user-perceived ones: a family emoji
// is one) of display text.
inline constexpr int kMaxCharacters = 8192;
// What sending keeps: UTF-16 units of wire text (mentions as their markers). A text over
// it is not sent, so nothing is cut on the way.
inline constexpr int kMaxWireUnits = 8192;

// The display text a field edit leaves, cut to the limit.
struct LimitedEdit {
    QString text;
    int caret = 0;
    bool cut = false;  // the inserted text was shortened
};

// The field proposes `proposed` in place of `before`. When the result would exceed the
// limit, the inserted stretch is shortened at a character boundary (never inside a
// surrogate pair or an emoji sequence) until it holds; an edit that inserts nothing is
// taken as it is.
LimitedEdit limitEdit(const QString& before, const QString& proposed, int proposedCaret);

// `inserted` whole in place of the selection [start, end) of `before` (a bound out of the
// text counts as its end; one inside a surrogate pair moves to the pair's start), the caret
// after it; none when the characters of `before`, selection included, and of `inserted`
// together exceed the limit: an emoji is never cut.
std::optional<LimitedEdit> insertWhole(const QString& before, int start, int end, const QString& inserted);

// Whether a text of this wire length may be sent as it is.
inline bool fitsSending(qsizetype wireUnits) { return wireUnits <= kMaxWireUnits; }

}  // namespace composer_text_limit
}  // namespace velm::app
