// The background ingest over a chat database of account A and a backend client whose calls a
// fake transport answers: who a row's notification names, which people rows it writes, when
// a stored row counts as new, and where a reaction may land.
#include "velm_chat/services/background/background_ingest.h"
#include "velm_chat/services/background/background_reactions.h"

#include "supabase/auth_client.h"
#include "tests/support/jwt_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_notifications.h"
#include "tests/velm_chat/services/delivery_fixture.h"
#include "velm_chat/services/background/background_services.h"
#include "velm_chat/services/background/background_session.h"
#include "velm_chat/services/data/bg_write_port.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/friendship/notification_service.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace velm::test {
namespace {

const QString kCarla = testId('u', 1);
const QString kDieter = testId('u', 2);

class BackgroundIngestTest : public DeliveryTest {
protected:
    BackgroundIngestTest() {
        transport->handler = [](const supabase::HttpRequest& r) {
            if (r.url.path().endsWith("/rpc/update_message_status_batch")) return promotedAll(r);
            return supabase::HttpResponse{200, {{"Content-Type", "application/json"}}, "[]"};
        };
        const QString token = makeJwt({{"sub", kOwnerA}, {"exp", double(core::clock().nowMs() / 1000 + 3600)}});
        run(supabase::SupabaseClient::instance().auth().setSession(token, "refresh"));
        auto group = chat::ChatsCompanion::insert(kChat2, "group", "[\"" + kOwnerA + "\",\"" + kCarla + "\",\"" + kDieter + "\"]",
                                                  "{}", "[]", "{}");
        group.name = QStringLiteral("Elternrat");
        db().insert(group);
        db().insert(chat::UsersCompanion::insert(kCarla, "carla", "Carla C", "system"));
        db().insert(chat::UsersCompanion::insert(kDieter, "dieter", "Dieter D", "system"));
        services->encryption = [] {
            return std::make_shared<chat::EncryptionService>(
                std::make_shared<chat::SupabaseEncryptionBackend>(chat::SupabaseEncryptionBackend::throughQueryService()));
        };
    }
    ~BackgroundIngestTest() override { chat::NotificationService::drop(); }

    static QJsonObject row(int n, const QString& chat, const QString& sender, const QString& content,
                           qint64 atMs = 1735000000000LL) {
        return {{"id", testId('m', n)},
                {"conversation_id", chat},
                {"sender_id", sender},
                {"content", content},
                {"message_type", "text"},
                {"is_encrypted", false},
                {"created_at", core::DateTime::fromMillisecondsSinceEpoch(atMs + n * 1000LL, true).toIso8601String()}};
    }
    static QJsonObject conversation(const QString& chat, QList<QJsonObject> rows, QJsonArray participants = {}) {
        QJsonArray messages;
        for (const auto& r : rows) messages.append(r);
        return {{"id", chat}, {"name", ""}, {"is_group", chat == kChat2}, {"participants", participants},
                {"messages", messages}};
    }
    void ingest(QList<QJsonObject> conversations, const QString& wakeSender = kCarla, const QString& label = "Carla C") {
        run(chat::background_ingest::processConversations(std::move(conversations),
                                                          chat::background_ingest::Wake{wakeSender, label, false},
                                                          services));
    }
    // The per-message popups, not the conversations' summaries.
    QList<platform::LocalNotification> messagePopups() const {
        QList<platform::LocalNotification> out;
        for (const auto& n : notifications.shown) {
            if (!n.isGroupSummary) out << n;
        }
        return out;
    }
    chat::User user(const QString& id) { return *chat::DatabaseService::instance().getUserById(id); }

