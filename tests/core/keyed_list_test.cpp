#include "core/keyed_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace velm;

namespace {

qsizetype placeIn(const std::vector<QString>& rows, const QString& key) {
    const auto it = std::find(rows.begin(), rows.end(), key);
    return it == rows.end() ? -1 : it - rows.begin();
}

// Steps of rows coming, going and moving, made on a plain vector and told as a change: each
// row's place after them, worked out from the change, is where the vector has it.
TEST(ListChange, PlacesFollowTheMovesAsTheListMakesThem) {
    std::mt19937 random(84);
    for (int round = 0; round < 200; ++round) {
        std::vector<QString> rows;
        for (int i = 0; i < 1 + int(random() % 12); ++i) rows.push_back(QStringLiteral("r%1").arg(i));
        const std::vector<QString> before = rows;
        core::ListChange change;
        change.whole = false;
        const int steps = 1 + int(random() % 4);
        for (int step = 0; step < steps; ++step) {
            const int kind = int(random() % 3);
            core::ListMove move;
            QString key;
            if (kind == 0 || rows.empty()) {
                key = QStringLiteral("n%1-%2").arg(round).arg(step);
            } else {
                move.from = qsizetype(random() % rows.size());
                key = rows[size_t(move.from)];
                rows.erase(rows.begin() + move.from);
            }
            if (kind != 1 || move.from < 0) {
                move.to = qsizetype(random() % (rows.size() + 1));
                rows.insert(rows.begin() + move.to, key);
            }
            change.keys.append(key);
            change.moves.append(move);
        }
        ASSERT_TRUE(change.movesTold());
        SCOPED_TRACE(round);
        for (qsizetype i = 0; i < change.keys.size(); ++i) {
            // A key changed twice stands where its last step put it.
            if (change.keys.lastIndexOf(change.keys[i]) != i) continue;
            EXPECT_EQ(change.placeOfKey(i), placeIn(rows, change.keys[i])) << change.keys[i].toStdString();
        }
        for (size_t at = 0; at < before.size(); ++at) {
            if (change.keys.contains(before[at])) continue;
            EXPECT_EQ(change.placeAfter(qsizetype(at)), placeIn(rows, before[at])) << before[at].toStdString();
        }
    }
    EXPECT_FALSE(core::ListChange{}.movesTold()) << "a whole read tells no moves";
}

}  // namespace
