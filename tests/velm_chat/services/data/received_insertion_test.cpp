/*
 * Checks how received messages become rows in the message table, and how the chat's preview and
 * unread count follow from them. Messages are built by received(n), where n sets the id and the
 * creation time, and insert() reads the server time back from that id, so a higher number is newer
 * unless a test passes another time. Single messages go through insertMessageIfNotExists and
 * groups through insertReceivedMessages; several tests feed the same input to both and compare the
 * outcome. Results are read back from the database through chat() and row(), and failures are also
 * looked up in the captured log.
 */
#include "velm_chat/services/data/database_service.h"

#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/chat_message.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "tests/velm_chat/services/data/data_service_fixture.h"

#include <gtest/gtest.h>

#include <QJsonObject>

namespace velm::test {
namespace {

using chat::MessageType;
using core::DateTime;

// Exactly the longest text a chat preview shows whole. One unit more gives these 100 units plus
// three dots, so a chat preview can be 103 units long.
const QString k100(100, QChar('x'));

// Keeps a chat open for the scope.
class OpenChat {
public:
    // The manager is one shared instance, so the destructor has to take the id out again. An id
    // left behind would make later insertions into that chat count as read.
    explicit OpenChat(QString id) : id_(std::move(id)) { chat::ActiveChatManager::instance().pushActive(id_); }
    ~OpenChat() { chat::ActiveChatManager::instance().popActive(id_); }

private:
    QString id_;
};

// Every test starts with one direct chat, kChat1, and a user row for kOwnerA, the account's own
// user. Messages come from kOwnerB unless a test names another sender.
class ReceivedInsertionTest : public DataServiceTest {
protected:
    ReceivedInsertionTest() {
        db().insert(direct(kChat1, kOwnerB));
        // Own messages are recognised through this row.
        // WithoutTheOwnRowEveryMessageCountsAsAnotherUsers deletes it and shows the effect on the
        // unread count.
        db().upsertUser(chat::UsersCompanion::insert(kOwnerA, "alice", "Alice", "system"));
    }

