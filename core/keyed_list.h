#pragma once

#include "core/shared_rows.h"

#include <QList>
#include <QStringList>

#include <memory>

namespace velm::core {

// One row's change of place: from where it stood (-1: it came) to where it stands after
// (-1: it went), each counted in the list as it stood at that step.
struct ListMove {
    qsizetype from = -1;
    qsizetype to = -1;
    bool operator==(const ListMove&) const = default;
};

// What made a list out of the one before it: the keys of the rows that came, went, moved or
// read otherwise, and each one's move, step by step (none told when `moves` is empty).
// Whole: the list was read anew, and a reader compares it row by row.
struct ListChange {
    bool whole = true;
    QStringList keys;
    QList<ListMove> moves;
    bool operator==(const ListChange&) const = default;

    bool movesTold() const { return !whole && moves.size() == keys.size(); }
    // Where a row that stood at `at` before the steps from `first` on stands after them (-1:
    // it went); with moves told.
    qsizetype placeAfter(qsizetype at, qsizetype first = 0) const {
        for (qsizetype i = first; i < moves.size() && at >= 0; ++i) {
            const ListMove& m = moves[i];
            if (m.from == at) {
                at = m.to;
                continue;
            }
            if (m.from >= 0 && m.from < at) --at;
            if (m.to >= 0 && m.to <= at) ++at;
        }
        return at;
    }
    // Where the row of `keys[i]` stands in the new list (-1: gone); with moves told.
    qsizetype placeOfKey(qsizetype i) const { return placeAfter(moves[i].to, i + 1); }
};

// A list as a live stream hands it on, with what made it out of `from`, the list handed on
// before it (not kept alive here: a reader that still holds that one can apply the change).
template <typename T>
struct KeyedList {
    SharedRowList<T> rows;
    std::weak_ptr<const SharedRows<T>> from;
    ListChange change;

    // Whether the change leads from `held` to these rows.
    bool changesFrom(const SharedRowList<T>& held) const {
        return !change.whole && held && !from.expired() && !from.owner_before(held) && !held.owner_before(from);
    }
};

}  // namespace velm::core
