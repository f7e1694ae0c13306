#pragma once

#include <QString>

namespace velm::chat {

// Typed usernames made safe for the case-insensitive whole-username searches on profiles.
namespace username_search {

// Backslashes doubled first, then "%" and "_" escaped with a backslash, so a LIKE pattern
// matches the text literally. Nothing else changes (no trimming, no case folding).
QString escapeLikePattern(const QString& text);

}  // namespace username_search
}  // namespace velm::chat