    // The number n also becomes the minute of the creation time, so it has to stay below 60. Tests
    // change the remaining fields on the returned copy before inserting it.
    static chat::ChatMessage received(int n, const QString& content = "hello", MessageType type = MessageType::text,
                                      const QString& sender = kOwnerB, const QString& chatId = kChat1) {
        chat::ChatMessage m;
        m.id = testId('m', n);
        m.conversationId = chatId;
        m.senderId = sender;
        m.content = content;
        m.messageType = type;
        // Creation time is of the local kind while serverTime() gives UTC. The preview shows the
        // first, and the order of messages follows the second.
        m.createdAt = DateTime::local(2026, 2, 1, 10, n);
        m.updatedAt = m.createdAt;
        return m;
    }
    // Server times follow the message number, so a higher number is newer.
    static DateTime serverTime(int n) { return DateTime::utc(2026, 2, 1, 9, n); }
    void insert(const chat::ChatMessage& m, std::optional<QString> status = std::nullopt) {
        // The id has to end in its number as three decimal digits: 005 gives 09:05 UTC. Text that
        // is no number gives 0, so tests with odd ids or a chosen server time call the service
        // directly.
        run(service().insertMessageIfNotExists(m, serverTime(m.id.right(3).toInt()), status));
    }
    // This and row() dereference the lookup unchecked and so need an existing row. Tests that
    // expect no row ask the database itself and compare with nullopt.
    chat::Chat chat(const QString& id = kChat1) { return *db().getChatById(id); }
    chat::Message row(int n) { return *db().getMessageById(testId('m', n)); }
};

// All cases go into the same chat, and n keeps rising over both passes: 1 to 14 for the single
// insert, 15 to 28 for the batch. Each message is therefore newer than the one before and has to
// take over the preview.
TEST_F(ReceivedInsertionTest, ReceivedPreviews) {
    struct Case {
        const char* name;
        MessageType type;
        QString content;
        bool announcement;
        QString preview;
        // Set together with empty content: an encrypted message that has no readable text gets a
        // notice as its preview instead of an empty line.
        bool encrypted = false;
    };
    // A caption replaces the image label, while voice, GIF and sticker ignore their content. A
    // contact shows the name out of its JSON. An announcement gets its sign in front, but only
    // once if the text already begins with it, and the sign also goes before the encryption
    // notice.
    const std::vector<Case> cases{
        {"text of 100 units", MessageType::text, k100, false, k100},
        {"text of 101 units", MessageType::text, k100 + "y", false, k100 + "..."},
        {"image without caption", MessageType::image, "", false, "📷 Image"},
        {"image with caption", MessageType::image, "Our class", false, "Our class"},
        {"voice", MessageType::voice, "ignored", false, "🎤 Voice message"},
        {"gif", MessageType::gif, "x.gif", false, "🎞️ GIF"},
        {"sticker", MessageType::sticker, "pack/1", false, "🎨 Sticker"},
        {"contact", MessageType::contact, R"({"name":"Ada"})", false, "👤 Ada"},
        {"document without caption", MessageType::document, "", false, "📄 Document"},
        {"announcement", MessageType::text, "Trip", true, "📣 Trip"},
        {"announcement prefixed once", MessageType::text, "📣 Trip", true, "📣 Trip"},
        {"system notice", MessageType::system, "pinned a message", false, "System message"},
        {"an encrypted text stored unread", MessageType::text, "", false, "🔐 Message encrypted - refresh keys needed", true},
        {"an encrypted announcement stored unread", MessageType::text, "", true,
         "📣 🔐 Message encrypted - refresh keys needed", true},
    };
    // The single insert and the batch of ingest make their previews apart.
    int n = 0;
    for (const bool batch : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (batch ? " (batch)" : " (single)"));
            auto m = received(++n, c.content, c.type);
            m.isAnnouncement = c.announcement;
            m.isEncrypted = c.encrypted;
            if (batch) {
                run(service().insertReceivedMessages({{std::make_shared<const chat::ChatMessage>(m), serverTime(n)}}));
            } else {
                insert(m);
            }
            const chat::Chat ch = chat();
            EXPECT_EQ(ch.lastMessageText, c.preview);
            EXPECT_EQ(ch.lastMessageId, m.id);
            // A system notice leaves the preview's sender null, although the message itself
            // carries kOwnerB.
            EXPECT_EQ(ch.lastMessageSenderId,
                      c.type == MessageType::system ? std::nullopt : std::optional<QString>(kOwnerB));
            // The preview takes the message's own creation time, not the server time passed beside
            // it. Comparing moments leaves aside whether the value came back as local or UTC.
            EXPECT_TRUE(ch.lastMessageAt->isAtSameMomentAs(m.createdAt));
        }
    }
}

// The preview depends on the message type alone: neither the content nor the system kind shows in
// it. The kind is still kept in the row's own column.
TEST_F(ReceivedInsertionTest, ASystemMessageOfAnotherKindIsPlainAndNamesNoSender) {
    auto m = received(1, "{}", MessageType::system);
    m.systemMessageType = "pinned";
    insert(m);
    EXPECT_EQ(chat().lastMessageText, "System message");
    EXPECT_EQ(chat().lastMessageSenderId, std::nullopt);
    EXPECT_TRUE(row(1).isSystemMessage);
    EXPECT_EQ(row(1).systemMessageType, "pinned");
}

