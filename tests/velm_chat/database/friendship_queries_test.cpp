/*
 * Checks that replacing the friendship rows is all or nothing: a failing call leaves the earlier
 * rows, a good one leaves just its own. The rows share one first user, so friends() tells them
 * apart by userB, sorted so that the query's row order does not matter. The steps run on one
 * database, each starting from the rows the last one left.
 */
#include "velm_chat/database/friendship_queries.h"

#include "velm_chat/database/chat_database.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <gtest/gtest.h>

using namespace velm;
using chat::FriendshipsCompanion;

namespace {

class FriendshipQueriesTest : public ::testing::Test, public test::ChatDbFixture {
protected:
    FriendshipsCompanion friendship(int other, const QString& requestedBy = test::kOwnerA) {
        return FriendshipsCompanion::insert(test::kOwnerA, test::testId('u', other), "accepted", requestedBy);
    }
    QStringList friends() {
        QStringList out;
        for (const auto& f : db->getAllFriendships()) out << f.userB;
        out.sort();
        return out;
    }
};

TEST_F(FriendshipQueriesTest, AFailedReplaceKeepsThePreviousRows) {
    db->replaceFriendships({friendship(1), friendship(2)});
    const QStringList before{test::testId('u', 1), test::testId('u', 2)};
    ASSERT_EQ(friends(), before);
    struct Case { const char* what; std::vector<FriendshipsCompanion> rows; };
    // Both lists start with a valid row, so an insert that was not undone would show up as friend
    // 3.
    const Case cases[] = {
        {"a duplicate key", {friendship(3), friendship(3)}},
        {"a requester of 35", {friendship(3), friendship(4, QString(35, 'a'))}},
    };
    for (const auto& c : cases) {
        EXPECT_ANY_THROW(db->replaceFriendships(c.rows)) << c.what;
        EXPECT_EQ(friends(), before) << c.what;
    }
    db->replaceFriendships({friendship(5)});
    EXPECT_EQ(friends(), QStringList{test::testId('u', 5)});
    db->replaceFriendships({});
    EXPECT_TRUE(friends().isEmpty());
    // Without createdAt the row takes the database's time, which reads as UTC.
    db->replaceFriendships({friendship(6)});
    // front() refers into a temporary vector, so the row is copied.
    auto f = db->getAllFriendships().front();
    EXPECT_TRUE(f.createdAt.isUtc());
    EXPECT_FALSE(f.respondedAt);
}

}  // namespace
