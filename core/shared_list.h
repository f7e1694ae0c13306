#pragma once

#include <memory>
#include <vector>

namespace velm::core {

// An immutable list shared by its readers. Consumers cache on "the same list": an instance
// is replaced only when the content changes, so pointer equality means nothing changed.
template <typename T>
using SharedList = std::shared_ptr<const std::vector<T>>;

template <typename T>
SharedList<T> makeSharedList(std::vector<T> items) {
    return std::make_shared<const std::vector<T>>(std::move(items));
}

// The one empty list of a type, so that empty states compare as the same list.
template <typename T>
const SharedList<T>& emptySharedList() {
    static const SharedList<T> empty = std::make_shared<const std::vector<T>>();
    return empty;
}

// previous when it already holds exactly these items, else a new list of them.
template <typename T>
SharedList<T> keepIfSame(const SharedList<T>& previous, std::vector<T> items) {
    if (previous && *previous == items) return previous;
    return makeSharedList(std::move(items));
}

}  // namespace velm::core