// Fills many optional fields at once and follows each to its column, then inserts a nearly empty
// message to see the defaults.
TEST_F(ReceivedInsertionTest, TheRowTakesTheMessagesColumns) {
    auto m = received(1, "see @[" + kOwnerA + "]", MessageType::image);
    m.mediaUrl = "https://cdn.example/a.jpg";
    m.mediaSize = 2048;
    // An empty name is stored as null, while the forward count next to it is kept.
    m.forwardedFrom = "";
    m.forwardCount = 2;
    m.isForwarded = true;
    m.isEncrypted = true;
    m.encryptedContent = "cipher";
    // The metadata object is split: iv and authTag each go to a column of their own, and a JSON
    // null has to become a database null, not a text.
    m.encryptionMetadata = QJsonObject{{"iv", "aXY="}, {"authTag", QJsonValue::Null}};
    m.downloadStatus = chat::DownloadStatus::pending;
    m.reactions = R"({"👍":["x"]})";
    insert(m);

    const chat::Message r = row(1);
    // No status was passed, so a received message counts as delivered. The second message below
    // passes "sent", which is stored in its place.
    EXPECT_EQ(r.status, "delivered");
    EXPECT_EQ(r.type, "image");
    // The mentions are derived from the content: each id written as @[id] lands in a JSON array.
    EXPECT_EQ(r.mentions, "[\"" + kOwnerA + "\"]");
    // The sequence number is the server time in milliseconds, here 1769936460000 for 09:01 UTC on
    // 1 February 2026. This is what makes server time decide the order of messages.
    EXPECT_EQ(r.sequenceNumber, serverTime(1).millisecondsSinceEpoch());
    EXPECT_TRUE(r.serverTimestamp->isAtSameMomentAs(serverTime(1)));
    // There is no separate column for the address; it goes into the media path, which can
    // therefore hold either an address or a local path.
    EXPECT_EQ(r.mediaPath, "https://cdn.example/a.jpg");
    EXPECT_EQ(r.mediaSize, 2048);
    EXPECT_EQ(r.forwardedFrom, std::nullopt);
    EXPECT_EQ(r.forwardCount, 2);
    EXPECT_EQ(r.iv, "aXY=");
    EXPECT_EQ(r.authTag, std::nullopt);
    EXPECT_EQ(r.downloadStatus, "pending");
    EXPECT_EQ(r.reactions, R"({"👍":["x"]})");
    EXPECT_EQ(r.linkPreviews, "[]");

    insert(received(2), "sent");
    EXPECT_EQ(row(2).status, "sent");
    // Without reactions the column holds an empty JSON object, not null, so it can be parsed
    // either way.
    EXPECT_EQ(row(2).reactions, "{}");
}

// The reply column holds 100 units with the dots included: 150 units become 97 plus three dots,
// and exactly 100 pass unchanged. This differs from the chat preview, which puts its dots after
// 100 units.
TEST_F(ReceivedInsertionTest, AnOverlongQuotedReplyIsCutNotRefused) {
    auto m = received(1);
    // Message 9 is not stored. A reply has to be accepted even when the message it quotes is
    // absent.
    m.replyToMessageId = testId('m', 9);
    m.replyPreview = QString(150, QChar('q'));
    insert(m);
    EXPECT_EQ(row(1).replyPreview, QString(97, QChar('q')) + "...");

    auto fits = received(2);
    fits.replyPreview = k100;
    insert(fits);
    EXPECT_EQ(row(2).replyPreview, k100);
}

// The count goes 1 for another user's message, stays 1 for an own one, rises to 2 while a
// different chat is open, falls to 0 in the open chat, and starts again at 1 once that chat is
// closed.
TEST_F(ReceivedInsertionTest, UnreadCountsOnlyAnotherUsersMessageOutsideTheOpenChat) {
    insert(received(1));
    EXPECT_EQ(chat().unreadCount, 1);
    insert(received(2, "from my other device", MessageType::text, kOwnerA));
    EXPECT_EQ(chat().unreadCount, 1);
    {
        // Only the id counts here; no row for kChat2 exists in this test.
        OpenChat other(kChat2);
        insert(received(3));
        EXPECT_EQ(chat().unreadCount, 2);
    }
    {
        // An insertion into the open chat does more than skip the count: it clears the two
        // messages already unread and records the opening time.
        OpenChat open(kChat1);
        insert(received(4));
        EXPECT_EQ(chat().unreadCount, 0);
        EXPECT_TRUE(chat().lastOpenedAt.has_value());
        insert(received(5, "mine", MessageType::text, kOwnerA));
        EXPECT_EQ(chat().unreadCount, 0);
    }
    // Both scopes have ended, so no chat is open and the message counts again.
    insert(received(6, "announcement", MessageType::text));
    EXPECT_EQ(chat().unreadCount, 1);
}

TEST_F(ReceivedInsertionTest, WithoutTheOwnRowEveryMessageCountsAsAnotherUsers) {
    db().execute("DELETE FROM users");
    insert(received(1, "mine", MessageType::text, kOwnerA));
    EXPECT_EQ(chat().unreadCount, 1);
}

