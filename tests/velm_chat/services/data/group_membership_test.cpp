#include "velm_chat/services/data/group_membership.h"

#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/group_creation.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "tests/support/encryption_accounts.h"
#include "tests/support/task_runner.h"
#include "tests/velm_chat/services/data/data_backend_fixture.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

using chat::Chat;


class GroupMembershipTest : public DataBackendTest {
protected:
    GroupMembershipTest() {
        db().createChat(chat::groupChatRow(kChat1, "Klasse 7b", std::nullopt, {kOwnerA, kOwnerB}));
    }
    ~GroupMembershipTest() override { chat::GroupMembership::rekeyServiceSource() = saved; }

    static QJsonArray ownRow(const QString& role, bool left = false) {
        return QJsonArray{QJsonObject{{"role", role}, {"left_at", left ? QJsonValue("2026-01-01T00:00:00Z") : QJsonValue()}}};
    }
    // Re-keys go to the in-memory key backend, where every given account has a key.
    void rekeyWith(const QStringList& ids) {
        for (const auto& id : ids) accounts.push_back(makeAccount(keys, id));
        auto backend = keys;
        chat::GroupMembership::rekeyServiceSource() = [backend, this]() {
            return std::make_unique<chat::EncryptionService>(backend, &accounts.front()->store);
        };
    }
    QStringList wrapTargets(int rotation) const {
        QStringList out;
        for (const auto& wrap : keys->rotations.at(rotation).wraps) out << wrap.targetUserId;
        return out;
    }

    chat::GroupMembership::RekeyServiceSource saved = chat::GroupMembership::rekeyServiceSource();
    std::shared_ptr<FakeEncryptionBackend> keys = std::make_shared<FakeEncryptionBackend>();
    std::vector<std::unique_ptr<TestAccount>> accounts;
};

TEST_F(GroupMembershipTest, ANewGroupNeedsOneToFortyNineOthers) {
    signIn();
    QStringList fortyNine, fifty;
    for (int i = 1; i <= 50; ++i) (i < 50 ? fortyNine : fifty) << testId('u', i);
    fifty = fortyNine + fifty;
    struct Case {
        const char* name;
        QStringList ids;
        QString error;
    };
    const QList<Case> refused{
        {"nobody", {}, "Add at least one other member"},
        {"only me", {kOwnerA, kOwnerA}, "Add at least one other member"},
        {"fifty others", fifty, "A group can have at most 50 members"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorText([&] { run(service().createGroupConversation("G", c.ids)); }), c.error);
    }
    EXPECT_TRUE(server.requests().size() == 1) << "refused before any server access";

    server.expect("POST", "/rest/v1/conversations", Reply::json(201, QJsonObject{{"id", kChat2}, {"name", "Group"}, {"is_group", true}}));
    server.expect("POST", "/rest/v1/participants", Reply::empty(201));
    for (int i = 0; i < 49; ++i)
        server.expect("POST", "/rest/v1/rpc/invite_to_group", i == 3 ? Reply::json(500, QJsonObject{{"message", "x"}})
                                                                    : Reply::json(200, QJsonValue("invited")));
    const Chat group = run(service().createGroupConversation("   ", fortyNine + QStringList{fortyNine.first()}));
    EXPECT_EQ(group.id, kChat2);
    EXPECT_EQ(group.name, "Group");
    EXPECT_EQ(group.participantIds, "[\"" + kOwnerA + "\"]");
    EXPECT_EQ(group.adminIds, "[\"" + kOwnerA + "\"]");
    EXPECT_EQ(requestsTo("POST", "conversations").first().json(), QJsonObject({{"name", "Group"}, {"is_group", true}}));
    EXPECT_EQ(requestsTo("POST", "rpc/invite_to_group").size(), 49);
    EXPECT_TRUE(logs.contains("createGroupConversation: invite_to_group failed for " + fortyNine[3]));
}

