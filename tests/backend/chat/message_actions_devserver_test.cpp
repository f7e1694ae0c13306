// Two accounts through the local backend, each with the program's messaging stack on a
// thread of its own: A edits, reacts, forwards and deletes for everyone, and B's copy
// follows live; in a group, A's notices reach B with A's name, and a refused leave none.
#include "backend/devserver/pg_connection.h"
#include "supabase/errors.h"
#include "supabase/storage_client.h"
#include "supabase/supabase_client.h"
#include "tests/backend/chat/messaging_device.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/local_server.h"
#include "tests/backend/http/new_id.h"
#include "tests/support/event_wait.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_run.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/log_store.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>

using namespace velm;
using namespace velm::chat;
using test::BackendUser;
using test::runTask;
using test::waitUntil;

namespace {

using Device = test::MessagingDevice;
using test::kLiveMs;
using test::newId;

// Drives two signed-in devices against the local backend, one lambda per thread, and compares what
// each stores locally with what the server holds. The threads take turns through two atomic
// counters: each side raises its own after a step and waits, up to kLiveMs, for the other's before
// going on. Local checks read the chat database of the calling thread. Server checks run SQL as
// the database owner on a thread_local connection, so no connection is shared between threads. A
// failed ASSERT ends only its own lambda; the other side then runs into its next wait and fails
// there too.
devserver::PgConnection& owner() {
    static thread_local devserver::PgConnection connection(test::LocalServer::ownerConninfo());
    return connection;
}
// Asks the table as its owner instead of through a signed-in client, so an empty result means the
// row is gone, not merely hidden from one account.
bool onServer(const QString& id) {
    return !owner().exec("SELECT 1 FROM public.messages WHERE id = $1", {id.toUtf8()}).rows.isEmpty();
}
// The rows of one type in this thread's chat database, oldest first.
std::vector<Message> rowsOfType(const QString& chatId, const QString& type) {
    return ChatSession::requireDb().selectRows<Message>(
        QStringLiteral("SELECT * FROM messages WHERE conversation_id = ? AND type = ? ORDER BY rowid"), {chatId, type});
}
// The name a member's profile shows.
QString profileName(const BackendUser& user) {
    // A display name of blanks counts as none: trim turns "  " into '', nullif turns that into
    // NULL, and coalesce falls through to the username.
    const auto rows = owner().exec("SELECT coalesce(nullif(trim(display_name), ''), username) FROM public.profiles "
                                   "WHERE id = $1",
                                   {user.id.toUtf8()})
                          .rows;
    // No profile row gives an empty name; the group test asserts against that first, since its
    // expected notices would otherwise begin with a blank.
    return rows.isEmpty() ? QString() : QString::fromUtf8(*rows.first().first());
}

// Gtest builds a new fixture for each test. Members are destroyed in reverse order, so the
// directories and preferences outlast the backend client.
class MessageActionsRoad : public ::testing::Test {
protected:
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
};

// A's counter runs 1 sent, 2 edited, 6 GIF and text forwarded, 7 deleted, 8 finished; B's runs 1
// online, 2 edit seen, 3 to 5 the three reaction states seen, 6 forwards seen, 7 deletion seen. A
// has no stages 3 to 5 because B watches for the reactions themselves in its own row.
TEST_F(MessageActionsRoad, EditsReactionsForwardsAndDeletionsReachTheOtherSide) {
    const BackendUser a = backend.signUp("ActA");
    const BackendUser b = backend.signUp("ActB");
    const QString textId = newId();
    const QString firstWords = QStringLiteral("first words");
    const QString secondWords = QStringLiteral("second words");
    std::atomic<int> aStage{0};
    std::atomic<int> bStage{0};
    // A plain QString shared by both threads: B reads it only after seeing aStage at 6, and that
    // atomic read orders it after A's write. Reading it before such a wait would be a data race.
    QString conversation;  // set by A before stage 1

    auto deviceB = [&] {
        test::LogCapture logs;
        LogStore::setIsolateLabel(QStringLiteral("b"));
        Device device(backend, b, "ActB");
        device.goOnline();
        // Raised only once both channels are joined, so A's first message has to arrive live.
        bStage = 1;
        // A missing row gives an empty string, which differs from the "{}" of a row without
        // reactions, so a vanished message can't pass for a removed reaction.
        const auto reactionsOf = [&] { return device.message(textId) ? device.message(textId)->reactions : QString(); };

        ASSERT_TRUE(waitUntil([&] { return device.message(textId).has_value(); }, kLiveMs));
        // A's edit replaces the text here.
        ASSERT_TRUE(waitUntil([&] { return aStage >= 2; }, kLiveMs));
        // The row can be dereferenced from here on: its arrival was asserted above, and A deletes
        // it only after bStage reaches 6.
        EXPECT_TRUE(waitUntil([&] { return device.message(textId)->content == secondWords; }, kLiveMs))
            << device.message(textId)->content.value_or("").toStdString();
        EXPECT_TRUE(device.message(textId)->isEdited);
        // B may neither edit nor delete A's message.
        EXPECT_FALSE(runTask(device.service->editTextMessage(textId, QStringLiteral("B's words"))));
        // False alone could have other causes; the log line shows that the sender check was the
        // one that refused.
        EXPECT_TRUE(logs.contains("editTextMessage: not the sender"));
        // Unlike the refused edit, which returns false, a refused deletion raises, and the server
        // row has to survive it.
        EXPECT_THROW(runTask(device.service->deleteMessageForEveryone(textId)), std::exception);
        EXPECT_TRUE(onServer(textId));
        // Lets A start reacting, so the refusals above are checked on a message without reactions.
        bStage = 2;

        // A's reaction, its change and its removal.
        EXPECT_TRUE(waitUntil([&] { return reactionsOf() == QStringLiteral("{\"👍\":[\"") + a.id + "\"]}"; }, kLiveMs))
            << reactionsOf().toStdString();
        // Each state must be seen before A moves on; without this step the next toggle could
        // overwrite the reaction before B polls for it.
        bStage = 3;
        // The whole string is compared, so the heart has to replace the thumb: a map still holding
        // both emojis would not match.
        EXPECT_TRUE(waitUntil([&] { return reactionsOf() == QStringLiteral("{\"❤️\":[\"") + a.id + "\"]}"; }, kLiveMs))
            << reactionsOf().toStdString();
        bStage = 4;
        // Taking back the last reaction leaves an empty object, with no emoji key holding an empty
        // list.
        EXPECT_TRUE(waitUntil([&] { return reactionsOf() == QStringLiteral("{}"); }, kLiveMs)) << reactionsOf().toStdString();
        bStage = 5;

        // The forwarded text and the GIF, sent and forwarded.
        ASSERT_TRUE(waitUntil([&] { return aStage >= 6; }, kLiveMs));
        // Two rows, because A forwards the GIF into the conversation it came from: the original
        // and its forward.
        EXPECT_TRUE(waitUntil([&] { return rowsOfType(conversation, "gif").size() == 2; }, kLiveMs));
        for (const Message& gif : rowsOfType(conversation, "gif")) {
            const QJsonObject content = QJsonDocument::fromJson(gif.content.value_or("").toUtf8()).object();
            EXPECT_EQ(content["url"].toString(), "https://media.example.test/cat.gif");
            EXPECT_EQ(content["w"].toInt(), 320);
            EXPECT_FALSE(gif.isForwarded) << "a forwarded GIF arrives as a plain one";
        }
        // The original was deleted by nobody yet, so B holds two text rows; the flag picks out the
        // forward, whose id the test does not know.
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const Message& m : rowsOfType(conversation, "text")) {
                    if (m.isForwarded) return true;
                }
                return false;
            },
            kLiveMs));
        for (const Message& m : rowsOfType(conversation, "text")) {
            if (!m.isForwarded) continue;
            // Caption and text travel in one content string, split by the character U+E001:
            // "look", the separator, then "second words". The edited text is forwarded, not the
            // first one.
            EXPECT_EQ(m.content, QStringLiteral("look") + QChar(0xE001) + secondWords);
            EXPECT_EQ(m.forwardCount, 1);
            EXPECT_EQ(m.senderId, a.id);
        }
        bStage = 6;

        // A's deletion for everyone removes B's copy.
        ASSERT_TRUE(waitUntil([&] { return aStage >= 7; }, kLiveMs));
        EXPECT_TRUE(waitUntil([&] { return !device.message(textId).has_value(); }, kLiveMs));
        bStage = 7;
        // Keeps B's device alive until A has finished; returning here would destroy it while A is
        // still deleting.
        ASSERT_TRUE(waitUntil([&] { return aStage >= 8; }, kLiveMs));
    };

    auto deviceA = [&] {
        test::LogCapture logs;
        Device device(backend, a, "ActA");
        device.goOnline();
        // Sending before B's channels are joined would no longer test live delivery of the first
        // message.
        ASSERT_TRUE(waitUntil([&] { return bStage >= 1; }, kLiveMs));
        conversation = runTask(device.service->getOrCreateDirectConversation(b.id));
        MessageService::SendOptions options;
        // The id is chosen in advance so that B can wait for this very message without being told
        // about it.
        options.providedMessageId = textId;
        ASSERT_TRUE(runTask(device.service->sendMessage(firstWords, conversation, options)));
        aStage = 1;

        // The edit: the backend first, then here.
        EXPECT_TRUE(runTask(device.service->editTextMessage(textId, QStringLiteral("  ") + secondWords)));
        // Read straight after the task ends, with no wait: the edit has to be in A's own row by
        // then. The two leading blanks sent above are trimmed from the stored text.
        const Message edited = *device.message(textId);
        EXPECT_EQ(edited.content, secondWords);
        EXPECT_TRUE(edited.isEdited);
        // The text before the edit is kept beside the new one on A's device.
        EXPECT_EQ(edited.originalContent, firstWords);
        const auto server = owner().exec("SELECT encrypted_content, content, is_edited::text FROM public.messages WHERE id = $1",
                                         {textId.toUtf8()})
                                .rows;
        ASSERT_EQ(server.size(), 1);
        // The edit must replace the ciphertext, never put the new words there in the clear.
        EXPECT_FALSE(server.first().value(0)->contains(secondWords.toUtf8()));
        // The query casts the boolean to text, which PostgreSQL writes as "true"; uncast it would
        // come back as "t".
        EXPECT_EQ(*server.first().value(2), "true");
        aStage = 2;

        // React, change the reaction, take it back.
        ASSERT_TRUE(waitUntil([&] { return bStage >= 2; }, kLiveMs));
        EXPECT_TRUE(runTask(device.service->toggleReaction(textId, QStringLiteral("👍"))));
        ASSERT_TRUE(waitUntil([&] { return bStage >= 3; }, kLiveMs));
        EXPECT_TRUE(runTask(device.service->toggleReaction(textId, QStringLiteral("❤️"))));
        // A's own row shows the change as soon as the task ends, while B has to wait for it.
        EXPECT_EQ(device.message(textId)->reactions, QStringLiteral("{\"❤️\":[\"") + a.id + "\"]}");
        ASSERT_TRUE(waitUntil([&] { return bStage >= 4; }, kLiveMs));
        // Toggling the emoji A already has removes it, whereas a different emoji, as in the step
        // before, replaces it.
        EXPECT_TRUE(runTask(device.service->toggleReaction(textId, QStringLiteral("❤️"))));
        EXPECT_EQ(device.message(textId)->reactions, QStringLiteral("{}"));
        ASSERT_TRUE(waitUntil([&] { return bStage >= 5; }, kLiveMs));

        // A GIF, then the GIF and the edited text forwarded.
        EXPECT_TRUE(runTask(device.service->sendGifMessage(conversation, QStringLiteral("https://media.example.test/cat.gif"),
                                                           QStringLiteral("https://media.example.test/cat.png"), 320, 200)));
        const auto gifs = rowsOfType(conversation, "gif");
        ASSERT_EQ(gifs.size(), 1u);
        // An exact string match, so the order of the keys counts as well as their values.
        EXPECT_EQ(gifs.front().content,
                  QStringLiteral("{\"url\":\"https://media.example.test/cat.gif\",\"preview\":\"https://media.example.test/"
                                 "cat.png\",\"w\":320,\"h\":200}"));
        // The result has one pair for each target conversation, the second part telling whether
        // that forward succeeded; one target gives one pair.
        const auto gifForward = runTask(device.service->forwardMessage(gifs.front(), {conversation}));
        ASSERT_EQ(gifForward.size(), 1u);
        EXPECT_TRUE(gifForward.front().second);
        MessageService::ForwardOptions withCaption;
        // The blanks around the caption must not survive: B expects "look" directly before the
        // separator.
        withCaption.caption = QStringLiteral("  look ");
        const auto textForward = runTask(device.service->forwardMessage(*device.message(textId), {conversation}, withCaption));
        ASSERT_EQ(textForward.size(), 1u);
        EXPECT_TRUE(textForward.front().second);
        // Raised after both forwards, so B can look for the two GIF rows and the forwarded text
        // together.
        aStage = 6;

        // Deleted for everyone: on the server, here and (B checks) there.
        ASSERT_TRUE(waitUntil([&] { return bStage >= 6; }, kLiveMs));
        // Waiting for bStage 6 first matters, since B still dereferences this row while it checks
        // the edit and the reactions.
        runTask(device.service->deleteMessageForEveryone(textId));
        EXPECT_FALSE(onServer(textId));
        EXPECT_FALSE(device.message(textId).has_value());
        aStage = 7;
        // B's copy must be gone before A turns to the rows below, which concern only A and the
        // server.
        ASSERT_TRUE(waitUntil([&] { return bStage >= 7; }, kLiveMs));

        // A deletion the server does not carry out (it holds no such row of A's) raises and
        // keeps the row here.
        const QString goneId = newId();
        // Inserted into A's local database alone, so the server finds nothing to delete for this
        // id.
        auto gone = MessagesCompanion::insert(goneId, conversation, a.id, "text", "sent", "{}", "[]", "[]");
        gone.content = QStringLiteral("never on the server");
        ChatSession::requireDb().insert(gone);
        EXPECT_THROW(runTask(device.service->deleteMessageForEveryone(goneId)), std::exception);
        EXPECT_TRUE(device.message(goneId).has_value());

        // An image's stored object goes with it, found under its sender's folder.
        const QString imageId = newId();
        // The object name is built from sender and message id, as in
        // encrypted_image_messages/<sender>/<message>.enc; the deletion has to arrive at the same
        // path.
        const QString object = "encrypted_image_messages/" + a.id + "/" + imageId + ".enc";
        runTask(supabase::SupabaseClient::instance().storage().upload(QStringLiteral("media_files"), object,
                                                                      QByteArray("ciphertext")));
        // Written by the owner, past the send path, so that the image exists without a real
        // picture being encrypted and sent.
        owner().exec("INSERT INTO public.messages (id, conversation_id, sender_id, type, content) "
                     "VALUES ($1, $2, $3, 'image', '')",
                     {imageId.toUtf8(), conversation.toUtf8(), a.id.toUtf8()});
        // No media path is set on the local row, so the deletion cannot take the object's location
        // from there.
        auto image = MessagesCompanion::insert(imageId, conversation, a.id, "image", "sent", "{}", "[]", "[]");
        ChatSession::requireDb().insert(image);
        runTask(device.service->deleteMessageForEveryone(imageId));
        EXPECT_FALSE(onServer(imageId));
        EXPECT_FALSE(device.message(imageId).has_value());
        EXPECT_TRUE(owner().exec("SELECT 1 FROM storage.objects WHERE bucket_id = 'media_files' AND name = $1",
                                 {object.toUtf8()})
                        .rows.isEmpty());
        // On failure the captured lines containing "torage" are printed, which catches both
        // "Storage" and "storage".
        EXPECT_TRUE(logs.contains("🗑️ Deleted media from storage: " + object)) << logs.texts().filter("torage").join("\n").toStdString();
        aStage = 8;
    };

    // The order of the two lambdas does not matter, since the stages decide who goes first. Both
    // capture this test's locals by reference, which must stay alive until both threads end.
    test::runOnThreads({deviceB, deviceA});
}

