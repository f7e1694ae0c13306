// The conversation list of one account follows a message that another account really sent
// through the local backend: B reads A's row from the server as B and stores it the way
// received messages are stored, and B's list moves the chat up with its preview and unread
// count. A third account is refused the row.
#include "tests/backend/http/backend_client.h"
#include "tests/support/fake_clock.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/chat_message.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"
#include "velm_rodavuz/services/navigator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendUser;
using test::runTask;

namespace {

// Plays both ends of a delivery in one process: Ada writes through plain backend requests, and
// Ben's side is the installed chat session with a ChatListScreenState over its database. The test
// seeds two chats, creates the list, then copies the server's row into a ChatMessage and stores it
// through DatabaseService. Nothing tells the list about the new message, so it has to notice the
// change in the database itself. The session must be open before db() is used and must stay open
// until the list is gone.
QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

class ChatListOnDevserver : public ::testing::Test {
protected:
    ChatListOnDevserver() {
        // The accounts come first because the session is installed under the id that Ben's sign-up
        // returns.
        ada = backend.signUp("Ada");
        ben = backend.signUp("Ben");
        runTask(chat::ChatSession::install(chat::AccountId(ben.id), chat::SessionOwner::host));
    }
    ~ChatListOnDevserver() override {
        // The list is released while its database is still open. Left to the member's own
        // destruction it would go only after this body, when the session is already uninstalled.
        state.reset();
        runTask(chat::ChatSession::uninstall());
    }

    chat::ChatDatabase& db() { return chat::ChatSession::requireDb(); }

    QString directBetween(const BackendUser& a, const BackendUser& b) {
        const auto answer = backend.send("POST", "/rest/v1/rpc/get_or_create_direct_conversation",
                                         json({{"user1_id", a.id}, {"user2_id", b.id}}), {}, a.accessToken);
        // A function that returns a value can't use ASSERT, so a failed answer is recorded here
        // and the test goes on with whatever the body held.
        EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
        return answer.json.toString();
    }
    // A reader without access gets 200 and an empty array, not an error, so callers tell a refusal
    // by the missing row.
    QJsonArray messageAs(const BackendUser& reader, const QString& id) {
        const auto read = backend.send("GET", "/rest/v1/messages?id=eq." + id, {}, {}, reader.accessToken);
        EXPECT_EQ(read.status, 200) << read.body.toStdString();
        return read.json.toArray();
    }

    // The folder and preferences come before the other members, so they are in place when the
    // constructor body installs the session and are removed last.
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    BackendUser ada;
    BackendUser ben;
    core::ProviderScope scope;
    app::Navigator navigator;
    std::unique_ptr<app::ChatListScreenState> state;
};

TEST_F(ChatListOnDevserver, AMessageFromAnotherAccountMovesItsChatUp) {
    const QString withAda = directBetween(ada, ben);
    const BackendUser cem = backend.signUp("Cem");
    const QString withCem = directBetween(cem, ben);

    // Ben's device knows both conversations; the one with Cem is newer.
    db().upsertUser(chat::UsersCompanion::insert(ada.id, ada.username, "Ada", "system"));
    db().upsertUser(chat::UsersCompanion::insert(cem.id, cem.username, "Cem", "system"));
    // Ada's chat is dated 90 minutes back (-5400 s) and Cem's 30 (-1800 s), so Cem's starts on top
    // and the new message has an order to reverse.
    for (const auto& [chatId, peer, minutesAgo] :
         {std::tuple{withAda, ada.id, 90}, std::tuple{withCem, cem.id, 30}}) {
        auto c = chat::ChatsCompanion::insert(chatId, "direct", chat::idListJson({peer}), "{}", "[]", "{}");
        c.participantId = peer;
        c.lastMessageText = QStringLiteral("earlier");
        c.lastMessageAt = core::DateTime::nowUtc().addSeconds(-60 * minutesAgo);
        db().createChat(c);
    }
    state = std::make_unique<app::ChatListScreenState>(scope, navigator);
    ASSERT_EQ(state->model().rowCount(), 2);
    ASSERT_EQ(state->model().rows()[0].chatId, withCem);

    // Ada really sends one on the server.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const auto sent = backend.send("POST", "/rest/v1/messages",
                                   json({{"id", id},
                                         {"conversation_id", withAda},
                                         {"sender_id", ada.id},
                                         {"message_type", "text"},
                                         {"content", "Are we still on for Friday?"},
                                         {"encrypted_content", "c2VjcmV0"}}),
                                   {{"Prefer", "return=representation"}}, ada.accessToken);
    ASSERT_EQ(sent.status, 201) << sent.body.toStdString();

    EXPECT_TRUE(messageAs(cem, id).isEmpty()) << "an account outside the conversation reads nothing";
    const QJsonArray rows = messageAs(ben, id);
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject row = rows.first().toObject();

    chat::ChatMessage received;
    received.id = row["id"].toString();
    received.conversationId = row["conversation_id"].toString();
    received.senderId = row["sender_id"].toString();
    received.content = row["content"].toString();
    const auto serverTime = core::DateTime::tryParse(row["created_at"].toString());
    // Without this check an unreadable time would mean dereferencing an empty optional two lines
    // down.
    ASSERT_TRUE(serverTime) << row["created_at"].toString().toStdString();
    // The server's time is later than both seeded ones, which is what lifts the chat to the top
    // and gives it the text "Just now".
    received.createdAt = *serverTime;
    received.updatedAt = *serverTime;
    runTask(chat::DatabaseService::instance().insertMessageIfNotExists(received, *serverTime));
    // The live list re-runs on the next turn of the event loop.
    runTask(core::sleep(20));

    const app::ConversationListModel& shown = state->model();
    ASSERT_EQ(shown.rowCount(), 2);
    EXPECT_EQ(shown.row(0).chatId, withAda);
    // The title is the display name stored for the user, not the username of the backend account.
    EXPECT_EQ(shown.row(0).title, QStringLiteral("Ada"));
    EXPECT_EQ(shown.row(0).preview, QStringLiteral("Are we still on for Friday?"));
    EXPECT_EQ(shown.row(0).unreadCount, 1);
    EXPECT_EQ(shown.row(0).timeText, QStringLiteral("Just now"));
    EXPECT_EQ(shown.row(1).chatId, withCem);
}

}  // namespace
