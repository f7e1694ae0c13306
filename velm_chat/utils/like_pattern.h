#pragma once

#include <QString>

namespace velm::chat {

// Typed text made safe for a LIKE pattern (SQLite's with ESCAPE '\', the backend's ilike):
// backslashes doubled first, then "%" and "_" escaped with a backslash, so the pattern
// matches the text literally. Nothing else changes (no trimming, no case folding).
QString escapeLikePattern(const QString& text);

// The pattern of a LIKE that finds the text anywhere: escaped, between "%" wildcards.
QString likePatternContaining(const QString& text);

}  // namespace velm::chat
