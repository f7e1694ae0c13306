/*
 * Checks the two ways of replacing group invites, by invitee and by conversation, and the live
 * query over one conversation's pending invites. Both replaces work on the same table, keyed by
 * conversation and invitee, so each must leave the rows outside its own selection alone. The steps
 * of a test build on the rows left by the ones before, so their order matters.
 */
#include "velm_chat/database/group_invite_queries.h"

#include "velm_chat/database/chat_database.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace velm;
using chat::GroupInvitesCompanion;

namespace {

class GroupInviteQueriesTest : public ::testing::Test, public test::ChatDbFixture {
protected:
    GroupInvitesCompanion invite(const QString& chat, const QString& invitee) {
        auto g = GroupInvitesCompanion::insert(chat, invitee);
        g.inviterUserId = Value<QString>::null();
        g.invitedAt = core::DateTime::utc(2025, 3, 1, 9);
        return g;
    }
    // Member function bodies see the whole class, so invite() can use this alias although it is
    // declared further down.
    template <typename T> using Value = chat::Value<T>;
};

TEST_F(GroupInviteQueriesTest, InviteReplacesTouchOnlyTheirSelection) {
    const QString me = test::kOwnerA, other = test::kOwnerB;
    db->replaceMyGroupInvites(me, {invite(test::kChat1, me), invite(test::kChat2, me)});
    // Only the rows of kChat1 are replaced here. The invitee me keeps the one in kChat2 and so
    // still has 2, and kChat1 now has me and other, also 2.
    db->replacePendingInvitesForConversation(test::kChat1, {invite(test::kChat1, me), invite(test::kChat1, other)});
    EXPECT_EQ(db->getMyGroupInvites(me).size(), 2u);
    EXPECT_EQ(db->getPendingInvitesForConversation(test::kChat1).size(), 2u);
    // A row of another invitee still present after the delete conflicts: nothing changes.
    EXPECT_THROW(db->replaceMyGroupInvites(me, {invite(test::kChat1, other)}), chat::sqlite::SqliteError);
    EXPECT_EQ(db->getMyGroupInvites(me).size(), 2u);
    db->replaceMyGroupInvites(me, {});
    EXPECT_TRUE(db->getMyGroupInvites(me).empty());
    EXPECT_EQ(db->getPendingInvitesForConversation(test::kChat1).size(), 1u) << "the other invitee's row stays";
    // An inviter may be null, but one that is given must pass the length check, which fails with
    // InvalidDataException and not with an SQLite error.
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

TEST_F(GroupInviteQueriesTest, TheWatchedInvitesOfAGroupFollowTheTable) {
    db->replacePendingInvitesForConversation(test::kChat1, {invite(test::kChat1, test::kOwnerB)});
    auto q = db->watchPendingInvitesForConversation(test::kChat1);
    int signals_ = 0;
    QObject::connect(q.get(), &chat::LiveQueryBase::changed, [&] { ++signals_; });
    EXPECT_EQ(q->value().size(), 1u);
    struct Case { const char* what; std::function<void()> write; bool rerun; size_t size; int signals_; };
    // The rerun depends on the table, the signal on the result. Deleting a missing pair changes no
    // row, so nothing is queued. A write for kChat2 queues a rerun that finds the same 1 row and
    // stays silent. Deleting that row gives 0 and one signal.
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