TEST_F(GroupMembershipTest, AddingCountsOnlyNewcomersAgainstFiftyActiveMembers) {
    signIn();
    QStringList active{kOwnerA};
    for (int i = 1; i < 48; ++i) active << testId('u', i);  // 48 active
    const QString pending = testId('p', 1), newA = testId('n', 1), newB = testId('n', 2), newC = testId('n', 3);
    const auto expectChecks = [&](const QStringList& ids) {
        expectGet("participants", ownRow("admin"), "user_id=eq." + kOwnerA.toUtf8());
        expectGet("participants", members(active), "invite_status");
        for (const auto& id : ids) {
            const bool current = id == pending;
            expectGet("participants", current ? QJsonArray{QJsonObject{{"left_at", QJsonValue()}}} : QJsonArray(),
                      "user_id=eq." + id.toUtf8());
        }
    };
    // A pending invitee and two newcomers: 48 + 2 fits.
    expectChecks({pending, newA, newB});
    server.expect("POST", "/rest/v1/rpc/invite_to_group", Reply::json(200, QJsonValue("already_invited")));
    server.expect("POST", "/rest/v1/rpc/invite_to_group", Reply::json(200, QJsonValue("INVITED")));
    server.expect("POST", "/rest/v1/rpc/invite_to_group", Reply::json(200, QJsonValue("invited")));
    expectGet("participants", members(active), "invite_status");
    expectGet("participants", members(active), "role");
    const auto added = run(service().addMembersToGroupConversation(kChat1, {pending, newA, newB, newA}));
    EXPECT_EQ(added.invitedUserIds, (QStringList{newA, newB}));
    EXPECT_EQ(db().getChatById(kChat1)->participantIds, chat::idListJson(active));

    // Three newcomers do not fit, and nobody is invited.
    const int invitesBefore = int(requestsTo("POST", "rpc/invite_to_group").size());
    expectChecks({newA, newB, newC});
    EXPECT_EQ(errorText([&] { run(service().addMembersToGroupConversation(kChat1, {newA, newB, newC})); }),
              "Exception: Group cannot exceed 50 members");
    EXPECT_EQ(requestsTo("POST", "rpc/invite_to_group").size(), invitesBefore);
}

TEST_F(GroupMembershipTest, RemovalReKeysWithoutTheRemovedMember) {
    signIn();
    const QString carl = testId('u', 3);
    rekeyWith({kOwnerA, kOwnerB});  // carl has no published key yet
    for (const auto& id : {kOwnerA, kOwnerB, carl}) keys->join(kChat1, id);
    run(accounts.front()->service->bootstrapGroupEpochOneIfAbsent(kChat1, kOwnerA, {kOwnerA, kOwnerB}));
    expectGet("participants", ownRow("admin"), "user_id=eq." + kOwnerA.toUtf8());
    expectGet("participants", members({kOwnerA, kOwnerB, carl}), "invite_status");
    server.expect("PATCH", "/rest/v1/participants", Reply::json(200, QJsonArray{QJsonObject{{"user_id", kOwnerB}}}));
    expectGet("participants", members({kOwnerA, carl}), "role");

    const auto removed = run(service().removeMemberFromGroup(kChat1, kOwnerB));
    EXPECT_EQ(removed.skippedUserIds, QStringList{carl});
    ASSERT_EQ(keys->rotations.size(), 2);
    EXPECT_EQ(keys->rotations.last().reason, "member_remove");
    EXPECT_EQ(keys->rotations.last().epoch, 2);
    EXPECT_TRUE(wrapTargets(0).contains(kOwnerB));
    EXPECT_EQ(wrapTargets(1), QStringList{kOwnerA}) << "the removed member gets no wrap";
    EXPECT_EQ(db().getChatById(kChat1)->participantIds, chat::idListJson({kOwnerA, carl}));
    const auto patch = requestsTo("PATCH", "participants").first();
    EXPECT_TRUE(patch.rawQuery().contains("user_id=eq." + kOwnerB.toUtf8()));
    EXPECT_TRUE(patch.rawQuery().contains("left_at=is.null"));

    // Removing oneself is refused before any server access.
    const auto sent = server.requests().size();
    EXPECT_EQ(errorText([&] { run(service().removeMemberFromGroup(kChat1, kOwnerA)); }),
              "Exception: Use leaveGroupConversation to leave");
    EXPECT_EQ(server.requests().size(), sent);
}

