#pragma once

#include "core/chunked_list.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace velm::core {

// A list whose rows are shared between its copies: each row is held by a pointer to an
// immutable row, and the pointers stand in immutable chunks (core::ChunkedList): copying the
// list copies one pointer, a change copies only the chunks it touches, and every other list
// that holds the old rows keeps them. Read like a vector of rows.
template <typename T>
class SharedRows {
public:
    using Row = std::shared_ptr<const T>;
    using Chunks = ChunkedList<Row>;
    using value_type = T;
    using size_type = std::size_t;

    // A row read through its pointer.
    struct Pointee {
        using value_type = T;
        static const T& of(const Row& row) { return *row; }
    };
    using const_iterator = typename Chunks::template BasicIterator<Pointee>;
    using iterator = const_iterator;

    SharedRows() = default;
    explicit SharedRows(std::vector<Row> rows) : rows_(std::move(rows)) {}
    explicit SharedRows(std::vector<T> rows) {
        std::vector<Row> shared;
        shared.reserve(rows.size());
        for (T& row : rows) shared.push_back(std::make_shared<const T>(std::move(row)));
        rows_ = Chunks(std::move(shared));
    }

    size_type size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    const T& operator[](size_type i) const { return *rows_[i]; }
    const T& front() const { return *rows_.front(); }
    const T& back() const { return *rows_.back(); }
    const_iterator begin() const { return rows_.template beginAs<Pointee>(); }
    const_iterator end() const { return rows_.template endAs<Pointee>(); }

    // The row at `i` as the pointer every list holding it shares.
    const Row& row(size_type i) const { return rows_[i]; }
    // Every row so, in order.
    const Chunks& pointers() const { return rows_; }
    // Which row stands where changes through these; a row itself is never changed in place,
    // and a copy of the list made before keeps the rows it had.
    void insert(size_type at, Row row) { rows_.insert(at, std::move(row)); }
    void erase(size_type at) { rows_.erase(at); }
    void set(size_type at, Row row) { rows_.set(at, std::move(row)); }
    void move(size_type from, size_type to) { rows_.move(from, to); }

    // Rows read alike: the same pointers need no comparison of their fields.
    bool operator==(const SharedRows& o) const {
        if (rows_.size() != o.rows_.size()) return false;
        if (rows_.sharesAllWith(o.rows_)) return true;
        auto b = o.rows_.begin();
        for (auto a = rows_.begin(); a != rows_.end(); ++a, ++b) {
            if (*a != *b && !(**a == **b)) return false;
        }
        return true;
    }

    std::vector<T> toVector() const {
        std::vector<T> rows;
        rows.reserve(rows_.size());
        for (const Row& row : rows_) rows.push_back(*row);
        return rows;
    }

private:
    Chunks rows_;
};

// Shared rows as readers share a list: pointer equality means nothing changed.
template <typename T>
using SharedRowList = std::shared_ptr<const SharedRows<T>>;

template <typename T>
const SharedRowList<T>& emptySharedRows() {
    static const SharedRowList<T> empty = std::make_shared<const SharedRows<T>>();
    return empty;
}

}  // namespace velm::core
