#pragma once

#include <compare>
#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

namespace velm::core {

// A list whose rows are shared between its copies: each row is held by a pointer to an
// immutable row, so copying the list copies pointers, and a changed row is replaced alone
// while every other list that holds the old one keeps it. Read like a vector of rows.
template <typename T>
class SharedRows {
public:
    using Row = std::shared_ptr<const T>;
    using value_type = T;
    using size_type = std::size_t;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        const_iterator() = default;
        explicit const_iterator(typename std::vector<Row>::const_iterator at) : at_(at) {}

        reference operator*() const { return **at_; }
        pointer operator->() const { return at_->get(); }
        reference operator[](difference_type n) const { return *at_[n]; }
        const_iterator& operator++() { ++at_; return *this; }
        const_iterator operator++(int) { auto was = *this; ++at_; return was; }
        const_iterator& operator--() { --at_; return *this; }
        const_iterator operator--(int) { auto was = *this; --at_; return was; }
        const_iterator& operator+=(difference_type n) { at_ += n; return *this; }
        const_iterator& operator-=(difference_type n) { at_ -= n; return *this; }
        friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
        friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
        friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
        bool operator==(const const_iterator& o) const { return at_ == o.at_; }
        auto operator<=>(const const_iterator& o) const { return at_ <=> o.at_; }

    private:
        typename std::vector<Row>::const_iterator at_;
    };
    using iterator = const_iterator;

    SharedRows() = default;
    explicit SharedRows(std::vector<Row> rows) : rows_(std::move(rows)) {}
    explicit SharedRows(std::vector<T> rows) {
        rows_.reserve(rows.size());
        for (T& row : rows) rows_.push_back(std::make_shared<const T>(std::move(row)));
    }

    size_type size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    const T& operator[](size_type i) const { return *rows_[i]; }
    const T& front() const { return *rows_.front(); }
    const T& back() const { return *rows_.back(); }
    const_iterator begin() const { return const_iterator(rows_.cbegin()); }
    const_iterator end() const { return const_iterator(rows_.cend()); }

    // The rows as pointers, to share them with another list or to change which row stands
    // where; a row itself is never changed in place.
    const std::vector<Row>& shared() const { return rows_; }
    std::vector<Row>& shared() { return rows_; }

    // Rows read alike: the same pointers need no comparison of their fields.
    bool operator==(const SharedRows& o) const {
        if (rows_.size() != o.rows_.size()) return false;
        for (size_type i = 0; i < rows_.size(); ++i) {
            if (rows_[i] != o.rows_[i] && !(*rows_[i] == *o.rows_[i])) return false;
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
    std::vector<Row> rows_;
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
