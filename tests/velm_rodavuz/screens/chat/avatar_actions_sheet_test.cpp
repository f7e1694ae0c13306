#include "velm_rodavuz/screens/chat/avatar_actions_sheet.h"
#include "velm_rodavuz/widgets/group_avatar.h"

#include "core/completer.h"
#include "velm_rodavuz/screens/contacts/chat_opener.h"
#include "tests/velm_chat/providers/provider_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace velm;
using namespace velm::app;
using Sheet = ChatAvatarActionsSheet;

namespace {

// The server's answer to one contact request, given when the test says so.
using Answer = core::Completer<chat::SendRequestResult>;

QCoro::Task<chat::SendRequestResult> answerOf(std::shared_ptr<Answer> answer) {
    co_return co_await answer->wait();
}

class AvatarActionsSheetTest : public test::ProviderTest {
protected:
    AvatarActionsSheetTest() : sheet(scope, [this](const ChatToOpen& c) { opened.push_back(c); }) {
        actions.relationshipFor = [this](const QString&) { return relation; };
        actions.isFriendCached = [this](const QString&) { return relation == QLatin1String("friend"); };
        actions.sendRequest = [this](QString userId) {
            requested << userId;
            answer = std::make_shared<Answer>();
            return answerOf(answer);
        };
        actions.snack = [this](const QString& text, qint64) { snacks << text; };
        actions.openProfile = [this](const Sheet::Opening& o) { profiles << o.contactId.value_or(o.conversationId); };
        actions.openMembers = [this](const Sheet::Opening& o) { profiles << QStringLiteral("members:") + o.conversationId; };
        actions.addToGroup = [this](const Sheet::Opening& o) { profiles << QStringLiteral("group:") + *o.contactId; };
        sheet.setActions(actions);
    }

    void showMember(const QString& relationship) {
        relation = relationship;
        sheet.show({QStringLiteral("u-member"), QStringLiteral("Mia"), false, QStringLiteral("u-member"),
                    QStringLiteral("mia"), std::nullopt, true});
    }
    QStringList keys(const QVariantList& list) const {
        QStringList out;
        for (const QVariant& v : list) out << v.toMap().value("key").toString();
        return out;
    }