    RecordingNotifications notifications;
    std::shared_ptr<chat::BackgroundServices> services = std::make_shared<chat::BackgroundServices>();
};

// A group batch holds rows of several people: each popup names the row's own sender, not the
// one the push named.
TEST_F(BackgroundIngestTest, EachRowOfAGroupBatchIsNamedByItsOwnSender) {
    LogCapture logs;
    ingest({conversation(kChat2, {row(1, kChat2, kCarla, "Kuchen?"), row(2, kChat2, kDieter, "Ich bringe Saft")})});
    // The notified texts never reach the log.
    EXPECT_FALSE(logs.contains("Kuchen?"));
    EXPECT_FALSE(logs.contains("Ich bringe Saft"));

    const auto popups = messagePopups();
    ASSERT_EQ(popups.size(), 2);
    EXPECT_EQ(popups[0].title, "Elternrat");
    EXPECT_EQ(popups[0].body, "Carla C: Kuchen?");
    EXPECT_EQ(popups[1].body, "Dieter D: Ich bringe Saft");
    EXPECT_EQ(statusOf(1), "delivered");
    EXPECT_EQ(statusOf(2), "delivered");
}

// Participants keep the name they chose; a sender missing from the list gets a placeholder
// only when nobody of that id is stored.
TEST_F(BackgroundIngestTest, ParticipantsGetTheirDisplayNameAndPlaceholdersNeverOverwriteARow) {
    const QString paula = testId('u', 3);
    const QString stranger = testId('u', 4);
    const QJsonArray participants{
        QJsonObject{{"id", paula}, {"username", "paula"}, {"display_name", "Paula P"}},
        QJsonObject{{"id", kCarla}, {"username", "carla"}, {"display_name", QJsonValue::Null}},
    };
    ingest({conversation(kChat2,
                         {row(1, kChat2, paula, "a"), row(2, kChat2, kDieter, "b"), row(3, kChat2, stranger, "c")},
                         participants)});

    struct Case {
        QString id, displayName, username;
    };
    const Case cases[] = {
        {paula, "Paula P", "paula"},                                        // its display name
        {kCarla, "carla", "carla"},                                         // no display name: the user name
        {kDieter, "Dieter D", "dieter"},                                    // stored, not listed: kept
        {stranger, "User " + stranger.left(8), "user_" + stranger.left(8)},  // unknown: a placeholder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        EXPECT_EQ(user(c.id).displayName, c.displayName);
        EXPECT_EQ(user(c.id).username, c.username);
    }
}

// A row is new only when its id is not stored, however many newer rows the chat holds: an old
// stored row fetched again is neither notified nor acknowledged a second time.
TEST_F(BackgroundIngestTest, AStoredRowBehindTheNewestHundredIsNotNew) {
    addMessage(1, kOwnerB, "delivered");
    for (int n = 2; n <= 102; ++n) addMessage(n, kOwnerB, "delivered");
    transport->requests.clear();

    ingest({conversation(kChat1, {row(1, kChat1, kOwnerB, "message 1", 1735000000000LL - 1000)})}, kOwnerB, "bob");

    EXPECT_TRUE(messagePopups().isEmpty());
    EXPECT_TRUE(calls("update_message_status_batch").empty());
}

// A reaction names its parent by id only: it is applied when the parent lies in the
// reaction's own conversation, and ignored when it lies in another.
TEST_F(BackgroundIngestTest, AReactionLandsOnlyOnAParentOfItsOwnConversation) {
    auto parent = ChatDbFixture::message(1, kChat1, kOwnerA);
    db().insert(parent);
    struct Case {
        const char* name;
        QString conversation;
        bool applied;
    };
    const Case cases[] = {{"another conversation", kChat2, false}, {"its conversation", kChat1, true}};
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString reactor = c.conversation == kChat1 ? kOwnerB : kDieter;
        QJsonObject reaction = row(++n, c.conversation, reactor, "👍");
        reaction["message_type"] = "reaction";
        reaction["reply_to_message_id"] = testId('m', 1);
        ingest({conversation(c.conversation, {reaction})}, reactor, "someone");

        const QString reactions = chat::DatabaseService::instance().getMessageById(testId('m', 1))->reactions;
        EXPECT_EQ(reactions.contains(reactor), c.applied) << reactions.toStdString();
        EXPECT_FALSE(chat::DatabaseService::instance().getMessageById(testId('m', n)).has_value())
            << "a reaction is never stored as a message";
    }
}

