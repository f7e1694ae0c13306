#pragma once

#include <QString>

namespace velm::app::note_counter {

// User-perceived characters (an emoji counts as one).
int graphemeCount(const QString& text);
// The text cut to at most max user-perceived characters.
QString clamp(const QString& text, int max);
// "" below 80 characters, else "<count> / <max>".
QString counterText(int count, int max);
// The counter turns to the error colour at the maximum.
inline bool counterIsError(int count, int max) { return count >= max; }

}  // namespace velm::app::note_counter
