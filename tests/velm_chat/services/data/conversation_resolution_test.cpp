#include "velm_chat/services/data/conversation_resolution.h"

#include "velm_chat/services/data/database_service.h"
#include "tests/velm_chat/services/data/data_backend_fixture.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

using chat::Chat;

class ResolutionTest : public DataBackendTest {
protected:
    Chat resolve(const QString& conversation, std::optional<QString> sender) {
        return run(service().getOrCreateChatForConversation(conversation, kOwnerA, sender));
    }
    void knownProfile(const QString& id, const QString& name) { service().upsertUser(name, id, true, name.toLower()); }
};

TEST_F(ResolutionTest, AnExistingDirectChatHealsOnlyAPlaceholderPeer) {
    const QString peer = testId('u', 2), other = testId('u', 3);
    knownProfile(peer, "Ben");
    knownProfile(other, "Cem");

    // Placeholder: the sender becomes the peer.
    db().createChat(chat::directChatRow(kChat1, "unknown"));
    const Chat healed = resolve(kChat1, peer);
    EXPECT_EQ(healed.participantId, peer);
    EXPECT_EQ(healed.participantIds, "[\"" + peer + "\"]");

    // My own message changes nothing and asks nobody.
    EXPECT_EQ(resolve(kChat1, kOwnerA), healed);

    // Another sender over a real peer: the server's members decide.
    struct Case {
        const char* name;
        std::optional<QJsonArray> members;  // none: the read fails
        QString peer;
    };
    const QList<Case> cases{
        {"the server confirms the recorded peer", members({kOwnerA, peer}), peer},
        {"the read fails", std::nullopt, peer},
        {"the server names the sender", members({kOwnerA, other}), other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db().updateChatParticipant(kChat1, peer);
        if (c.members) expectGet("participants", *c.members);
        else server.expect("GET", "/rest/v1/participants", Reply::json(503, QJsonObject{{"message", "down"}}));
        EXPECT_EQ(resolve(kChat1, other).participantId, c.peer);
    }
}

// A caller that needs only the chat to exist skips the resolution exactly when the stored
// row is what the resolution answers without asking the server or writing.
TEST_F(ResolutionTest, OnlyARowThatNeedsNoStepIsResolvedLocally) {
    const QString peer = testId('u', 2), other = testId('u', 3);
    struct Case {
        const char* name;
        std::optional<chat::ChatsCompanion> row;  // none: no local row
        std::optional<QString> sender;
        bool local;
    };
    const QList<Case> cases{
        {"no local row", std::nullopt, peer, false},
        {"direct, placeholder peer", chat::directChatRow(kChat1, "unknown"), peer, false},
        {"direct, another recorded peer", chat::directChatRow(kChat1, other), peer, false},
        {"group without members", chat::groupChatRow(kChat1, "G", std::nullopt, {}), peer, false},
        {"direct, the sender is the peer", chat::directChatRow(kChat1, peer), peer, true},
        {"direct, my own message", chat::directChatRow(kChat1, "unknown"), kOwnerA, true},
        {"direct, no sender", chat::directChatRow(kChat1, other), std::nullopt, true},
        {"group with members", chat::groupChatRow(kChat1, "G", std::nullopt, {kOwnerA, peer}), other, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db().deleteChatById(kChat1);
        if (c.row) db().createChat(*c.row);
        const auto stored = db().getChatById(kChat1);
        EXPECT_EQ(service().isChatResolvedLocally(kChat1, kOwnerA, c.sender), c.local);
        EXPECT_TRUE(server.requests().isEmpty());
        if (!c.local) continue;
        EXPECT_EQ(run(service().getOrCreateChatForConversation(kChat1, kOwnerA, c.sender)), *stored);
        EXPECT_TRUE(server.requests().isEmpty()) << "the resolution asks nobody either";
        EXPECT_EQ(db().getChatById(kChat1), stored) << "nor writes";
    }
}

TEST_F(ResolutionTest, AnExistingGroupWithNoMembersTakesTheServersList) {
    db().createChat(chat::groupChatRow(kChat1, "Klasse", std::nullopt, {}));
    server.expect("GET", "/rest/v1/participants", Reply::json(503, QJsonObject{{"message", "down"}}));
    EXPECT_EQ(resolve(kChat1, std::nullopt).participantIds, "[]") << "a failed read keeps the row";

    expectGet("participants", members({kOwnerA, kOwnerB}));
    EXPECT_EQ(resolve(kChat1, std::nullopt).participantIds, chat::idListJson({kOwnerA, kOwnerB}));
}

TEST_F(ResolutionTest, AFlaggedGroupWithoutMembersIsReadOnceMoreAfterHalfASecond) {
    expectGet("conversations", QJsonObject{{"is_group", true}, {"name", QJsonValue()}, {"avatar_url", "  "}});
    expectGet("participants", QJsonArray());
    expectGet("participants", QJsonArray());
    const qint64 start = core::clock().monotonicMs();
    const Chat group = resolve(kChat1, kOwnerB);
    EXPECT_GE(core::clock().monotonicMs() - start, 500);
    EXPECT_EQ(group.type, "group");
    EXPECT_EQ(group.name, "Group");
    EXPECT_EQ(group.avatarUrl, std::nullopt);
    EXPECT_EQ(requestsTo("GET", "participants").size(), 2);
}

TEST_F(ResolutionTest, ADirectChatIsFoundLocallyOrMadeThroughTheServersPair) {
    const QString peer = testId('u', 2);
    db().createChat(direct(kChat2, peer));
    EXPECT_EQ(run(service().getOrCreateDirectChat(peer)).id, kChat2);
    EXPECT_TRUE(server.requests().isEmpty());

    // Signed out: one more look after a second, then the sentence.
    const QString other = testId('u', 3);
    try {
        run(service().getOrCreateDirectChat(other));
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Authentication not ready - please wait a moment and try again");
    }
    EXPECT_TRUE(logs.contains("AUTH RACE: No Supabase auth user, retrying after delay..."));

    signIn();
    server.expect("POST", "/rest/v1/rpc/get_or_create_direct_conversation", Reply::json(200, QJsonValue(kChat1)));
    const Chat made = run(service().createDirectChatLocally(other));
    EXPECT_EQ(made.id, kChat1) << "no local-only ids";
    EXPECT_EQ(made.participantId, other);
    EXPECT_EQ(requestsTo("POST", "rpc/get_or_create_direct_conversation").first().json(),
              QJsonObject({{"user1_id", kOwnerA}, {"user2_id", other}}));
    EXPECT_EQ(service().getExistingDirectChatWithUser(other)->id, kChat1);
}

TEST_F(ResolutionTest, NoteToSelfIsMadeOnceAndGroupsAreProvenOnlyLocally) {
    service().ensureNoteToSelfChat(kOwnerA);
    service().ensureNoteToSelfChat(kOwnerA);
    service().ensureNoteToSelfChat("");
    const auto all = service().getAllChats();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.front().name, "Note to Self");
    EXPECT_EQ(all.front().participantIds, "[\"" + kOwnerA + "\"]");

    db().createChat(chat::groupChatRow(kChat1, "G", std::nullopt, {kOwnerA}));
    EXPECT_TRUE(service().isConversationProvablyGroup(kChat1));
    EXPECT_FALSE(service().isConversationProvablyGroup(kOwnerA));
    EXPECT_FALSE(service().isConversationProvablyGroup(kChat2));
    signOut();
    EXPECT_FALSE(service().isConversationProvablyGroup(kChat1));
    EXPECT_TRUE(logs.contains("isConversationProvablyGroup(" + kChat1 + ") failed: "));
}

// Two messages of a new conversation resolve it side by side: the one that finishes second
// finds the row the first made, with the first message counted and the chat pinned since,
// and leaves it as it is.
TEST_F(ResolutionTest, ARowMadeWhileTheResolutionWaitedKeepsItsCountAndMarks) {
    expectGet("conversations", QJsonObject{{"is_group", true}, {"name", "Klasse"}, {"avatar_url", QJsonValue()}});
    expectGet("participants", members({kOwnerA, kOwnerB, testId('u', 3)}));
    auto waiting = service().getOrCreateChatForConversation(kChat1, kOwnerA, kOwnerB);

    db().createChat(chat::groupChatRow(kChat1, "Klasse", std::nullopt, {kOwnerA, kOwnerB, testId('u', 3)}));
    db().incrementUnreadCount(kChat1, 1);
    db().execute(QStringLiteral("UPDATE chats SET is_pinned = 1 WHERE id = ?"), {kChat1});
    const Chat resolved = run(std::move(waiting));
    EXPECT_EQ(resolved.unreadCount, 1);
    EXPECT_TRUE(resolved.isPinned);
    EXPECT_EQ(db().getChatById(kChat1), resolved);
}

// Two conversations for one peer: whichever rows a device holds, the conversation the
// server names for the pair is the one kept, with every message of the other; a message of
// another conversation of the pair resolves to that chat too, once the server's members of
// its conversation are the pair and the sender one of them. A third party's conversation
// never opens the pair's chat.
TEST_F(ResolutionTest, TheConversationTheServerNamesForThePairIsKeptOnEveryDevice) {
    const QString peer = testId('u', 2), hostile = testId('u', 3), older = testId('c', 7), named = kChat1, stray = kChat2;
    knownProfile(peer, "Ben");
    knownProfile(hostile, "Mallory");
    signIn();
    const QString refusal = "the conversation " + stray + " is not a direct conversation of " + peer + " (that is " + named + ")";
    struct Device {
        const char* name;
        QString peersChat;        // the peer's direct chat before, with one message
        bool namedIsPlaceholder;  // the named conversation's row waits for its peer, with one message
        QString arrivesIn;        // the conversation of the message
        QString sender;
        QStringList members;      // the server's members of that conversation
        bool refused;
    };
    const Device devices[] = {
        {"an older chat; the named conversation's message comes", older, false, named, peer, {kOwnerA, peer}, false},
        {"an older chat; the named conversation's placeholder learns its peer", older, true, named, peer, {}, false},
        {"the named chat; a stray conversation's message comes", named, false, stray, peer, {kOwnerA, peer}, false},
        {"an older chat; a stray conversation's message comes", older, false, stray, peer, {kOwnerA, peer}, false},
        {"the named chat; my own message in a stray conversation", named, false, stray, kOwnerA, {kOwnerA, peer}, false},
        {"a third party's conversation with the peer, without me", named, false, stray, hostile, {hostile, peer}, true},
    };
    for (const Device& d : devices) {
        SCOPED_TRACE(d.name);
        db().execute("DELETE FROM chats");
        db().execute("DELETE FROM messages");
        db().createChat(direct(d.peersChat, peer));
        db().insert(message(1, d.peersChat));
        if (d.namedIsPlaceholder) {
            db().createChat(chat::directChatRow(named, "unknown"));
            db().insert(message(2, named));
        } else {
            expectGet("conversations", QJsonObject{{"is_group", false}, {"name", QJsonValue()}});
            expectGet("participants", members(d.members));
        }
        server.expect("POST", "/rest/v1/rpc/get_or_create_direct_conversation", Reply::json(200, QJsonValue(named)));
        // The stray conversation's members are read again before it joins the pair's chat.
        if (d.arrivesIn == stray) expectGet("participants", members(d.members));
        std::optional<Chat> answered;
        const QString error = errorText([&] { answered = resolve(d.arrivesIn, d.sender); });
        EXPECT_EQ(error, d.refused ? refusal : QStringLiteral("no error"));
        if (!d.refused) {
            ASSERT_TRUE(answered);
            EXPECT_EQ(answered->id, named);
        }
        QStringList chats;
        for (const auto& row : db().select("SELECT id FROM chats")) chats << row.at(0).toText();
        EXPECT_EQ(chats, QStringList{named});
        EXPECT_EQ(db().getDirectChatWithUser(peer)->id, named);
        EXPECT_EQ(db().select("SELECT COUNT(*) FROM messages WHERE conversation_id = ?", {named}).front().at(0).toInteger(),
                  d.namedIsPlaceholder ? 2 : 1);
        EXPECT_EQ(server.pendingExpectations(), 0);
    }
}

// A placeholder row of a stray conversation learns that its sender is a peer whose chat is
// the pair's: the row and its messages join that chat.
TEST_F(ResolutionTest, AStrayPlaceholderOfThePairJoinsThePairsChat) {
    const QString peer = testId('u', 2), named = kChat1, stray = kChat2;
    knownProfile(peer, "Ben");
    signIn();
    db().createChat(direct(named, peer));
    db().insert(message(1, named));
    db().createChat(chat::directChatRow(stray, "unknown"));
    db().insert(message(2, stray));
    server.expect("POST", "/rest/v1/rpc/get_or_create_direct_conversation", Reply::json(200, QJsonValue(named)));
    expectGet("participants", members({kOwnerA, peer}));
    EXPECT_EQ(resolve(stray, peer).id, named);
    EXPECT_FALSE(db().getChatById(stray));
    EXPECT_EQ(db().select("SELECT COUNT(*) FROM messages WHERE conversation_id = ?", {named}).front().at(0).toInteger(), 2);
}

TEST(ResolveDirectPeer, TwoMembersNameThePeer) {
    const QString me = "me", a = "a", b = "b";
    struct Case {
        QStringList members;
        std::optional<QString> sender;
        QString peer;
    };
    const QList<Case> cases{
        {{me, a}, b, a}, {{a, b}, a, b}, {{a, b}, std::nullopt, a}, {{a}, b, b}, {{a, b, me}, std::nullopt, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members.join(',').toStdString());
        EXPECT_EQ(chat::ConversationResolution::resolveDirectPeerUserId(c.members, me, c.sender), c.peer);
    }
    EXPECT_THROW(chat::ConversationResolution::resolveDirectPeerUserId({me, me}, me, std::nullopt), std::exception);
}

}  // namespace
}  // namespace velm::test
