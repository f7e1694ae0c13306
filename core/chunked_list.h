#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <compare>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace velm::core {

// A sequence kept as a tree of immutable chunks (the leaves hold up to kMaxFill values, the
// nodes above them up to kMaxFill children with the count under each). Copying it copies
// one pointer; a change copies only the chunks on the way to the place it touches, so a
// copy held elsewhere never changes and shares every other chunk. Reaching, inserting or
// erasing one value costs the tree's height (a few levels for millions), not its length.
template <typename E>
class ChunkedList {
    struct Node;
    using NodePtr = std::shared_ptr<const Node>;

public:
    static constexpr std::size_t kMaxFill = 64;
    static constexpr std::size_t kMinFill = kMaxFill / 4;

    using value_type = E;
    using size_type = std::size_t;

    // The value itself, as the list's own iterator reads it.
    struct Itself {
        using value_type = E;
        static const E& of(const E& value) { return value; }
    };

    // Reads the values in order, each as `View::of` shows it.
    template <typename View>
    class BasicIterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = typename View::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        BasicIterator() = default;
        BasicIterator(const ChunkedList* list, size_type at) : list_(list), at_(at) {}

        reference operator*() const {
            // The chunk found last serves the values next to it.
            if (!chunk_ || at_ < chunkStart_ || at_ >= chunkStart_ + chunk_->values.size()) {
                chunk_ = list_->chunkOf(at_, chunkStart_);
            }
            return View::of(chunk_->values[at_ - chunkStart_]);
        }
        pointer operator->() const { return &**this; }
        reference operator[](difference_type n) const { return *(*this + n); }
        BasicIterator& operator++() { ++at_; return *this; }
        BasicIterator operator++(int) { auto was = *this; ++at_; return was; }
        BasicIterator& operator--() { --at_; return *this; }
        BasicIterator operator--(int) { auto was = *this; --at_; return was; }
        BasicIterator& operator+=(difference_type n) { at_ = size_type(difference_type(at_) + n); return *this; }
        BasicIterator& operator-=(difference_type n) { at_ = size_type(difference_type(at_) - n); return *this; }
        friend BasicIterator operator+(BasicIterator i, difference_type n) { return i += n; }
        friend BasicIterator operator+(difference_type n, BasicIterator i) { return i += n; }
        friend BasicIterator operator-(BasicIterator i, difference_type n) { return i -= n; }
        friend difference_type operator-(const BasicIterator& a, const BasicIterator& b) {
            return difference_type(a.at_) - difference_type(b.at_);
        }
        bool operator==(const BasicIterator& o) const { return at_ == o.at_; }
        auto operator<=>(const BasicIterator& o) const { return at_ <=> o.at_; }

