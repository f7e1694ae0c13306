/*
 * Checks a chunked list and the shared rows against a plain std::vector that models them.
 * expectReads compares list and model by index, iterator and copy, and asks the list whether its
 * structure is well formed. The tests also hold copies taken before or between edits, since a copy
 * must keep its values while the list it came from goes on changing.
 */
#include "core/chunked_list.h"
#include "core/shared_rows.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <random>
#include <vector>

using namespace velm;

namespace {

using List = core::ChunkedList<int>;
constexpr size_t kFill = List::kMaxFill;

// By default value i is i, so a misplaced value in a failure shows where it came from.
std::vector<int> counting(size_t n, int from = 0) {
    std::vector<int> values(n);
    std::iota(values.begin(), values.end(), from);
    return values;
}

// The list read three ways (index, iteration, copy out) against the plain vector it models.
void expectReads(const List& list, const std::vector<int>& model) {
    // Stops here when the sizes differ, since the indexing below could run past the end of a
    // shorter list.
    ASSERT_EQ(list.size(), model.size());
    EXPECT_EQ(list.empty(), model.empty());
    EXPECT_EQ(list.toVector(), model);
    EXPECT_EQ(std::vector<int>(list.begin(), list.end()), model);
    for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(list[i], model[i]) << "at " << i;
    // Backwards and by jumps: the iterator's remembered chunk must follow.
    std::vector<int> backwards;
    for (auto it = list.end(); it != list.begin();) backwards.push_back(*--it);
    EXPECT_TRUE(std::equal(backwards.rbegin(), backwards.rend(), model.begin(), model.end()));
    // Starts from a fresh begin() each time, so the jumps grow from 0 to nearly the whole list.
    for (size_t i = 0; i < model.size(); i += 37) EXPECT_EQ(list.begin()[std::ptrdiff_t(i)], model[i]);
    // Reads can come out right while the chunk structure is off, so that is checked too.
    EXPECT_TRUE(list.wellFormed());
}

TEST(ChunkedList, EachEditReadsAsTheSameEditOfAVector) {
    struct Edit {
        const char* what;
        size_t start;  // values before the edit
        std::function<void(List&, std::vector<int>&)> apply;
    };
    auto insertAt = [](size_t at) {
        return [at](List& l, std::vector<int>& v) {
            l.insert(at, -1);
            v.insert(v.begin() + std::ptrdiff_t(at), -1);
        };
    };
    auto eraseAt = [](size_t at) {
        return [at](List& l, std::vector<int>& v) {
            l.erase(at);
            v.erase(v.begin() + std::ptrdiff_t(at));
        };
    };
    // The target is the index after the removal: moving 3 to 900 takes the value out, then inserts
    // it at 900 of the 999 left, so it ends at 900.
    auto moveRow = [](size_t from, size_t to) {
        return [from, to](List& l, std::vector<int>& v) {
            l.move(from, to);
            const int value = v[from];
            v.erase(v.begin() + std::ptrdiff_t(from));
            v.insert(v.begin() + std::ptrdiff_t(to), value);
        };
    };
    // Lists are built from chunks three quarters full, so kFill * 3 / 4 is the index where the
    // second chunk starts.
    const Edit edits[] = {
        {"insert into an empty list", 0, insertAt(0)},
        {"insert at the front", 1000, insertAt(0)},
        {"insert in the middle", 1000, insertAt(500)},
        {"insert at the end", 1000, insertAt(1000)},
        {"insert at a chunk's end", 1000, insertAt(kFill * 3 / 4)},
        {"erase the only value", 1, eraseAt(0)},
        {"erase the first", 1000, eraseAt(0)},
        {"erase the last", 1000, eraseAt(999)},
        {"erase in a small list", 10, eraseAt(4)},
        {"move to the top from a later chunk", 1000, moveRow(700, 0)},
        {"move to the top from the first chunk", 1000, moveRow(5, 0)},
        {"move down across chunks", 1000, moveRow(3, 900)},
        {"move to the end", 1000, moveRow(10, 999)},
        {"move in place", 1000, moveRow(400, 400)},
        {"move up by one across a chunk boundary", 1000, moveRow(kFill * 3 / 4, kFill * 3 / 4 - 1)},
        {"set one value", 1000, [](List& l, std::vector<int>& v) { l.set(600, -7); v[600] = -7; }},
        {"fill a chunk until it splits, at one place",
         100,
         [](List& l, std::vector<int>& v) {
             // Three times a chunk's fill at one index cannot fit in one chunk, so splits must
             // happen.
             for (int n = 0; n < int(kFill) * 3; ++n) {
                 l.insert(20, -n);
                 v.insert(v.begin() + 20, -n);
             }
         }},
        {"empty a chunk until it merges, at one place",
         1000,
         [](List& l, std::vector<int>& v) {
             // Index 300 must stay inside the list to the last round: 1000 values less the 2 *
             // kFill - 1 earlier erasures must leave at least 301, so this case holds for a kFill
             // of up to 350.
             for (size_t n = 0; n < kFill * 2; ++n) {
                 l.erase(300);
                 v.erase(v.begin() + 300);
             }
         }},
        {"erase everything from the front", 5000,
         [](List& l, std::vector<int>& v) {
             while (!v.empty()) {
                 l.erase(0);
                 v.erase(v.begin());
             }
         }},
        {"erase everything from the back", 5000,
         [](List& l, std::vector<int>& v) {
             while (!v.empty()) {
                 // The index comes from the model's size, so it must be used before pop_back
                 // shrinks it.
                 l.erase(v.size() - 1);
                 v.pop_back();
             }
         }},
        {"grow from empty to three levels by appending", 0,
         [](List& l, std::vector<int>& v) {
             // kFill chunks of kFill values are five short of this count, so at least kFill + 1
             // chunks are needed.
             for (int n = 0; n < int(kFill * kFill) + 5; ++n) {
                 l.push_back(n);
                 v.push_back(n);
             }
         }},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        std::vector<int> model = counting(e.start);
        List list(model);
        expectReads(list, model);
        const List held = list;
        e.apply(list, model);
        expectReads(list, model);
        // A copy taken before the edit reads as it did.
        expectReads(held, counting(e.start));
    }
}

TEST(ChunkedList, ChunksSplitWhenFullAndJoinWhenNearlyEmpty) {
    List list(counting(kFill));  // two chunks, built three quarters full
    ASSERT_EQ(list.chunkSizes(), (std::vector<size_t>{kFill - kFill / 4, kFill / 4}));
    // The first chunk takes inserts up to its fill, then splits in halves.
    while (list.chunkSizes().front() < kFill) list.insert(0, -1);
    EXPECT_EQ(list.chunkSizes().size(), 2u);
    // With a kFill of 64, for example, the sizes go from 64, 16 to 32, 33, 16: the full chunk
    // splits and the new value makes one half larger.
    list.insert(0, -1);
    EXPECT_EQ(list.chunkSizes(), (std::vector<size_t>{kFill / 2, kFill / 2 + 1, kFill / 4}));
    // The last chunk, under its least fill, joins the one before it.
    list.erase(list.size() - 1);
    // Again with 64: the last chunk drops from 16 to 15 and joins the 33 before it to make 48.
    EXPECT_EQ(list.chunkSizes(), (std::vector<size_t>{kFill / 2, kFill / 2 + 1 + kFill / 4 - 1}));
    EXPECT_TRUE(list.wellFormed());
    // A list built of few values is one chunk; of a chunk and a little, one chunk too.
    EXPECT_EQ(List(counting(3)).chunkSizes(), (std::vector<size_t>{3}));
    EXPECT_EQ(List(counting(kFill * 3 / 4 + 2)).chunkSizes(), (std::vector<size_t>{kFill * 3 / 4 + 2}));
    EXPECT_TRUE(List().chunkSizes().empty());
}

// Many edits at random places, each copy kept: every copy still reads as its own model.
TEST(ChunkedList, RandomEditsKeepEveryHeldCopy) {
    std::mt19937 random(84);
    std::vector<int> model = counting(3000);
    List list(model);
    std::vector<std::pair<List, std::vector<int>>> held;
    for (int step = 0; step < 3000; ++step) {
        const size_t n = model.size();
        switch (random() % 4) {
        case 0: {
            const size_t at = random() % (n + 1);
            list.insert(at, step);
            model.insert(model.begin() + std::ptrdiff_t(at), step);
            break;
        }
        case 1:
            if (n > 0) {
                const size_t at = random() % n;
                list.erase(at);
                model.erase(model.begin() + std::ptrdiff_t(at));
            }
            break;
        // Two of the four draws land here, so about half of the steps are moves.
        default:
            if (n > 0) {
                // A row rising to the top, as a new message does.
                const size_t from = random() % n;
                list.move(from, 0);
                const int value = model[from];
                model.erase(model.begin() + std::ptrdiff_t(from));
                model.insert(model.begin(), value);
            }
        }
        // Copies are held after steps 0, 300 and so on to 2700, ten in all, and are read only once
        // the edits are done.
        if (step % 300 == 0) held.emplace_back(list, model);
    }
    expectReads(list, model);
    for (const auto& [copy, itsModel] : held) expectReads(copy, itsModel);
}

TEST(SharedRows, ACopyKeepsItsRowsAndSharesThoseNotChanged) {
    std::vector<int> values = counting(500);
    core::SharedRows<int> rows(values);
    const core::SharedRows<int> held = rows;
    EXPECT_TRUE(rows == held);
    // After the move, row 0 is the old 400 and the old rows 0 to 399 sit one index higher, so the
    // set at 10 replaces old row 9.
    rows.move(400, 0);
    rows.set(10, std::make_shared<const int>(-1));
    rows.erase(499);
    rows.insert(250, std::make_shared<const int>(-2));
    EXPECT_EQ(held.toVector(), values);
    // One erase and one insert leave 500 rows on both sides, so the difference comes from the rows
    // and not from the count.
    EXPECT_FALSE(rows == held);
    // The moved row is the very row the copy holds; the set one is new.
    EXPECT_EQ(rows.row(0), held.row(400));
    EXPECT_NE(rows.row(10), held.row(9));
    EXPECT_EQ(rows.row(11), held.row(10));
    EXPECT_EQ(rows[250], -2);
    // Equal rows read alike, shared or not.
    EXPECT_TRUE(core::SharedRows<int>(values) == held);
}

}  // namespace