    Sheet::Actions actions;
    Sheet sheet;
    QString relation = QStringLiteral("stranger");
    std::vector<ChatToOpen> opened;
    QStringList requested, snacks, profiles;
    std::shared_ptr<Answer> answer;
};

TEST_F(AvatarActionsSheetTest, TheActionsFollowTheKindOfSheetAndTheRelationship) {
    struct Case {
        const char* relation;
        QStringList quick;
        QStringList list;
    };
    // A member: the call and "Add to group" wait for a friendship.
    const std::vector<Case> members{{"friend", {"message", "call"}, {"add_to_group"}},
                                    {"stranger", {"message", "add"}, {}},
                                    {"incoming", {"message", "accept"}, {}},
                                    {"outgoing", {"message", "requested"}, {}}};
    for (const Case& c : members) {
        SCOPED_TRACE(c.relation);
        showMember(QLatin1String(c.relation));
        EXPECT_EQ(keys(sheet.quickActions()), c.quick);
        EXPECT_EQ(keys(sheet.listActions()), c.list);
    }

    // Outside member mode a stranger still gets the call and "Add to group".
    relation = QStringLiteral("stranger");
    sheet.show({QStringLiteral("c1"), QStringLiteral("Ben"), false, QStringLiteral("u-ben"), QStringLiteral("ben")});
    EXPECT_EQ(keys(sheet.quickActions()), (QStringList{"message", "call"}));
    EXPECT_EQ(keys(sheet.listActions()), (QStringList{"add_to_group"}));
    sheet.trigger(QStringLiteral("add_to_group"));
    EXPECT_TRUE(sheet.isOpen()) << "the group picker opens over the sheet";
    EXPECT_EQ(profiles, (QStringList{"group:u-ben"}));

    EXPECT_EQ(sheet.property("groupAvatar").value<QObject*>(), nullptr) << "a person shows their own picture";
    EXPECT_NE(sheet.property("avatar").value<QObject*>(), nullptr);

    // A group: its own picture, its conversation and its members; no list actions.
    Sheet::Opening klasse{QStringLiteral("g1"), QStringLiteral("Klasse 7b"), true};
    klasse.groupAvatarUrl = QStringLiteral("https://cdn.example/g1.jpg");
    sheet.show(klasse);
    EXPECT_NE(qobject_cast<GroupAvatarState*>(sheet.property("groupAvatar").value<QObject*>()), nullptr);
    EXPECT_EQ(sheet.property("avatar").value<QObject*>(), nullptr);
    EXPECT_EQ(keys(sheet.quickActions()), (QStringList{"message", "members"}));
    EXPECT_TRUE(sheet.listActions().isEmpty());
    sheet.trigger(QStringLiteral("message"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].chatId, QStringLiteral("g1"));
    EXPECT_TRUE(opened[0].isGroup);
    EXPECT_TRUE(opened[0].contactId.isEmpty());
    sheet.show({QStringLiteral("g1"), QStringLiteral("Klasse 7b"), true});
    sheet.trigger(QStringLiteral("members"));
    EXPECT_FALSE(sheet.isOpen());
    EXPECT_EQ(profiles.last(), QStringLiteral("members:g1"));

    // A person without an id: no list actions, and the avatar only closes the sheet.
    profiles.clear();
    sheet.show({QStringLiteral("c2"), QStringLiteral("Someone")});
    EXPECT_TRUE(sheet.listActions().isEmpty());
    sheet.openProfile();
    EXPECT_FALSE(sheet.isOpen());
    EXPECT_TRUE(profiles.isEmpty());

    // "Requested" only says so; the sheet stays.
    showMember(QStringLiteral("outgoing"));
    sheet.trigger(QStringLiteral("requested"));
    EXPECT_TRUE(sheet.isOpen());
    EXPECT_EQ(snacks, (QStringList{"Contact request already sent."}));
    EXPECT_TRUE(requested.isEmpty());
}

TEST_F(AvatarActionsSheetTest, TheCallSaysTheServiceIsNotReadyWithoutOne) {
    sheet.show({QStringLiteral("c1"), QStringLiteral("Ben"), false, QStringLiteral("u-ben")});
    sheet.trigger(QStringLiteral("call"));
    EXPECT_FALSE(sheet.isOpen());
    EXPECT_EQ(snacks, (QStringList{"Calling service is not ready yet."}));

    QStringList calls;
    actions.startCall = [&calls](const Sheet::Opening& o) { calls << *o.contactId + QLatin1Char('/') + o.conversationId; };
    sheet.setActions(actions);
    sheet.show({QStringLiteral("c1"), QStringLiteral("Ben"), false, QStringLiteral("u-ben")});
    sheet.trigger(QStringLiteral("call"));
    EXPECT_EQ(calls, (QStringList{"u-ben/c1"}));
    EXPECT_EQ(snacks.size(), 1);
}

// The success text is the server's word: an "Accept" whose request was withdrawn meanwhile
// only sent a request, and an "Add" to someone who had asked made a contact.
TEST_F(AvatarActionsSheetTest, TheRequestsSuccessTextComesFromTheServersAnswer) {
    struct Case {
        const char* relation;
        const char* status;
        const char* text;
    };
    const std::vector<Case> cases{{"incoming", "accepted", "Contact added"},
                                  {"incoming", "pending", "Contact request sent"},
                                  {"stranger", "accepted", "Contact added"},
                                  {"stranger", "pending", "Contact request sent"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.relation) + " " + c.status);
        snacks.clear();
        showMember(QLatin1String(c.relation));
        sheet.trigger(QLatin1String(c.relation) == QLatin1String("incoming") ? QStringLiteral("accept")
                                                                              : QStringLiteral("add"));
        ASSERT_TRUE(answer);
        EXPECT_TRUE(sheet.isOpen()) << "open while the server answers";
        answer->complete(chat::SendRequestResult{QLatin1String(c.status)});
        EXPECT_FALSE(sheet.isOpen());
        EXPECT_EQ(snacks, QStringList{QLatin1String(c.text)});
    }
    EXPECT_EQ(requested.size(), 4);
}

TEST_F(AvatarActionsSheetTest, ARefusedRequestSaysWhyAndKeepsTheSheet) {
    struct Case {
        const char* error;
        const char* text;
    };
    const std::vector<Case> cases{{"P0001: BLOCKED by user", "You can't send a contact request to this user."},
                                  {"cannot_friend_self", "You can't send a request to yourself."},
                                  {"user_not_found", "User not found."},
                                  {"network down", "Could not send the request. Please try again."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        snacks.clear();
        showMember(QStringLiteral("stranger"));
        sheet.trigger(QStringLiteral("add"));
        answer->fail(std::make_exception_ptr(std::runtime_error(c.error)));
        EXPECT_TRUE(sheet.isOpen());
        EXPECT_EQ(snacks, QStringList{QLatin1String(c.text)});
    }

    // An answer that lands after the sheet closed tells nothing.
    snacks.clear();
    showMember(QStringLiteral("stranger"));
    sheet.trigger(QStringLiteral("add"));
    sheet.dismiss();
    answer->complete(chat::SendRequestResult{QStringLiteral("accepted")});
    EXPECT_TRUE(snacks.isEmpty());
}

}  // namespace