// A stored row's popup says what came by its type, as the push path composes it: a media
// row by its kind, a contact by its name, a text as written, an edit marked as one.
TEST_F(BackgroundIngestTest, APopupsBodyFollowsTheRowsTypeAndItsEdit) {
    struct Case {
        const char* type;
        QString content;
        bool edited;
        QString body;
    };
    const Case cases[] = {
        {"voice", "", false, "🎤 Voice message"},
        {"image", "", false, "📷 Photo"},
        {"video", "", false, "🎬 Video"},
        {"document", "", false, "📄 Document"},
        {"gif", "", false, "🎞️ GIF"},
        {"sticker", "", false, "🎨 Sticker"},
        {"contact", R"({"name":"Anna Beispiel"})", false, "👤 Anna Beispiel"},
        {"contact", "not a card", false, "👤 Contact"},
        {"text", "Bis morgen", false, "Bis morgen"},
        {"text", "", false, "New message"},
        {"text", "Neue Uhrzeit", true, "Edited: Neue Uhrzeit"},
        {"text", " ", true, "Edited a message"},
    };
    QList<QJsonObject> rows;
    int n = 0;
    for (const Case& c : cases) {
        QJsonObject r = row(++n, kChat1, kOwnerB, c.content);
        r["message_type"] = c.type;
        if (c.edited) r["is_edited"] = true;
        rows << r;
    }
    ingest({conversation(kChat1, rows)}, kOwnerB, "bob");
    QStringList bodies;
    for (const auto& popup : messagePopups()) bodies << popup.body;
    QStringList expected;
    for (const Case& c : cases) expected << c.body;
    EXPECT_EQ(bodies, expected);
}

// The log tells why a reaction's acknowledgement failed: the server's error, not only the
// reaction's id.
TEST_F(BackgroundIngestTest, AReactionsFailedAcknowledgementIsLoggedWithTheServersError) {
    LogCapture logs;
    db().insert(ChatDbFixture::message(1, kChat1, kOwnerA));
    transport->handler = [](const supabase::HttpRequest& r) {
        if (r.url.path().endsWith("/rpc/update_message_status_batch")) {
            return answer(QJsonObject{{"success", false}, {"error", "too many updates"}});
        }
        return supabase::HttpResponse{200, {{"Content-Type", "application/json"}}, "[]"};
    };
    QJsonObject reaction = row(11, kChat1, kOwnerB, "👍");
    reaction["message_type"] = "reaction";
    reaction["reply_to_message_id"] = testId('m', 1);
    ingest({conversation(kChat1, {reaction})}, kOwnerB, "bob");
    EXPECT_TRUE(logs.contains("REACTION: Failed to mark as delivered: too many updates"));
    EXPECT_FALSE(logs.contains("REACTION: Failed to mark as delivered: " + testId('m', 11)));
}

// The context had another account's database installed: the push belongs to the account the
// stored tokens sign in, and its rows go into that account's own database only.
TEST_F(BackgroundIngestTest, APushForAnotherAccountWritesOnlyItsOwnDatabase) {
    run(chat::ChatSession::uninstall());
    run(chat::ChatSession::install(chat::AccountId(kOwnerB), chat::SessionOwner::isolate, QStringLiteral("bg")));
    EXPECT_ANY_THROW(ingest({conversation(kChat1, {row(1, kChat1, kOwnerB, "hallo")})}, kOwnerB, "bob"))
        << "the ingest never writes into a database that is not the signed-in user's";

    const auto session = run(chat::background_session::sessionOfSignedInClient(QStringLiteral("bg")));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->account().owner(), kOwnerA);
    ingest({conversation(kChat1, {row(1, kChat1, kOwnerB, "hallo")})}, kOwnerB, "bob");
    EXPECT_EQ(chat::DatabaseService::instance().getMessageById(testId('m', 1))->content, "hallo");

    run(chat::ChatSession::uninstall());
    run(chat::ChatSession::install(chat::AccountId(kOwnerB), chat::SessionOwner::isolate, QStringLiteral("bg")));
    EXPECT_FALSE(chat::DatabaseService::instance().getMessageById(testId('m', 1)).has_value());
    run(chat::ChatSession::uninstall());
    run(chat::ChatSession::install(chat::AccountId(kOwnerA), chat::SessionOwner::host));
}

// A sender the ingest knows only by the stand-in it stored is named by the push that named
// them; a stand-in the push did not name stays anonymous, never "User 1a2b3c4d".
TEST_F(BackgroundIngestTest, ASenderKnownOnlyAsAPlaceholderIsNamedByThePush) {
    const QString greta = testId('g', 5);
    const QString hans = testId('h', 6);
    ingest({conversation(kChat2, {row(1, kChat2, greta, "Hallo"), row(2, kChat2, hans, "Moin")})}, greta, "Greta");
    // The stand-ins are stored by now: a second wake-up meets them as rows.
    ingest({conversation(kChat2, {row(3, kChat2, greta, "Noch da?")})}, greta, "Greta");

    const auto popups = messagePopups();
    QStringList bodies;
    for (const auto& p : popups) bodies << p.body;
    EXPECT_EQ(bodies, (QStringList{"Greta: Hallo", "Someone: Moin", "Greta: Noch da?"}));
    EXPECT_EQ(user(greta).displayName, "User " + greta.left(8)) << "the stored stand-in itself is the one described";
}