// The late message is stored and counted as unread, but the preview's id, text and time all stay
// with message 5, whose server time is later.
TEST_F(ReceivedInsertionTest, AnOlderMessageLeavesTheNewerPreview) {
    insert(received(5, "newer"));
    const chat::Chat before = chat();
    insert(received(3, "older"));
    const chat::Chat after = chat();
    EXPECT_EQ(after.lastMessageId, testId('m', 5));
    EXPECT_EQ(after.lastMessageText, "newer");
    EXPECT_EQ(after.lastMessageAt, before.lastMessageAt);
    EXPECT_EQ(after.unreadCount, 2);
    EXPECT_EQ(row(3).content, "older");

    // The same position is not older: it takes the preview.
    auto same = received(7, "same time");
    // Called directly because insert() would give message 7 the time 09:07. With 09:05 it ties
    // with message 5, and on a tie the later arrival wins.
    run(service().insertMessageIfNotExists(same, serverTime(5)));
    EXPECT_EQ(chat().lastMessageId, same.id);
}

TEST_F(ReceivedInsertionTest, AFailedPreviewLeavesNoRow) {
    // The trigger refuses only the change of the chat's preview; nothing stops the message row
    // itself. The missing row afterwards shows that a message is not kept without its preview.
    db().execute("CREATE TRIGGER refuse_preview BEFORE UPDATE OF last_message_id ON chats "
                 "BEGIN SELECT RAISE(ABORT, 'preview refused'); END");
    EXPECT_ANY_THROW(insert(received(1)));
    EXPECT_EQ(db().getMessageById(testId('m', 1)), std::nullopt);
    EXPECT_EQ(chat().unreadCount, 0);
    // The one failure is logged twice, by the insert and by the idempotent call around it, and
    // still reaches the caller as an exception.
    EXPECT_TRUE(logs.contains("insertMessage: FATAL ERROR inserting message " + testId('m', 1) + ": "));
    EXPECT_TRUE(logs.contains("IDEMPOTENT: Unexpected error inserting message " + testId('m', 1) + ": "));
    EXPECT_TRUE(logs.contains("preview refused"));
}

// Both the new content and the new status "read" have to be ignored. Whole rows are compared, so a
// change to any column of the message or its chat would show.
TEST_F(ReceivedInsertionTest, ADuplicateIsSkippedQuietlyAndChangesNothing) {
    insert(received(1));
    const chat::Message first = row(1);
    const chat::Chat before = chat();
    auto again = received(1, "changed");
    EXPECT_NO_THROW(insert(again, "read"));
    EXPECT_EQ(row(1), first);
    EXPECT_EQ(chat(), before);
    // The log shortens the id to its first eight characters.
    EXPECT_TRUE(logs.contains("IDEMPOTENT: Message m0000000... already exists, skipping insert"));
}

// Mixes two chats, an already stored id, an id given twice, messages out of order and an own
// message in one call, so that each rule is seen to work beside the others.
TEST_F(ReceivedInsertionTest, ABatchStoresEachNewMessageOnceWithTheNewestPreviewPerChat) {
    db().insert(direct(kChat2, testId('u', 7)));
    insert(received(5, "stored before"));
    // The reaction arrives before its message. It waits in the queue and has to be applied when
    // the batch stores message 6, which the last check on that row confirms.
    service().queuePendingReaction(testId('m', 6), "👍", kOwnerB, std::nullopt, testId('r', 1));
    // Takes the server time apart from the id's number, so that message 10 below can be older than
    // messages 8 and 9.
    auto item = [](const chat::ChatMessage& m, int server) {
        return chat::ReceivedMessage{std::make_shared<const chat::ChatMessage>(m), serverTime(server)};
    };
    std::vector<chat::ReceivedMessage> batch{
        item(received(5, "again"), 5),                                          // already stored
        item(received(3, "older than the preview"), 3),
        item(received(6, "newest of chat 1"), 6),
        item(received(6, "the same id twice"), 6),
        item(received(8, "older in chat 2", MessageType::text, kOwnerB, kChat2), 8),
        item(received(9, "newest in chat 2", MessageType::text, kOwnerB, kChat2), 9),
        item(received(10, "mine in chat 2", MessageType::text, kOwnerA, kChat2), 4),
    };
    const std::vector<bool> stored = run(service().insertReceivedMessages(batch));
    // One flag for each item, in the order given: false for the id stored before and for the
    // second copy of message 6.
    EXPECT_EQ(stored, (std::vector<bool>{false, true, true, false, true, true, true}));

    EXPECT_EQ(row(5).content, "stored before");
    // Of two copies in one batch the first is stored.
    EXPECT_EQ(row(6).content, "newest of chat 1");
    EXPECT_EQ(chat().lastMessageId, testId('m', 6));
    // One unread from the insertion before the batch, plus messages 3 and 6. The two skipped
    // copies add nothing.
    EXPECT_EQ(chat().unreadCount, 3);
    // Message 10 has the highest id but the server time 09:04, so message 9 at 09:09 keeps the
    // preview.
    EXPECT_EQ(chat(kChat2).lastMessageId, testId('m', 9));
    EXPECT_EQ(chat(kChat2).lastMessageText, "newest in chat 2");
    EXPECT_EQ(chat(kChat2).unreadCount, 2) << "my own message counts for nothing";
    EXPECT_EQ(row(6).reactions, R"({"👍":[")" + kOwnerB + R"("]})");

    // An older batch leaves the newer preview where it is.
    run(service().insertReceivedMessages({item(received(2, "late backfill"), 2)}));
    EXPECT_EQ(chat().lastMessageId, testId('m', 6));
}

