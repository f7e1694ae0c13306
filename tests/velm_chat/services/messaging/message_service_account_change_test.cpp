// Tasks of the messaging service that wait on the network while account A signs out and
// account B signs in on this device: whatever they write after the wait would land in B's
// chat database, so they write nothing there.
#include "tests/velm_chat/services/messaging/messaging_fixture.h"

#include "core/completer.h"
#include "tests/support/event_wait.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/profile_lookup.h"
#include "velm_chat/services/messaging/pending_message_queue.h"
#include "platform/preferences.h"

#include <QFile>

#include <gtest/gtest.h>

namespace velm::test {
namespace {

const QString kGroup = QStringLiteral("c0000000-0000-4000-8000-000000000009");
const QString kNewcomer = QStringLiteral("33333333-3333-4333-8333-333333333333");

QCoro::Task<std::vector<chat::profile_lookup::ProfileRow>> heldProfiles(std::shared_ptr<core::Completer<void>> gate,
                                                                       QStringList ids) {
    co_await gate->wait();
    std::vector<chat::profile_lookup::ProfileRow> rows;
    for (const QString& id : ids) rows.push_back({id, QStringLiteral("newcomer"), QStringLiteral("Newcomer")});
    co_return rows;
}

class AccountChangeTest : public MessagingTest {
protected:
    AccountChangeTest() {
        db().insert(chat::ChatsCompanion::insert(kGroup, "group", "[\"" + kOwnerA + "\",\"" + kOwnerB + "\"]", "{}",
                                                 "[\"" + kOwnerA + "\"]", "{}"));
        make();
    }
    ~AccountChangeTest() override { chat::profile_lookup::setReader({}); }

