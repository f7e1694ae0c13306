#pragma once

#include "core/shared_rows.h"

#include <QStringList>

#include <memory>

namespace velm::core {

// What made a list out of the one before it: the keys of the rows that came, went, moved or
// read otherwise. Whole: the list was read anew, and a reader compares it row by row.
struct ListChange {
    bool whole = true;
    QStringList keys;
    bool operator==(const ListChange&) const = default;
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