    private:
        const ChunkedList* list_ = nullptr;
        size_type at_ = 0;
        mutable const Node* chunk_ = nullptr;
        mutable size_type chunkStart_ = 0;
    };
    using const_iterator = BasicIterator<Itself>;
    using iterator = const_iterator;

    ChunkedList() = default;
    explicit ChunkedList(std::vector<E> values) {
        // Filled to three quarters, so the first inserts split no chunk.
        constexpr size_type fill = kMaxFill * 3 / 4;
        std::vector<NodePtr> level;
        for (size_type i = 0; i < values.size(); i += fill) {
            auto leaf = std::make_shared<Node>();
            const size_type end = std::min(values.size(), i + fill);
            leaf->values.assign(std::make_move_iterator(values.begin() + std::ptrdiff_t(i)),
                                std::make_move_iterator(values.begin() + std::ptrdiff_t(end)));
            leaf->total = end - i;
            level.push_back(std::move(leaf));
        }
        joinSmallLast(level);
        while (level.size() > 1) {
            std::vector<NodePtr> above;
            for (size_type i = 0; i < level.size(); i += fill) {
                auto node = std::make_shared<Node>();
                const size_type end = std::min(level.size(), i + fill);
                for (size_type j = i; j < end; ++j) node->push(level[j]);
                above.push_back(std::move(node));
            }
            joinSmallLast(above);
            level = std::move(above);
        }
        if (!level.empty()) root_ = std::move(level.front());
    }

    size_type size() const { return root_ ? root_->total : 0; }
    bool empty() const { return size() == 0; }
    const E& operator[](size_type i) const {
        size_type start = 0;
        return chunkOf(i, start)->values[i - start];
    }
    const E& front() const { return (*this)[0]; }
    const E& back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }
    template <typename View>
    BasicIterator<View> beginAs() const { return BasicIterator<View>(this, 0); }
    template <typename View>
    BasicIterator<View> endAs() const { return BasicIterator<View>(this, size()); }

    // Whether both hold the very same chunks: then they read alike without a comparison.
    bool sharesAllWith(const ChunkedList& o) const { return root_ == o.root_; }

    void insert(size_type at, E value) {
        assert(at <= size());
        if (!root_) {
            auto leaf = std::make_shared<Node>();
            leaf->values.push_back(std::move(value));
            leaf->total = 1;
            root_ = std::move(leaf);
            return;
        }
        NodePtr right = insertInto(root_, at, std::move(value));
        if (!right) return;
        auto top = std::make_shared<Node>();
        top->push(std::move(root_));
        top->push(std::move(right));
        root_ = std::move(top);
    }

    void erase(size_type at) {
        assert(at < size());
        eraseFrom(root_, at);
        // A node left with one child gives way to it; an empty list holds no chunk.
        while (!root_->isLeaf() && root_->children.size() == 1) root_ = NodePtr(root_->children.front());
        if (root_->total == 0) root_.reset();
    }

    // The value at `at`, to change in place: the chunks on its way are made this list's own
    // first, so a copy held elsewhere keeps the value it had.
    E& edit(size_type at) {
        assert(at < size());
        NodePtr* slot = &root_;
        while (true) {
            Node& node = own(*slot);
            if (node.isLeaf()) return node.values[at];
            slot = &node.children[node.childAt(at)];
        }
    }
    void set(size_type at, E value) { edit(at) = std::move(value); }

    // The value at `from` taken out and put in again so that it stands at `to` after.
    void move(size_type from, size_type to) {
        if (from == to) return;
        E value = std::move(edit(from));
        erase(from);
        insert(to, std::move(value));
    }

    void push_back(E value) { insert(size(), std::move(value)); }

    std::vector<E> toVector() const {
        std::vector<E> values;
        values.reserve(size());
        if (root_) appendTo(*root_, values);
        return values;
    }

    // The chunks' fill, from the first (what the tests check a tree against).
    std::vector<size_type> chunkSizes() const {
        std::vector<size_type> sizes;
        if (root_) chunkSizesOf(*root_, sizes);
        return sizes;
    }
    // Whether every node holds its counts right and, but for the root, enough entries.
    bool wellFormed() const { return !root_ || (root_->total > 0 && formed(*root_, true, height(*root_))); }