// Two unknown senders whose ids begin alike each get a stand-in, and every message is stored.
TEST_F(BackgroundIngestTest, TwoUnknownSendersWhoseIdsBeginAlikeAreBothStoredWithTheirMessages) {
    const QString first = QStringLiteral("a1b2c3d4-0000-4000-8000-000000000001");
    const QString second = QStringLiteral("a1b2c3d4-0000-4000-8000-000000000002");
    ingest({conversation(kChat2, {row(1, kChat2, first, "Hallo"), row(2, kChat2, second, "Moin")})}, first, "Ida");
    EXPECT_TRUE(chat::DatabaseService::instance().getMessageById(testId('m', 1)).has_value());
    EXPECT_TRUE(chat::DatabaseService::instance().getMessageById(testId('m', 2)).has_value());
    EXPECT_EQ(user(first).username, "user_a1b2c3d4");
    EXPECT_NE(user(second).username, user(first).username);
    EXPECT_EQ(user(second).displayName, "User a1b2c3d4");
}

// The chat list's line of a reaction is written under the reactor, in the words of its chat.
TEST_F(BackgroundIngestTest, AReactionsChatPreviewIsWrittenByItsReactor) {
    auto inDirect = ChatDbFixture::message(1, kChat1, kOwnerA);
    db().insert(inDirect);
    auto inGroup = ChatDbFixture::message(2, kChat2, kOwnerA);
    inGroup.content = QStringLiteral("Wer bringt am Freitag den Kuchen mit?");
    db().insert(inGroup);
    struct Case {
        QString chat, reactor, parent, text;
    };
    const Case cases[] = {
        {kChat1, kOwnerB, testId('m', 1), "Reacted 👍 to your message"},
        {kChat2, kCarla, testId('m', 2), "reacted 👍 to: 'Wer bringt am Freitag den Kuch…'"},
    };
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        QJsonObject reaction = row(++n, c.chat, c.reactor, "👍");
        reaction["message_type"] = "reaction";
        reaction["reply_to_message_id"] = c.parent;
        ingest({conversation(c.chat, {reaction})}, c.reactor, "someone");

        const auto chat = chat::DatabaseService::instance().getChatById(c.chat);
        ASSERT_TRUE(chat);
        EXPECT_EQ(chat->lastMessageText.value_or(""), c.text);
        EXPECT_EQ(chat->lastMessageSenderId.value_or(""), c.reactor);
        EXPECT_EQ(chat->lastMessageId.value_or(""), testId('m', n));
    }
}

