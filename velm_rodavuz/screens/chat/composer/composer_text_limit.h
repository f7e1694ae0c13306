#pragma once

#include <QString>

#include <functional>

namespace velm::app {
namespace composer_text_limit {

// What sending keeps of a text: at most this many UTF-16 units of wire text. The composer
// never hands over more, so nothing is cut on the way.
inline constexpr int kMaxWireUnits = 8192;
// The field holds at most this many user-perceived characters of display text.
inline constexpr int kMaxCharacters = 8192;

// The display text a field edit leaves, cut to the limits.
struct LimitedEdit {
    QString text;
    int caret = 0;
    bool cut = false;  // the inserted text was shortened
};

// The wire length that a display text would have (its mentions written as markup).
using WireLength = std::function<qsizetype(const QString& displayText)>;

// The field proposes `proposed` in place of `before`. When the result would exceed a limit,
// the inserted stretch is shortened at a character boundary (never inside a surrogate pair
// or an emoji sequence; mentions are never part of it) until both limits hold; an edit that
// inserts nothing is taken as it is.
LimitedEdit limitEdit(const QString& before, const QString& proposed, int proposedCaret, const WireLength& wireLength);

// Whether a text of this wire length may be sent as it is.
inline bool fitsSending(qsizetype wireUnits) { return wireUnits <= kMaxWireUnits; }

}  // namespace composer_text_limit
}  // namespace velm::app
