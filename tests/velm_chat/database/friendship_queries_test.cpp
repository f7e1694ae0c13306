#include "velm_chat/database/chat_database.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <gtest/gtest.h>

using namespace velm;
using chat::FriendshipsCompanion;
using chat::GroupInvitesCompanion;

namespace {

class FriendshipQueriesTest : public ::testing::Test, public test::ChatDbFixture {
protected:
    FriendshipsCompanion friendship(int other, const QString& requestedBy = test::kOwnerA) {
        return FriendshipsCompanion::insert(test::kOwnerA, test::testId('u', other), "accepted", requestedBy);
    }
    GroupInvitesCompanion invite(const QString& chat, const QString& invitee) {
        auto g = GroupInvitesCompanion::insert(chat, invitee);
        g.inviterUserId = Value<QString>::null();
        g.invitedAt = core::DateTime::utc(2025, 3, 1, 9);
        return g;
    }
    QStringList friends() {
        QStringList out;
        for (const auto& f : db->getAllFriendships()) out << f.userB;
        out.sort();
        return out;
    }
    template <typename T> using Value = chat::Value<T>;
};

TEST_F(FriendshipQueriesTest, AFailedReplaceKeepsThePreviousRows) {
    db->replaceFriendships({friendship(1), friendship(2)});
    const QStringList before{test::testId('u', 1), test::testId('u', 2)};
    ASSERT_EQ(friends(), before);
    struct Case { const char* what; std::vector<FriendshipsCompanion> rows; };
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
    auto f = db->getAllFriendships().front();
    EXPECT_TRUE(f.createdAt.isUtc());
    EXPECT_FALSE(f.respondedAt);
}

TEST_F(FriendshipQueriesTest, InviteReplacesTouchOnlyTheirSelection) {
    const QString me = test::kOwnerA, other = test::kOwnerB;
    db->replaceMyGroupInvites(me, {invite(test::kChat1, me), invite(test::kChat2, me)});
    db->replacePendingInvitesForConversation(test::kChat1, {invite(test::kChat1, me), invite(test::kChat1, other)});
    EXPECT_EQ(db->getMyGroupInvites(me).size(), 2u);
    EXPECT_EQ(db->getPendingInvitesForConversation(test::kChat1).size(), 2u);
    // A row of another invitee still present after the delete conflicts: nothing changes.
    EXPECT_THROW(db->replaceMyGroupInvites(me, {invite(test::kChat1, other)}), chat::sqlite::SqliteError);
    EXPECT_EQ(db->getMyGroupInvites(me).size(), 2u);
    db->replaceMyGroupInvites(me, {});
    EXPECT_TRUE(db->getMyGroupInvites(me).empty());
    EXPECT_EQ(db->getPendingInvitesForConversation(test::kChat1).size(), 1u) << "the other invitee's row stays";
    struct Case { const char* what; Value<QString> inviter; bool ok; };
    const Case cases[] = {{"present null", Value<QString>::null(), true},
                          {"36 characters", test::kOwnerB, true},
                          {"35 characters", QString(35, 'x'), false}};
    for (const auto& c : cases) {
        auto row = invite(test::kChat2, other);
        row.inviterUserId = c.inviter;
        if (c.ok) {
            db->replacePendingInvitesForConversation(test::kChat2, {row});
            EXPECT_EQ(db->getPendingInvitesForConversation(test::kChat2).front().inviterUserId, c.inviter.value()) << c.what;
        } else {
            EXPECT_THROW(db->replacePendingInvitesForConversation(test::kChat2, {row}), chat::InvalidDataException) << c.what;
        }
    }
}

TEST_F(FriendshipQueriesTest, TheWatchedInvitesOfAGroupFollowTheTable) {
    db->replacePendingInvitesForConversation(test::kChat1, {invite(test::kChat1, test::kOwnerB)});
    auto q = db->watchPendingInvitesForConversation(test::kChat1);
    int signals_ = 0;
    QObject::connect(q.get(), &chat::LiveQueryBase::changed, [&] { ++signals_; });
    EXPECT_EQ(q->value().size(), 1u);
    struct Case { const char* what; std::function<void()> write; bool rerun; size_t size; int signals_; };
    const Case cases[] = {
        {"a delete of a missing pair", [&] { db->deleteGroupInvite(test::kChat1, test::kOwnerA); }, false, 1, 0},
        {"another group's replace", [&] { db->replacePendingInvitesForConversation(test::kChat2, {invite(test::kChat2, test::kOwnerA)}); }, true, 1, 0},
        {"a delete of its row", [&] { db->deleteGroupInvite(test::kChat1, test::kOwnerB); }, true, 0, 1},
    };
    for (const auto& c : cases) {
        signals_ = 0;
        c.write();
        EXPECT_EQ(q->rerunPending(), c.rerun) << c.what;
        clock.clock.flush();
        EXPECT_EQ(q->value().size(), c.size) << c.what;
        EXPECT_EQ(signals_, c.signals_) << c.what;
    }
}

}  // namespace