// The three messages are valid in themselves and only the preview is refused, so none of the rows
// may remain and the unread count stays at 0.
TEST_F(ReceivedInsertionTest, ABatchWithAFailingPreviewStoresNone) {
    db().execute("CREATE TRIGGER refuse_preview BEFORE UPDATE OF last_message_id ON chats "
                 "BEGIN SELECT RAISE(ABORT, 'preview refused'); END");
    std::vector<chat::ReceivedMessage> batch;
    for (int n = 1; n <= 3; ++n) {
        batch.push_back({std::make_shared<const chat::ChatMessage>(received(n)), serverTime(n)});
    }
    EXPECT_ANY_THROW(run(service().insertReceivedMessages(batch)));
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(db().getMessageById(testId('m', n)), std::nullopt);
    EXPECT_EQ(chat().unreadCount, 0);
}

// The rows of "messages" by id, every column as stored.
std::vector<chat::sqlite::SqlRow> storedMessages(chat::ChatDatabase& db) {
    // Sorting by id puts the rows of both databases in the order in which the shapes were added,
    // so they can be compared by index.
    return db.select("SELECT * FROM messages ORDER BY id");
}

// Every shape ingest stores, written once by the typed single-message path into one fresh
// database and once by the batch into another: the rows must match column for column,
// defaults included.
TEST_F(ReceivedInsertionTest, TheBatchStoresEveryColumnAsTheTypedInsertDoes) {
    struct Shape {
        const char* name;
        chat::ChatMessage message;
        // Left empty, each path has to choose its own default, and the two defaults are compared
        // like any other column.
        std::optional<QString> status = std::nullopt;
    };
    std::vector<Shape> shapes;
    int n = 0;
    // Numbers the messages from 1 to 17 in the order of the calls, applies the shape on top of the
    // usual fields and keeps the result. That order ties shapes[i] to row i in the comparison.
    auto add = [&](const char* name, MessageType type, const QString& content, auto&& shape,
                   std::optional<QString> status = std::nullopt) {
        chat::ChatMessage m = received(++n, content, type);
        shape(m);
        shapes.push_back({name, m, status});
    };
    auto plain = [](chat::ChatMessage&) {};
    add("plain text", MessageType::text, "hello", plain);
    // A null QString, where other shapes pass an empty one. Qt tells the two apart, so a path that
    // bound them differently would show here.
    add("text without content", MessageType::text, QString(), plain);
    add("mentions and reactions", MessageType::text, "hi @[" + kOwnerA + "] and @[" + kOwnerB + "]",
        [](chat::ChatMessage& m) { m.reactions = R"({"👍":["x"]})"; });
    add("encrypted text", MessageType::text, "", [](chat::ChatMessage& m) {
        m.isEncrypted = true;
        m.encryptedContent = "Y2lwaGVy";
        m.encryptionMetadata = QJsonObject{{"iv", "aXY="}, {"authTag", "dGFn"}};
    });
    add("encrypted without a tag", MessageType::text, "", [](chat::ChatMessage& m) {
        m.isEncrypted = true;
        m.encryptedContent = "Y2lwaGVy";
        m.encryptionMetadata = QJsonObject{{"iv", "aXY="}, {"authTag", QJsonValue::Null}};
    });
    add("image", MessageType::image, "caption", [](chat::ChatMessage& m) {
        m.mediaUrl = "https://cdn.example/a.jpg";
        m.mediaSize = 2048;
        m.videoDimensions = "640x480";
        m.downloadStatus = chat::DownloadStatus::pending;
    });
    add("video", MessageType::video, "", [](chat::ChatMessage& m) {
        m.mediaUrl = "https://cdn.example/v.mp4";
        m.mediaSize = 1 << 20;
        m.mediaDuration = 12;
        m.thumbnailPath = "https://cdn.example/v.jpg";
        m.videoDimensions = "1920x1080";
        m.downloadStatus = chat::DownloadStatus::downloading;
        m.downloadProgress = 0.25;
        m.downloadStartedAt = DateTime::utc(2026, 2, 1, 9, 30, 15);
    });
    add("voice", MessageType::voice, "", [](chat::ChatMessage& m) {
        m.mediaUrl = "https://cdn.example/v.ogg";
        m.mediaDuration = 7;
        m.waveformData = "[0.1,0.5,0.9]";
    });
    add("document", MessageType::document, "", [](chat::ChatMessage& m) {
        m.mediaUrl = "/local/report.pdf";
        m.mediaSize = 99;
        m.originalFilename = "report.pdf";
    });
    add("reply", MessageType::text, "yes", [](chat::ChatMessage& m) {
        m.replyToMessageId = testId('m', 1);
        // Longer than the column, so both paths have to cut it in the same way.
        m.replyPreview = QString(150, QChar('q'));
    });
    add("forwarded", MessageType::text, "fwd", [](chat::ChatMessage& m) {
        m.isForwarded = true;
        m.forwardedFrom = "Carol";
        m.forwardCount = 3;
    });
    add("forwarded from no one", MessageType::text, "fwd", [](chat::ChatMessage& m) {
        m.isForwarded = true;
        // Both paths have to turn the empty name into the same stored value.
        m.forwardedFrom = "";
    });
    add("edited", MessageType::text, "fixed", [](chat::ChatMessage& m) {
        m.isEdited = true;
        m.editedAt = DateTime::utc(2026, 2, 1, 11, 0);
    });
    // One instant in both kinds: its UTC text and its local text each go to their own columns.
    add("times of one instant", MessageType::text, "again", [](chat::ChatMessage& m) {
        // This is message 14, so the instant is 09:14 UTC. toLocal changes the form but not the
        // moment, and a path that wrote the wrong form into a column could leave a different text
        // there.
        const DateTime server = serverTime(m.id.right(3).toInt());
        m.isEdited = true;
        m.editedAt = server.toLocal();
        m.downloadStartedAt = server;
        m.updatedAt = server.toLocal();
    });
    add("announcement", MessageType::text, "news", [](chat::ChatMessage& m) { m.isAnnouncement = true; });
    add("system notice", MessageType::system, "pinned a message",
        [](chat::ChatMessage& m) { m.systemMessageType = "pinned"; });
    add("own message with a status", MessageType::text, "mine", [](chat::ChatMessage& m) { m.senderId = kOwnerA; },
        QStringLiteral("sent"));

    for (const auto& shape : shapes) insert(shape.message, shape.status);
    const auto typed = storedMessages(db());
    // The loop at the end indexes both results by shape, so a missing row has to stop the test
    // here.
    ASSERT_EQ(typed.size(), shapes.size());

    // A fresh database of another account, set up as the fixture set up the first.
    signOut();
    run(chat::ChatSession::install(chat::AccountId(kOwnerB), chat::SessionOwner::host));
    db().insert(direct(kChat1, kOwnerB));
    db().upsertUser(chat::UsersCompanion::insert(kOwnerA, "alice", "Alice", "system"));
    std::vector<chat::ReceivedMessage> batch;
    for (const auto& shape : shapes) {
        // The server time is worked out just as insert() does it. It also sets the sequence
        // number, so any difference here would make the rows differ.
        batch.push_back({std::make_shared<const chat::ChatMessage>(shape.message),
                         serverTime(shape.message.id.right(3).toInt()), shape.status});
    }
    run(service().insertReceivedMessages(batch));
    const auto batched = storedMessages(db());
    ASSERT_EQ(batched.size(), shapes.size());

    // The names come from the schema, so a column added there is compared without a change to this
    // test.
    const QStringList& columns = chat::Message::schema().names;
    for (size_t i = 0; i < shapes.size(); ++i) {
        ASSERT_EQ(batched[i].size(), typed[i].size());
        // Catches a table that has more or fewer columns than the schema names, which the loop
        // over the names could miss.
        ASSERT_EQ(typed[i].size(), columns.size());
        for (const QString& column : columns) {
            const auto& want = typed[i].value(column);
            const auto& got = batched[i].value(column);
            EXPECT_TRUE(got == want) << shapes[i].name << ", " << column.toStdString() << ": "
                                     << got.debugText().toStdString() << " instead of "
                                     << want.debugText().toStdString();
        }
    }
}

