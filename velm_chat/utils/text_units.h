#pragma once

#include <QList>
#include <QStringView>

namespace velm::chat {
namespace text_units {

// Extended grapheme cluster boundaries of the text, 0 and its length included.
QList<qsizetype> graphemeBoundaries(QStringView text);
// The number of user-perceived characters (extended grapheme clusters).
qsizetype graphemeCount(QStringView text);
// The largest cluster boundary at or before `limit` UTF-16 units: a cut there never splits
// a surrogate pair, an emoji sequence or a letter from its marks.
qsizetype clusterBoundaryAtOrBefore(QStringView text, qsizetype limit);
// The prefix of at most `clusters` user-perceived characters, in UTF-16 units.
qsizetype lengthOfFirstClusters(QStringView text, qsizetype clusters);

}  // namespace text_units
}  // namespace velm::chat