// A's counter tells which notice has gone out (1 join, 2 rename, 3 leave) and B's runs one ahead,
// starting at 1 for being online. The chat preview holds one notice at a time, so A waits for B to
// see each before sending the next.
TEST_F(MessageActionsRoad, AGroupShowsTheJoinRenameAndLeaveOfAMemberByName) {
    const BackendUser a = backend.signUp("NoticeA");
    const BackendUser b = backend.signUp("NoticeB");
    const QString group = newId();
    owner().exec("INSERT INTO public.conversations (id, is_group, name, created_by) VALUES ($1, true, 'Club', $2)",
                 {group.toUtf8(), b.id.toUtf8()});
    // A is the group's one admin: her first leave is refused.
    for (const QString& member : {a.id, b.id}) {
        owner().exec("INSERT INTO public.participants (conversation_id, user_id, role) VALUES ($1, $2, $3)",
                     {group.toUtf8(), member.toUtf8(), member == a.id ? "admin" : "member"});
    }
    const QString nameOfA = profileName(a);
    ASSERT_FALSE(nameOfA.isEmpty());
    std::atomic<int> aStage{0};
    std::atomic<int> bStage{0};

    auto deviceB = [&] {
        Device device(backend, b, "NoticeB");
        device.goOnline();
        bStage = 1;
        // The chat may not exist locally yet; an empty preview then keeps the wait going instead
        // of dereferencing nothing.
        const auto preview = [&] {
            const auto chat = DatabaseService::instance().getChatById(group);
            return chat ? chat->lastMessageText.value_or(QString()) : QString();
        };
        const QStringList expected{nameOfA + " joined the group", nameOfA + " renamed the group to 'Chess club'",
                                   nameOfA + " left the group"};
        for (int i = 0; i < expected.size(); ++i) {
            // For i = 0 B waits for aStage 1, checks the join and sets bStage to 2, which lets A
            // rename; the last round, i = 2, ends with bStage at 4.
            ASSERT_TRUE(waitUntil([&] { return aStage >= i + 1; }, kLiveMs));
            EXPECT_TRUE(waitUntil([&] { return preview() == expected[i]; }, kLiveMs))
                << preview().toStdString() << " instead of " << expected[i].toStdString();
            bStage = i + 2;
        }
        const auto notices = rowsOfType(group, "system");
        // Exactly three: neither the blank rename nor the refused leave may have left a row with
        // B.
        ASSERT_EQ(notices.size(), 3u);
        for (const Message& notice : notices) {
            EXPECT_EQ(notice.senderId, a.id);
            // The content is JSON whose "by" names the acting member by id; the visible name
            // appears in the preview, not in this check.
            EXPECT_EQ(QJsonDocument::fromJson(notice.content.value_or("").toUtf8()).object()["by"].toString(), a.id);
        }
    };

    auto deviceA = [&] {
        Device device(backend, a, "NoticeA");
        device.goOnline();
        ASSERT_TRUE(waitUntil([&] { return bStage >= 1; }, kLiveMs));
        EXPECT_TRUE(runTask(device.service->sendGroupMemberJoinedNotice(group)));
        aStage = 1;
        ASSERT_TRUE(waitUntil([&] { return bStage >= 2; }, kLiveMs));
        // A name of blanks only is turned down with false and sends no notice; the next call shows
        // that blanks around a real name are trimmed.
        EXPECT_FALSE(runTask(device.service->sendGroupNameChangedNotice(group, QStringLiteral("   "))));
        EXPECT_TRUE(runTask(device.service->sendGroupNameChangedNotice(group, QStringLiteral("  Chess club "))));
        aStage = 2;
        ASSERT_TRUE(waitUntil([&] { return bStage >= 3; }, kLiveMs));
        // A refused leave stores no notice, here or on the server, and A stays a member.
        QString refusal;
        // Only a server error is caught. If the leave went through, refusal would stay empty and
        // the comparison below would fail.
        try {
            runTask(device.service->leaveGroupWithNotice(group));
        } catch (const supabase::PostgrestException& e) {
            refusal = e.code();
        }
        EXPECT_EQ(refusal, "23514");
        // The join and the rename, and nothing from the refused leave.
        EXPECT_EQ(rowsOfType(group, "system").size(), 2u);
        const auto serverNotices = [&] {
            return owner().exec("SELECT count(*) FROM public.messages WHERE conversation_id = $1 AND type = 'system'",
                                {group.toUtf8()}).rows.value(0).value(0).value_or("0").toInt();
        };
        EXPECT_EQ(serverNotices(), 2);
        // With B as a second admin the group keeps one after A goes, so the same call now
        // succeeds.
        owner().exec("UPDATE public.participants SET role = 'admin' WHERE conversation_id = $1 AND user_id = $2",
                     {group.toUtf8(), b.id.toUtf8()});
        runTask(device.service->leaveGroupWithNotice(group));
        EXPECT_EQ(serverNotices(), 3);
        // Leaving marks the participant row with left_at; the row itself stays.
        EXPECT_FALSE(owner().exec("SELECT 1 FROM public.participants WHERE conversation_id = $1 AND user_id = $2 "
                                  "AND left_at IS NOT NULL", {group.toUtf8(), a.id.toUtf8()}).rows.isEmpty());
        aStage = 3;
        ASSERT_TRUE(waitUntil([&] { return bStage >= 4; }, kLiveMs));
        // A's own rows hold the same notices, on the server.
        const auto own = rowsOfType(group, "system");
        ASSERT_EQ(own.size(), 3u);
        for (const Message& notice : own) {
            // Either status is right, depending on whether B's receipt has already come back.
            EXPECT_TRUE(notice.status == u"sent" || notice.status == u"delivered") << notice.status.toStdString();
        }
        // Only ciphertext reached the server.
        const auto rows = owner().exec("SELECT content, encrypted_content FROM public.messages WHERE conversation_id = $1 "
                                       "AND type = 'system'",
                                       {group.toUtf8()})
                              .rows;
        ASSERT_EQ(rows.size(), 3);
        for (const auto& row : rows) {
            // NULL and the empty string both pass as no plaintext in the content column.
            EXPECT_EQ(row.value(0).value_or(""), "");
            // "Chess" is part of the new group name, so it would show up here if the rename notice
            // were stored unencrypted.
            EXPECT_FALSE(row.value(1)->contains("Chess"));
        }
    };

    test::runOnThreads({deviceB, deviceA});
}

}  // namespace