// A copy of a stored message is left out by the stored row itself, also where the copy
// would be refused: the batch around it stores the rest.
TEST_F(ReceivedInsertionTest, ABatchLeavesAStoredMessageAsItIsWhateverItsCopyHolds) {
    insert(received(1));
    const chat::Message first = row(1);
    const chat::Chat before = chat();
    auto refusable = received(1, "changed");
    // As a new row this copy would be refused. The batch only succeeds if the stored id is found
    // before the copy's fields matter.
    refusable.senderId = "short";
    auto item = [](const chat::ChatMessage& m, int server) {
        return chat::ReceivedMessage{std::make_shared<const chat::ChatMessage>(m), serverTime(server)};
    };
    const std::vector<bool> stored =
        run(service().insertReceivedMessages({item(refusable, 1), item(received(2, "new"), 2)}));
    EXPECT_EQ(stored, (std::vector<bool>{false, true}));
    EXPECT_EQ(row(1), first);
    EXPECT_EQ(row(2).content, "new");
    EXPECT_EQ(chat().lastMessageId, testId('m', 2));
    EXPECT_EQ(chat().unreadCount, before.unreadCount + 1) << "only the new message counts";
}

// A row the table refuses fails the batch with the typed insert's own words.
TEST_F(ReceivedInsertionTest, ARefusedRowFailsTheBatchAsItFailsTheTypedInsert) {
    struct Case {
        const char* name;
        QString id;
        const char* trigger;
    };
    const Case cases[] = {
        {"an id of the wrong length", "short", nullptr},
        {"a refusing trigger", testId('m', 1),
         "CREATE TRIGGER refuse_row BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'row refused'); END"},
    };
    // Turns a failure into its text so that both paths can be compared. The fallback text marks a
    // write that went through.
    auto failureText = [&](auto&& write) -> std::string {
        try {
            write();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    };
    for (const auto& c : cases) {
        if (c.trigger) db().execute(c.trigger);
        auto m = received(1);
        m.id = c.id;
        // Uses the plain insert, not the idempotent one, and passes the time itself since "short"
        // holds no number.
        const std::string typed = failureText([&] { run(service().insertMessage(m, serverTime(1))); });
        const std::string batched = failureText([&] {
            // The valid message comes first, so in the case of the wrong id there is an acceptable
            // row ahead of the refused one that must not survive.
            run(service().insertReceivedMessages(
                {{std::make_shared<const chat::ChatMessage>(received(2)), serverTime(2)},
                 {std::make_shared<const chat::ChatMessage>(m), serverTime(1)}}));
        });
        // Needed beside the next check, which would also pass if both writes had succeeded and
        // returned the same fallback text.
        EXPECT_NE(typed, "no failure") << c.name;
        EXPECT_EQ(batched, typed) << c.name;
        EXPECT_EQ(db().getMessageById(testId('m', 2)), std::nullopt) << c.name << ": the batch is rolled back";
        // Dropped so that the trigger does not reach into a following case.
        if (c.trigger) db().execute("DROP TRIGGER refuse_row");
    }
}

// With no session there is no database to write to. The caller gets a NoChatSession exception
// instead of a silent skip.
TEST_F(ReceivedInsertionTest, WithoutASessionInsertionFails) {
    signOut();
    EXPECT_THROW(insert(received(1)), chat::NoChatSession);
}

}  // namespace
}  // namespace velm::test