// The client's own check passes (or is gone), the server refuses: the change is reported
// with the screens' sentence and nothing changes locally.
TEST_F(GroupMembershipTest, AServerRefusalPastTheClientCheckIsReportedAndChangesNothing) {
    signIn();
    const auto before = *db().getChatById(kChat1);
    struct Case {
        const char* name;
        QByteArray table;
        std::function<void()> call;
        QString error;
    };
    const QList<Case> cases{
        {"remove", "participants", [&] { run(service().removeMemberFromGroup(kChat1, kOwnerB)); },
         "Exception: Only group admins can remove members"},
        {"rename", "conversations", [&] { run(service().renameGroupConversation(kChat1, "Hacked")); },
         "Exception: Only group admins can perform this action"},
        {"picture", "conversations",
         [&] { run(service().updateGroupConversationAvatar("https://evil.example/x.png", kChat1)); },
         "Exception: Only group admins can perform this action"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectGet("participants", ownRow("admin"), "user_id=eq." + kOwnerA.toUtf8());
        if (QByteArray(c.name) == "remove") expectGet("participants", members({kOwnerA, kOwnerB}), "invite_status");
        server.expect("PATCH", "/rest/v1/" + QString::fromLatin1(c.table), Reply::json(200, QJsonArray()));
        EXPECT_EQ(errorText(c.call), c.error);
        EXPECT_EQ(*db().getChatById(kChat1), before);
    }
    // Leaving a group one is not in.
    server.expect("PATCH", "/rest/v1/participants", Reply::json(200, QJsonArray()));
    EXPECT_EQ(errorText([&] { run(service().leaveGroupConversation(kChat1)); }), "Exception: You are not a member of this group");

    // An admin who has left is no admin, whatever the operation.
    const QList<std::pair<std::function<void()>, QString>> former{
        {[&] { run(service().addMembersToGroupConversation(kChat1, {kOwnerB})); }, "Exception: Only group admins can add members"},
        {[&] { run(service().removeMemberFromGroup(kChat1, kOwnerB)); }, "Exception: Only group admins can remove members"},
        {[&] { run(service().promoteGroupMemberToAdmin(kChat1, kOwnerB)); }, "Exception: Only group admins can perform this action"},
        {[&] { run(service().updateGroupConversationAvatar("https://x.example/p.png", kChat1)); },
         "Exception: Only group admins can perform this action"},
    };
    for (const auto& [call, error] : former) {
        expectGet("participants", ownRow("admin", true), "user_id=eq." + kOwnerA.toUtf8());
        EXPECT_EQ(errorText(call), error);
    }
    EXPECT_TRUE(requestsTo("PATCH", "conversations").size() == 2);
    EXPECT_EQ(*db().getChatById(kChat1), before);
}

TEST_F(GroupMembershipTest, LeavingRefreshesTheLocalListBestEffort) {
    signIn();
    server.expect("PATCH", "/rest/v1/participants", Reply::json(200, QJsonArray{QJsonObject{{"user_id", kOwnerA}}}));
    server.expect("GET", "/rest/v1/participants", Reply::json(503, QJsonObject{{"message", "down"}}));
    run(service().leaveGroupConversation(kChat1));
    EXPECT_TRUE(logs.contains("MEMBERSHIP_AUDIT: leave_group local refresh failed (non-fatal) conv=" + kChat1));
    EXPECT_TRUE(db().getChatById(kChat1)) << "the row stays";
}

TEST_F(GroupMembershipTest, SyncingMembersReadsOnlyForLocalGroups) {
    db().createChat(direct(kChat2, kOwnerB));
    EXPECT_EQ(run(service().syncGroupParticipantIdsFromSupabase(kChat2)), std::nullopt);
    EXPECT_TRUE(server.requests().isEmpty());

    auto rows = members({kOwnerA, kOwnerB, testId('u', 3)});
    auto admin = rows[0].toObject();
    admin["role"] = "admin";
    rows[0] = admin;
    auto pending = rows[2].toObject();
    pending["invite_status"] = "pending";
    rows[2] = pending;
    expectGet("participants", rows);
    EXPECT_EQ(run(service().syncGroupParticipantIdsFromSupabase(kChat1)), 2);
    EXPECT_EQ(db().getChatById(kChat1)->adminIds, "[\"" + kOwnerA + "\"]");
}

TEST_F(GroupMembershipTest, AReKeyNeedsTheLibraryAndMembers) {
    signIn();
    // Uninitialised library: removal goes through without a re-key.
    expectGet("participants", ownRow("admin"), "user_id=eq." + kOwnerA.toUtf8());
    expectGet("participants", members({kOwnerA, kOwnerB}), "invite_status");
    server.expect("PATCH", "/rest/v1/participants", Reply::json(200, QJsonArray{QJsonObject{{"user_id", kOwnerB}}}));
    expectGet("participants", members({kOwnerA}), "role");
    EXPECT_TRUE(run(service().removeMemberFromGroup(kChat1, kOwnerB)).skippedUserIds.isEmpty());
    EXPECT_TRUE(keys->rotations.isEmpty());
}

// A server that takes a request and never answers must not hold a group screen or the
// receiving path for ever: every direct call gives up after the transport's time-out.
TEST_F(GroupMembershipTest, ACallTheServerNeverAnswersGivesUpAfterTheTransportTimeOut) {
    signIn();
    Reply silent;
    silent.hold = true;
    struct Case {
        const char* name;
        QByteArray method;
        QString path;
        std::function<QCoro::Task<>()> call;
    };
    const QList<Case> cases{
        {"leave", "PATCH", "/rest/v1/participants", [&]() { return service().leaveGroupConversation(kChat1); }},
        {"admin check", "GET", "/rest/v1/participants",
         [&]() -> QCoro::Task<> {
             auto renaming = service().renameGroupConversation(kChat1, QStringLiteral("Neu"));
             co_await std::move(renaming);
         }},
        {"direct pair", "POST", "/rest/v1/rpc/get_or_create_direct_conversation",
         [&]() -> QCoro::Task<> {
             auto resolving = service().getOrCreateDirectChat(testId('u', 5));
             co_await std::move(resolving);
         }},
        {"invite cancel", "POST", "/rest/v1/rpc/cancel_group_invite",
         [&]() { return service().cancelGroupInvite(kChat1, kOwnerB); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.expect(c.method, c.path, silent);
        const qint64 start = core::clock().monotonicMs();
        // Whole seconds per step: only the held request is under way.
        const QString error = errorText([&] { runTask(c.call(), &clock.clock, 1000, 200, 2); });
        const qint64 waited = core::clock().monotonicMs() - start;
        EXPECT_TRUE(error.contains("no answer within 30000 ms")) << error.toStdString();
        EXPECT_GE(waited, 30000);
        EXPECT_LE(waited, 32000);
    }
    EXPECT_EQ(db().getChatById(kChat1)->name, "Klasse 7b");
}

// "Create" after a refused key set-up sets up the group made the first time; no second one.
struct CreationSteps {
    QStringList made;        // names of the groups made on the server
    QStringList keyedIds;    // ids whose key set-up was tried
    int keyFailuresLeft = 0;

    chat::GroupCreation creation() {
        chat::GroupCreation::CreateStep create = [this](QString name, QStringList) -> QCoro::Task<QString> {
            made << name;
            co_return QStringLiteral("chat-") + QString::number(made.size());
        };
        chat::GroupCreation::KeyStep keys = [this](QString chatId) -> QCoro::Task<> {
            keyedIds << chatId;
            if (keyFailuresLeft > 0) {
                --keyFailuresLeft;
                throw std::runtime_error("key set-up refused");
            }
            co_return;
        };
        return chat::GroupCreation(std::move(create), std::move(keys));
    }
};

TEST(GroupCreation, ARetryAfterARefusedKeySetUpSetsUpTheSameGroup) {
    CreationSteps steps;
    steps.keyFailuresLeft = 2;
    chat::GroupCreation creation = steps.creation();
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(test::runTask(creation.run("Klasse 7b", {"b", "c"})), std::runtime_error);
        EXPECT_EQ(creation.createdChatId(), QString("chat-1"));
    }
    EXPECT_EQ(test::runTask(creation.run("Klasse 7b", {"b", "c"})), "chat-1");
    EXPECT_EQ(steps.made, QStringList{"Klasse 7b"});
    EXPECT_EQ(steps.keyedIds, (QStringList{"chat-1", "chat-1", "chat-1"}));
}

TEST(GroupCreation, AFailedCreationKeepsNothingAndTheNextRunMakesTheGroup) {
    int calls = 0;
    chat::GroupCreation::CreateStep create = [&calls](QString, QStringList) -> QCoro::Task<QString> {
        if (++calls == 1) throw std::runtime_error("network down");
        co_return QStringLiteral("chat-9");
    };
    chat::GroupCreation::KeyStep keys = [](QString) -> QCoro::Task<> { co_return; };
    chat::GroupCreation creation(std::move(create), std::move(keys));
    EXPECT_THROW(test::runTask(creation.run("G", {"b"})), std::runtime_error);
    EXPECT_FALSE(creation.createdChatId());
    EXPECT_EQ(test::runTask(creation.run("G", {"b"})), "chat-9");
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace velm::test