private:
    struct Node {
        std::vector<E> values;  // a leaf's
        std::vector<NodePtr> children;  // a node's above the leaves
        std::vector<size_type> counts;  // the values under each child
        size_type total = 0;

        bool isLeaf() const { return children.empty(); }
        size_type fill() const { return isLeaf() ? values.size() : children.size(); }
        void push(NodePtr child) {
            counts.push_back(child->total);
            total += child->total;
            children.push_back(std::move(child));
        }
        // The child that holds place `at`, and `at` made relative to it.
        size_type childAt(size_type& at) const {
            size_type c = 0;
            while (c + 1 < counts.size() && at >= counts[c]) at -= counts[c++];
            return c;
        }
        // The child before a place past the end of the node inserts into its last child.
        size_type childForInsert(size_type& at) const {
            size_type c = 0;
            while (c + 1 < counts.size() && at > counts[c]) at -= counts[c++];
            return c;
        }
    };

    const Node* chunkOf(size_type at, size_type& start) const {
        assert(at < size());
        const Node* node = root_.get();
        start = 0;
        while (!node->isLeaf()) {
            size_type rest = at - start;
            const size_type c = node->childAt(rest);
            start = at - rest;
            node = node->children[c].get();
        }
        return node;
    }

    // A last node too small to stand alone joins the one before it (the two fit in one).
    static void joinSmallLast(std::vector<NodePtr>& level) {
        if (level.size() < 2 || level.back()->fill() >= kMinFill) return;
        append(own(level[level.size() - 2]), *level.back());
        level.pop_back();
    }

    // The entries of `from` put after those of `into`, a node of the same level.
    static void append(Node& into, const Node& from) {
        if (into.isLeaf()) {
            into.values.insert(into.values.end(), from.values.begin(), from.values.end());
            into.total += from.total;
        } else {
            for (const NodePtr& child : from.children) into.push(child);
        }
    }

    // The node behind `slot`, to change: itself while no other list holds it (every node is
    // made as a mutable one), else a copy put in its place.
    static Node& own(NodePtr& slot) {
        if (slot.use_count() != 1) {
            slot = std::make_shared<Node>(*slot);
        } else {
            // Another thread's last reads of the node, before it let the node go, come first.
            std::atomic_thread_fence(std::memory_order_acquire);
        }
        return const_cast<Node&>(*slot);
    }

    // The upper half of an overfull node, taken out of it into a node of its own.
    static NodePtr splitOff(Node& node) {
        auto right = std::make_shared<Node>();
        const size_type half = node.fill() / 2;
        if (node.isLeaf()) {
            right->values.assign(std::make_move_iterator(node.values.begin() + std::ptrdiff_t(half)),
                                 std::make_move_iterator(node.values.end()));
            node.values.resize(half);
            right->total = right->values.size();
            node.total = half;
        } else {
            for (size_type c = half; c < node.children.size(); ++c) right->push(std::move(node.children[c]));
            node.children.resize(half);
            node.counts.resize(half);
            node.total -= right->total;
        }
        return right;
    }

    // Inserts under `slot`; a node it overfills splits, and the new right half comes back.
    static NodePtr insertInto(NodePtr& slot, size_type at, E value) {
        Node& node = own(slot);
        ++node.total;
        if (node.isLeaf()) {
            node.values.insert(node.values.begin() + std::ptrdiff_t(at), std::move(value));
        } else {
            const size_type c = node.childForInsert(at);
            NodePtr right = insertInto(node.children[c], at, std::move(value));
            node.counts[c] = node.children[c]->total;
            if (right) {
                node.counts.insert(node.counts.begin() + std::ptrdiff_t(c + 1), right->total);
                node.children.insert(node.children.begin() + std::ptrdiff_t(c + 1), std::move(right));
            }
        }
        return node.fill() <= kMaxFill ? nullptr : splitOff(node);
    }

    static void eraseFrom(NodePtr& slot, size_type at) {
        Node& node = own(slot);
        --node.total;
        if (node.isLeaf()) {
            node.values.erase(node.values.begin() + std::ptrdiff_t(at));
            return;
        }
        const size_type c = node.childAt(at);
        eraseFrom(node.children[c], at);
        node.counts[c] = node.children[c]->total;
        if (node.children[c]->fill() < kMinFill && node.children.size() > 1) rebalance(node, c);
    }

    // A child fallen under the least fill joins its neighbour, or the two share their entries
    // evenly when together they would overfill one.
    static void rebalance(Node& parent, size_type c) {
        const size_type left = c > 0 ? c - 1 : c;
        Node& joined = own(parent.children[left]);
        append(joined, *parent.children[left + 1]);
        parent.children.erase(parent.children.begin() + std::ptrdiff_t(left + 1));
        parent.counts.erase(parent.counts.begin() + std::ptrdiff_t(left + 1));
        NodePtr second = joined.fill() <= kMaxFill ? nullptr : splitOff(joined);
        parent.counts[left] = joined.total;
        if (!second) return;
        parent.counts.insert(parent.counts.begin() + std::ptrdiff_t(left + 1), second->total);
        parent.children.insert(parent.children.begin() + std::ptrdiff_t(left + 1), std::move(second));
    }

    static void appendTo(const Node& node, std::vector<E>& out) {
        if (node.isLeaf()) {
            out.insert(out.end(), node.values.begin(), node.values.end());
            return;
        }
        for (const NodePtr& c : node.children) appendTo(*c, out);
    }

    static void chunkSizesOf(const Node& node, std::vector<size_type>& out) {
        if (node.isLeaf()) {
            out.push_back(node.values.size());
            return;
        }
        for (const NodePtr& c : node.children) chunkSizesOf(*c, out);
    }

    static size_type height(const Node& node) { return node.isLeaf() ? 0 : 1 + height(*node.children.front()); }

    static bool formed(const Node& node, bool root, size_type levels) {
        if (node.fill() > kMaxFill || (!root && node.fill() < kMinFill)) return false;
        if (node.isLeaf()) return levels == 0 && node.total == node.values.size();
        if (levels == 0 || node.counts.size() != node.children.size() || (root && node.children.size() < 2)) return false;
        size_type sum = 0;
        for (size_type c = 0; c < node.children.size(); ++c) {
            if (node.counts[c] != node.children[c]->total || !formed(*node.children[c], false, levels - 1)) return false;
            sum += node.counts[c];
        }
        return sum == node.total;
    }

    NodePtr root_;
};

}  // namespace velm::core