// B writes in a second direct conversation of the pair (the server names the first for the
// pair): its text, and its reaction to one of A's messages there, are stored, signalled and
// notified in the pair's one chat. A sender who is not of the pair is refused and writes
// nothing into it.
TEST_F(BackgroundIngestTest, ASecondConversationOfThePairLandsInThePairsChat) {
    const QString second = QStringLiteral("c0000000-0000-4000-8000-000000000003");
    const QString mallory = testId('u', 9);
    transport->handler = [](const supabase::HttpRequest& r) {
        const QString path = r.url.path();
        const auto json = [](const QByteArray& text) {
            return supabase::HttpResponse{200, {{"Content-Type", "application/json"}}, text};
        };
        if (path.endsWith("/rpc/update_message_status_batch")) return promotedAll(r);
        if (path.endsWith("/rpc/get_or_create_direct_conversation")) return json('"' + kChat1.toUtf8() + '"');
        if (path.endsWith("/rest/v1/conversations")) return json(R"({"is_group":false,"name":null,"avatar_url":null})");
        if (path.endsWith("/rest/v1/participants")) {
            QJsonArray rows;
            for (const QString& id : {kOwnerA, kOwnerB}) {
                rows.append(QJsonObject{{"user_id", id}, {"left_at", QJsonValue()}, {"invite_status", "accepted"}});
            }
            return json(QJsonDocument(rows).toJson(QJsonDocument::Compact));
        }
        return json("[]");
    };
    auto mine = ChatDbFixture::message(1, kChat1, kOwnerA);
    db().insert(mine);
    QList<QJsonObject> inserted;
    chat::BgWritePort port([&](const QJsonObject& signal) { inserted << signal; });
    port.setup();

    QJsonObject reaction = row(2, second, kOwnerB, "👍");
    reaction["message_type"] = "reaction";
    reaction["reply_to_message_id"] = testId('m', 1);
    ingest({conversation(second, {reaction, row(3, second, kOwnerB, "in the second conversation")})}, kOwnerB, "bob");
    drainEvents();

    const auto text = chat::DatabaseService::instance().getMessageById(testId('m', 3));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->conversationId, kChat1);
    EXPECT_EQ(text->content, "in the second conversation");
    EXPECT_TRUE(chat::DatabaseService::instance().getMessageById(testId('m', 1))->reactions.contains(kOwnerB));
    EXPECT_FALSE(chat::DatabaseService::instance().getChatById(second));
    EXPECT_EQ(chat::DatabaseService::instance().getChatById(kChat1)->lastMessageId.value_or(""), testId('m', 3));
    ASSERT_EQ(inserted.size(), 1);
    EXPECT_EQ(inserted[0].value("convId").toString(), kChat1);
    const auto popups = messagePopups();
    ASSERT_EQ(popups.size(), 2);
    for (const auto& p : popups) EXPECT_EQ(p.group, "conversation_" + kChat1);
    EXPECT_EQ(statusOf(3), "delivered");

    // Mallory is no member of that conversation: the batch is refused.
    EXPECT_ANY_THROW(ingest({conversation(second, {row(4, second, mallory, "let me in")})}, mallory, "mallory"));
    EXPECT_FALSE(chat::DatabaseService::instance().getMessageById(testId('m', 4)));
    EXPECT_FALSE(chat::DatabaseService::instance().getChatById(second));
    EXPECT_EQ(messagePopups().size(), 2);
}

TEST(BackgroundReactionTexts, ThePreviewByChatAndReactorAndTheSnippetByParentType) {
    const auto parent = [](const QString& type, const QString& content = {}) {
        chat::Message m;
        m.type = type;
        if (!content.isEmpty()) m.content = content;
        return m;
    };
    struct Case {
        bool group, mine;
        QString emoji;
        chat::Message parent;
        std::optional<QString> text;
    };
    const QString thirty = QString(30, QLatin1Char('a'));
    const QString longEmoji = QString(190, QLatin1Char('x'));
    const Case cases[] = {
        {true, false, "❤️", parent("text", "Bis morgen"), QString("reacted ❤️ to: 'Bis morgen'")},
        {false, true, "❤️", parent("text", "Bis morgen"), QString("You reacted ❤️ to: 'Bis morgen'")},
        {false, false, "❤️", parent("text", "Bis morgen"), QString("Reacted ❤️ to your message")},
        {true, false, "👍", parent("text", thirty), "reacted 👍 to: '" + thirty + "'"},
        {true, false, "👍", parent("text", thirty + "b"), "reacted 👍 to: '" + thirty + "…'"},
        {true, false, "👍", parent("text"), QString("reacted 👍 to: ''")},
        {true, false, "👍", parent("image"), QString("reacted 👍 to: '📷 Image'")},
        {true, false, "👍", parent("video"), QString("reacted 👍 to: '🎬 Video'")},
        {true, false, "👍", parent("audio"), QString("reacted 👍 to: '🎤 Voice message'")},
        {true, false, "👍", parent("voice"), QString("reacted 👍 to: '🎤 Voice message'")},
        {true, false, "👍", parent("voice_note"), QString("reacted 👍 to: '🎤 Voice message'")},
        {true, false, "👍", parent("document"), QString("reacted 👍 to: '📄 Document'")},
        {true, false, "👍", parent("gif"), QString("reacted 👍 to: '🎞️ GIF'")},
        {true, false, "👍", parent("sticker"), QString("reacted 👍 to: '🎨 Sticker'")},
        {true, false, "👍", parent("contact"), QString("reacted 👍 to: 'Attachment'")},
        {false, false, "", parent("text", "Bis morgen"), std::nullopt},
        // Over 200 characters: the first 197 and "...".
        {false, false, longEmoji, parent("text"),
         ("Reacted " + longEmoji + " to your message").left(197) + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent.type.toStdString() + " " + c.emoji.left(8).toStdString());
        EXPECT_EQ(chat::background_reactions::previewText(c.group, c.mine, c.emoji, c.parent), c.text);
    }
}

}  // namespace
}  // namespace velm::test
