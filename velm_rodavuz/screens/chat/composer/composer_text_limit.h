#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace velm::app {
namespace composer_text_limit {

// The one limit of a message: at most this many UTF-16 units of wire text (mentions as
// their markers), which is what sending keeps. The composer never hands over more, so
// nothing is cut on the way.
inline constexpr int kMaxWireUnits = 8192;

// The display text a field edit leaves, cut to the limits.
struct LimitedEdit {
    QString text;
    int caret = 0;
    bool cut = false;  // the inserted text was shortened
};

// The wire length that a display text would have (its mentions written as markup).
using WireLength = std::function<qsizetype(const QString& displayText)>;

// The field proposes `proposed` in place of `before`. When the result would exceed the
// limit, the inserted stretch is shortened at a character boundary (never inside a
// surrogate pair or an emoji sequence; mentions are never part of it) until it holds; an
// edit that inserts nothing is taken as it is.
LimitedEdit limitEdit(const QString& before, const QString& proposed, int proposedCaret, const WireLength& wireLength);

// `inserted` whole in place of the selection [start, end) of `before` (a bound out of the
// text counts as its end; one inside a surrogate pair moves to the pair's start), the caret
// after it; none when the result would exceed the limit: an emoji is never cut.
std::optional<LimitedEdit> insertWhole(const QString& before, int start, int end, const QString& inserted,
                                       const WireLength& wireLength);

// Whether a text of this wire length may be sent as it is.
inline bool fitsSending(qsizetype wireUnits) { return wireUnits <= kMaxWireUnits; }

}  // namespace composer_text_limit
}  // namespace velm::app
