#pragma once

#include <QString>

namespace velm::chat {

// A text in the form searches compare: case-folded over Unicode (QString::toCaseFolded,
// simple folding: "ẞ" gives "ß", never "ss"), and the dotted capital "İ" as "i", so that
// "ibrahim" finds "İbrahim".
QString foldCaseForSearch(const QString& text);
// The same for one code point.
char32_t foldCaseForSearch(char32_t c);

}  // namespace velm::chat