    // A signs out and B signs in: B's chat database is the one installed from here on.
    void switchToB() {
        user = kOwnerB;
        signOut();
        run(chat::ChatSession::install(chat::AccountId(kOwnerB), chat::SessionOwner::host));
        ASSERT_EQ(chat::ChatSession::current()->account().owner(), kOwnerB);
    }
    int messagesIn(const QString& chat) { return int(db().getMessagesForChat(chat, 1000, 0).size()); }
    // The backend client signed in as B too, as after a real sign-in: calls carry B's token.
    void signInBOnTheClient() {
        transport->handler = [](const supabase::HttpRequest&) {
            return answer(QJsonObject{{"access_token", "token-b"},
                                      {"token_type", "bearer"},
                                      {"expires_in", 3600},
                                      {"refresh_token", "refresh-b"},
                                      {"user", QJsonObject{{"id", kOwnerB}}}});
        };
        run(supabase::SupabaseClient::instance().auth().signInWithPassword("b@example.org", "b-long-password"));
        transport->handler = nullptr;
    }
};

TEST_F(AccountChangeTest, AGroupNoticeWhoseNamesArriveAfterASwitchWritesNothing) {
    auto gate = std::make_shared<core::Completer<void>>();
    chat::profile_lookup::setReader([gate](QStringList ids) { return heldProfiles(gate, std::move(ids)); });
    PendingTask<bool> sending(service->sendGroupMemberAddedNotice({kNewcomer}, kGroup));
    ASSERT_FALSE(sending.done()) << "waiting for the newcomer's name";

    switchToB();
    db().insert(chat::ChatsCompanion::insert(kGroup, "group", "[\"" + kOwnerA + "\",\"" + kOwnerB + "\"]", "{}",
                                             "[\"" + kOwnerA + "\"]", "{}"));
    gate->complete();
    ASSERT_TRUE(sending.wait());
    EXPECT_FALSE(sending.value());
    EXPECT_FALSE(db().getUserById(kNewcomer).has_value()) << "A's lookup is not B's contact";
    EXPECT_EQ(messagesIn(kGroup), 0) << "A's notice is not in B's group";
}

// A removal whose removed member's name arrives after a switch: the removal must not be made
// under B's token or in B's chats, with or without a notice.
TEST_F(AccountChangeTest, ARemovalWhoseNameArrivesAfterASwitchCallsNothingAsTheNextAccount) {
    auto gate = std::make_shared<core::Completer<void>>();
    chat::profile_lookup::setReader([gate](QStringList ids) { return heldProfiles(gate, std::move(ids)); });
    PendingTask<QStringList> removing(service->removeGroupMemberWithNotice(kGroup, kNewcomer));
    ASSERT_FALSE(removing.done()) << "waiting for the removed member's name";

    switchToB();
    signInBOnTheClient();
    const QString members = "[\"" + kOwnerA + "\",\"" + kOwnerB + "\",\"" + kNewcomer + "\"]";
    db().insert(chat::ChatsCompanion::insert(kGroup, "group", members, "{}", "[\"" + kOwnerB + "\"]", "{}"));
    const size_t before = transport->requests.size();
    gate->complete();
    ASSERT_TRUE(removing.wait(2000)) << "a removal under B's token waits on its request";
    EXPECT_THROW(removing.value(), std::runtime_error);
    QStringList asB;
    for (size_t i = before; i < transport->requests.size(); ++i) asB << transport->requests[i].url.path();
    EXPECT_TRUE(asB.isEmpty()) << "no call as B: " << asB.join(", ").toStdString();
    EXPECT_EQ(messagesIn(kGroup), 0) << "A's notice is not in B's group";
    EXPECT_EQ(db().getChatById(kGroup)->participantIds, members) << "B's group keeps its member";
}

// A text whose conversation kind is answered after a switch: A's sealed text is never
// inserted under B's token; its row waits in A's database for A's next sign-in.
TEST_F(AccountChangeTest, ATextSealedAfterASwitchIsNotInsertedAsTheNextAccount) {
    PendingTask<bool> sending(service->sendMessage(QStringLiteral("hello"), kChat1));
    ASSERT_TRUE(waitUntil([&] { return !transport->held.empty(); })) << "asking what kind of conversation it is";
    ASSERT_TRUE(transport->requests.back().url.path().endsWith("/rest/v1/conversations"));

    switchToB();
    signInBOnTheClient();
    const size_t before = transport->requests.size();
    size_t next = transport->held.size();
    transport->held.back()->complete({200, {{"Content-Type", "application/json"}}, QByteArray(R"([{"is_group":false}])")});
    // The peer is read next; every read is answered, and the first insert ends the wait.
    while (waitUntil([&] { return sending.done() || transport->held.size() > next; }, 2000) && !sending.done()) {
        if (transport->requests.back().url.path().endsWith("/rest/v1/messages")) break;
        transport->held[next++]->complete({200, {{"Content-Type", "application/json"}},
                                           QByteArray("[{\"user_id\":\"") + kOwnerB.toUtf8() + "\"}]"});
    }
    ASSERT_TRUE(sending.done()) << "an insert under B's token waits on its request";
    EXPECT_FALSE(sending.value());
    QStringList asB;
    for (size_t i = before; i < transport->requests.size(); ++i) asB << transport->requests[i].url.path();
    EXPECT_FALSE(asB.contains(QStringLiteral("/rest/v1/messages"))) << "calls as B: " << asB.join(", ").toStdString();
    EXPECT_EQ(messagesIn(kChat1), 0) << "A's text is not in B's chat";
}

TEST_F(AccountChangeTest, AReactionAnsweredAfterASwitchLeavesTheNextAccountsChatAlone) {
    addMessage(1, kOwnerB);
    PendingTask<bool> reacting(service->sendReaction(kChat1, QStringLiteral("👍"), testId('m', 1), kOwnerB));
    // What the send reads before the row goes out is answered: a direct conversation.
    size_t asked = 0;
    for (;;) {
        ASSERT_TRUE(waitUntil([&] { return transport->held.size() > asked; })) << "the reaction row is on its way";
        asked = transport->held.size();
        const QString path = transport->requests.back().url.path();
        if (path.endsWith("/rest/v1/messages")) break;
        ASSERT_TRUE(path.endsWith("/rest/v1/conversations")) << path.toStdString();
        transport->held.back()->complete(
            {200, {{"Content-Type", "application/json"}}, QByteArray(R"([{"is_group":false}])")});
    }

    // B's database holds the same conversation and message: A and B talk to each other.
    switchToB();
    db().insert(ChatDbFixture::direct(kChat1, kOwnerA));
    addMessage(1, kOwnerB);
    const std::optional<QString> lastBefore = db().getChatById(kChat1)->lastMessageId;
    transport->held.back()->complete(answer(QJsonObject{{"id", "r-1"}, {"created_at", "2026-12-17T01:00:00Z"}}, 201));
    ASSERT_TRUE(reacting.wait());
    EXPECT_FALSE(reacting.value());
    EXPECT_EQ(db().getChatById(kChat1)->lastMessageId, lastBefore) << "no preview of A's reaction in B's chat list";
}

// A send that found no one signed in waits for the sign-in to come back; when the one who
// comes is another account (after no session at all, or after A's session ended), the send
// is not that account's: it stores nothing, queues nothing and calls nothing.
TEST_F(AccountChangeTest, ASendBegunWithNoOneSignedInTakesNoOwnerAfterItsWait) {
    struct Case {
        const char* name;
        bool picture;
        bool withSession;  // begun under A's session, with the sign-in lost for a moment
    };
    const Case cases[] = {
        {"a text with no session", false, false},
        {"a text under A's session", false, true},
        {"a picture with no session", true, false},
        {"a picture under A's session", true, true},
    };
    QFile photo(dirs.file(QStringLiteral("photo.jpg")));
    ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
    photo.write(QByteArray(2048, 'p'));
    photo.close();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        user = kOwnerA;
        signOut();
        run(chat::ChatSession::install(chat::AccountId(kOwnerA), chat::SessionOwner::host));
        make();
        logs.reset();
        user.reset();
        if (!c.withSession) signOut();
        chat::MessageService::MediaMessageOptions options;
        options.fileSizeBytes = photo.size();
        PendingTask<bool> sending(c.picture ? service->sendImageMessage(std::nullopt, kChat1, photo.fileName(), options)
                                            : service->sendMessage(QStringLiteral("hello"), kChat1));
        ASSERT_FALSE(sending.done()) << "waiting for the sign-in";

        switchToB();
        const size_t before = transport->requests.size();
        for (int i = 0; i < 20 && !sending.done(); ++i) {
            advance(300);
            waitForEvents(1);
        }
        ASSERT_TRUE(sending.done());
        EXPECT_FALSE(sending.value());
        EXPECT_TRUE(logs.contains("no session of the account signed in meanwhile"))
            << logs.texts().join("\n").toStdString();
        EXPECT_EQ(messagesIn(kChat1), 0) << "nothing in B's chat";
        EXPECT_TRUE(db().getAllChats().empty()) << "no chat made in B's database";
        EXPECT_TRUE(chat::pending_message_queue::read().empty()) << "nothing queued for anyone";
        EXPECT_EQ(transport->requests.size(), before) << "nothing called as B";
    }
}

}  // namespace
}  // namespace velm::test
