/*
 * Exercises sending from the call to the local row and the request body, against a scripted
 * backend. Each request goes through answerRequest(), which answers from the fixture's fields and
 * records the inserted bodies, so a test sets the fields, calls send() and then compares the
 * return value, the stored row and the recorded inserts. Most tests reuse one message id, which
 * lets a second send() act as a resend of the same row. Groups, reactions, retries and the pending
 * queue use the same set-up with keys, session or dependencies changed.
 */
#include "tests/velm_chat/services/messaging/messaging_fixture.h"

#include "platform/preferences.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/messaging/message_retry_service.h"
#include "velm_chat/services/messaging/pending_message_queue.h"
#include "velm_chat/services/messaging/send_failure_reason.h"

using namespace velm;
using namespace velm::test;

namespace {

// The id that send() fills in, the insert answer returns, and statusOfMessage() and stored() look
// up. Changing it in one place only would make the helpers look at different rows.
const QString kMessage = QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001");
const QString kGroup = QStringLiteral("c0000000-0000-4000-8000-000000000009");

// What the backend holds and answers, as a table per test.
class MessageServiceSend : public MessagingTest {
protected:
    MessageServiceSend() {
        transport->handler = [this](const supabase::HttpRequest& r) { return answerRequest(r); };
    }

    // How the server treats an insert. duplicate and refused are answers with an error code, while
    // lost throws from the transport, so the sender cannot tell whether the row was written.
    enum class Insert { created, duplicate, lost, refused };

    supabase::HttpResponse answerRequest(const supabase::HttpRequest& r) {
        const QString path = r.url.path();
        if (path.endsWith("/rest/v1/conversations")) return answer(QJsonArray{QJsonObject{{"is_group", isGroup}}});
        if (path.endsWith("/rest/v1/participants")) {
            QJsonArray rows;
            for (const auto& id : participants) rows.append(QJsonObject{{"user_id", id}});
            return answer(rows);
        }
        if (path.endsWith("/rest/v1/messages") && r.method == "POST") {
            // Reads the local row while the first insert is still in flight, which shows that it
            // was stored before the request went out. Later inserts do not overwrite the value.
            if (!statusAtFirstInsert) statusAtFirstInsert = statusOfMessage();
            // The body is recorded before the outcome is chosen, so refused and lost inserts count
            // in inserted as well.
            inserted.push_back(QJsonDocument::fromJson(r.body).object());
            switch (insert) {
            case Insert::created:
                return answer(QJsonObject{{"id", kMessage}, {"created_at", "2025-03-01T10:00:05.123456+00:00"}}, 201);
            case Insert::duplicate:
                return answer(QJsonObject{{"code", "23505"}, {"message", "duplicate key value"}}, 409);
            case Insert::lost:
                throw supabase::SocketException("Connection reset by peer");
            case Insert::refused:
                return answer(QJsonObject{{"code", "42501"}, {"message", "new row violates row-level security"}}, 403);
            }
        }
        if (path.endsWith("/rest/v1/messages") && r.method == "GET") {
            ++reads;
            // A request whose Accept header names an object wants a single JSON object, and others
            // want an array. With no server row both get an empty array.
            if (serverRow && r.header("Accept").contains("object")) return answer(*serverRow);
            if (serverRow) return answer(QJsonArray{*serverRow});
            return answer(QJsonArray{});
        }
        // A path the script does not know is recorded and answered with 500, so a new request made
        // by the service shows up in unexpected.
        unexpected << r.method + " " + path;
        return answer(QJsonObject{{"message", "unexpected"}}, 500);
    }
    static supabase::HttpResponse answer(const QJsonValue& body, int status = 200) {
        const QByteArray bytes = body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                                                : QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
        return {status, {{"Content-Type", "application/json"}}, bytes};
    }

    std::optional<QString> statusOfMessage() {
        const auto rows = db().select("SELECT status FROM messages WHERE id = ?", {kMessage});
        if (rows.empty()) return std::nullopt;
        return rows.front().value("status").toText();
    }
    std::optional<chat::Message> stored() { return chat::DatabaseService::instance().getMessageById(kMessage); }

    // Fills in kMessage only when the test gave no id. Two plain calls therefore concern the same
    // row, and that is how the resend tests work.
    bool send(const QString& content, chat::MessageService::SendOptions options = {}, const QString& conv = kChat1) {
        if (!options.providedMessageId) options.providedMessageId = kMessage;
        return run(service->sendMessage(content, conv, options));
    }

    bool isGroup = false;
    // Includes the signed-in account itself; the peer is the other id. A list with only kOwnerA
    // stands for a conversation without a peer.
    QStringList participants{kOwnerA, kOwnerB};
    Insert insert = Insert::created;
    std::optional<QJsonObject> serverRow;
    int reads = 0;
    // The outer optional tells whether an insert was seen at all, the inner one whether the
    // message had a local row at that moment.
    std::optional<std::optional<QString>> statusAtFirstInsert;
    std::vector<QJsonObject> inserted;
    QStringList unexpected;
};

TEST_F(MessageServiceSend, TheRowIsStoredFirstAndOnlyCiphertextLeaves) {
    runTask(accountA->store.write("device_key_id_" + kOwnerA, "device-a"));
    make();
    const QString secret = QStringLiteral("meet me at the gate at 9");
    chat::MessageService::SendOptions options;
    options.replyToMessageId = testId('m', 4);
    options.replyPreviewContent = QStringLiteral("the earlier words");
    ASSERT_TRUE(send(secret, options));
    ASSERT_TRUE(statusAtFirstInsert.has_value());
    EXPECT_EQ(*statusAtFirstInsert, std::optional<QString>("sending"));
    ASSERT_EQ(inserted.size(), 1u);
    const QJsonObject row = inserted[0];
    QStringList keys = row.keys();
    keys.sort();
    // The exact set of columns, so a field added to the request fails here until it is listed. The
    // quote appears only in encrypted form, and content is sent but must be empty.
    EXPECT_EQ(keys, (QStringList{"content", "conversation_id", "encrypted_content", "encrypted_reply_preview",
                                 "encryption_metadata", "forward_count", "id", "is_announcement", "is_encrypted",
                                 "is_forwarded", "message_type", "reply_encryption_metadata", "reply_to_message_id",
                                 "sender_id", "status", "status_order"}));
    EXPECT_EQ(row["content"].toString(), "");
    EXPECT_EQ(row["sender_id"].toString(), kOwnerA);
    // The request already says "sent" while the local row still says "sending"; the local status
    // changes only after the server has answered.
    EXPECT_EQ(row["status"].toString(), "sent");
    EXPECT_EQ(row["encryption_metadata"].toObject()["encrypted"], row["encrypted_content"]);
    EXPECT_TRUE(row["encryption_metadata"].toObject().contains("iv"));
    // Looks through every recorded request and not just the insert, so the plain text cannot slip
    // out by another call either.
    for (const auto& r : transport->requests) {
        EXPECT_FALSE(r.body.contains(secret.toUtf8()));
        EXPECT_FALSE(r.body.contains("the earlier words"));
    }
    // The peer decrypts what was sent.
    chat::EncryptedData data{row["encrypted_content"].toString(), row["encryption_metadata"].toObject()["iv"].toString(), {}};
    EXPECT_EQ(runTask(accountB->service->decryptMessage(data, kOwnerB, kOwnerA, kChat1)), secret);
    const auto local = stored();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->status, "sent");
    EXPECT_EQ(local->content, secret);
    EXPECT_TRUE(local->serverTimestamp.has_value());
    EXPECT_EQ(local->originDeviceId, std::optional<QString>("device-a"));
    EXPECT_TRUE(unexpected.isEmpty()) << unexpected.join(", ").toStdString();
}

// The return value and the stored status must agree. A duplicate means an earlier insert arrived,
// so it counts as success and takes the server's "read". After a lost answer the server row
// decides: with one the status becomes "delivered", without one "failed".
TEST_F(MessageServiceSend, TheOutcomeFollowsTheServer) {
    struct Case {
        const char* name;
        Insert insert;
        std::optional<QJsonObject> serverRow;
        QStringList participants;
        bool answer;
        QString status;
    };
    const std::vector<Case> cases{
        {"duplicate adopts the server's status", Insert::duplicate,
         QJsonObject{{"created_at", "2025-03-01T10:00:01Z"}, {"status", "read"}}, {kOwnerA, kOwnerB}, true, "read"},
        {"a lost answer with the row on the server", Insert::lost, QJsonObject{{"id", kMessage}, {"status", "delivered"}},
         {kOwnerA, kOwnerB}, true, "delivered"},
        {"a lost answer and no row", Insert::lost, std::nullopt, {kOwnerA, kOwnerB}, false, "failed"},
        {"a refused insert", Insert::refused, std::nullopt, {kOwnerA, kOwnerB}, false, "failed"},
        {"no peer", Insert::created, std::nullopt, {kOwnerA}, false, "failed"},
    };
    for (const auto& c : cases) {
        // The cases share one message id, so a row left by the previous case would turn the next
        // send into a resend.
        db().execute("DELETE FROM messages");
        make();
        insert = c.insert;
        serverRow = c.serverRow;
        participants = c.participants;
        EXPECT_EQ(send("hello"), c.answer) << c.name;
        EXPECT_EQ(statusOfMessage().value_or("none"), c.status) << c.name;
    }
}

TEST_F(MessageServiceSend, AGroupTextWithoutNetworkStaysSending) {
    db().insert(chat::ChatsCompanion::insert(kGroup, "group", "[\"" + kOwnerA + "\",\"" + kOwnerB + "\"]", "{}", "[]", "{}"));
    // The failure is in the key lookup, before any insert. For a group text a network error at
    // this point leaves the row "sending" rather than "failed", although the call returns false.
    keys->failure = QStringLiteral("SocketFailure: Network is unreachable");
    make();
    EXPECT_FALSE(send("to the group", {}, kGroup));
    EXPECT_EQ(statusOfMessage(), std::optional<QString>("sending"));
    EXPECT_TRUE(inserted.empty());
    EXPECT_TRUE(logs.contains("🌐 Group text send deferred (offline)"));
}

TEST_F(MessageServiceSend, AGroupTextIsSentUnderTheEpochKey) {
    db().insert(chat::ChatsCompanion::insert(kGroup, "group", "[\"" + kOwnerA + "\",\"" + kOwnerB + "\"]", "{}", "[]", "{}"));
    keys->join(kGroup, kOwnerA);
    keys->join(kGroup, kOwnerB);
    make();
    ASSERT_TRUE(send("to the group", {}, kGroup));
    ASSERT_EQ(inserted.size(), 1u);
    // The group insert carries the epoch its key belongs to, a field that the column list of the
    // direct message above does not have.
    EXPECT_EQ(inserted[0]["encryption_epoch"].toInt(), 1);
    EXPECT_EQ(statusOfMessage(), std::optional<QString>("sent"));
}

TEST_F(MessageServiceSend, LongTextsAreCutInCodeUnitsWithoutSplittingAPair) {
    // QString counts UTF-16 units, so this one character adds 2 to size().
    const QString pair = QString::fromUtf8("😀");  // two UTF-16 units
    struct Case {
        QString content;
        int expected;
    };
    // The limit is 8192 units. In the third case the pair takes indexes 8191 and 8192, so a plain
    // cut would keep only its first half; the whole pair is dropped and 8191 units remain. In the
    // fourth it takes 8190 and 8191 and fits, so only the "b" goes.
    const std::vector<Case> cases{
        {QString(8192, 'a'), 8192},
        {QString(8193, 'a'), 8192},
        {QString(8191, 'a') + pair, 8191},  // the pair would straddle the cut
        {QString(8190, 'a') + pair + "b", 8192},
    };
    for (const auto& c : cases) {
        const QString cut = chat::MessageService::cutOversizeText(c.content);
        EXPECT_EQ(cut.size(), c.expected) << c.content.size();
        EXPECT_TRUE(c.content.startsWith(cut));
        // A high surrogate at the end would be half a character, which cannot be encoded as valid
        // UTF-8.
        EXPECT_FALSE(cut.back().isHighSurrogate());
    }
    make();
    ASSERT_TRUE(send(QString(8193, 'x')));
    EXPECT_EQ(stored()->content->size(), 8192);
    EXPECT_TRUE(logs.contains("📏 sendMessage: cropping oversize text from 8193 to 8192 chars — id=" + kMessage));
    // Other types are never cut.
    db().execute("DELETE FROM messages");
    chat::MessageService::SendOptions gif;
    gif.messageType = "gif";
    ASSERT_TRUE(send(QString(9000, 'g'), gif));
    EXPECT_EQ(stored()->content->size(), 9000);
}

// The dots count towards the limit: 100 units pass unchanged, while 101 become 97 units plus
// "...", which is 100 again.
TEST_F(MessageServiceSend, ReplyPreviewsAreCutToAHundredUnits) {
    EXPECT_EQ(chat::MessageService::cutReplyPreview(QString(100, 'p')), QString(100, 'p'));
    EXPECT_EQ(chat::MessageService::cutReplyPreview(QString(101, 'p')), QString(97, 'p') + "...");
    make();
    chat::MessageService::SendOptions options;
    options.replyToMessageId = testId('m', 4);
    options.replyPreviewContent = QString(150, 'q');
    ASSERT_TRUE(send("reply", options));
    EXPECT_EQ(stored()->replyPreview, QString(97, 'q') + "...");
}

TEST_F(MessageServiceSend, ASecondSendOfAFailedRowReusesIt) {
    make();
    // The refusal leaves a "failed" row behind. The second send has to update that row, so the
    // count for the id stays at 1 instead of the insert clashing with the existing key.
    insert = Insert::refused;
    ASSERT_FALSE(send("first words"));
    ASSERT_EQ(statusOfMessage(), std::optional<QString>("failed"));
    insert = Insert::created;
    ASSERT_TRUE(send("first words"));
    EXPECT_EQ(db().select("SELECT COUNT(*) AS n FROM messages WHERE id = ?", {kMessage}).front().value("n").toInteger(), 1);
    EXPECT_EQ(statusOfMessage(), std::optional<QString>("sent"));
    EXPECT_TRUE(logs.contains("🔄 RETRY: Message ready for re-send: " + kMessage));
}

// SEND on a failed row knows only its id and kind: the stored row gives the quote, the
// forward and the announcement back, so the peer gets the message as it was written.
TEST_F(MessageServiceSend, AResendOfAFailedRowCarriesItsQuoteForwardAndAnnouncement) {
    make();
    insert = Insert::refused;
    chat::MessageService::SendOptions first;
    first.replyToMessageId = testId('m', 4);
    first.replyPreviewContent = QStringLiteral("the earlier words");
    first.replyMediaPath = QStringLiteral("cached_images/p.jpg");
    first.replyMessageType = QStringLiteral("image");
    first.isForwarded = true;
    first.forwardedFrom = kOwnerB;
    first.forwardCount = 2;
    first.isAnnouncement = true;
    ASSERT_FALSE(send("quoted words", first));
    ASSERT_EQ(statusOfMessage(), std::optional<QString>("failed"));

    insert = Insert::created;
    // Only the recipient is given, and send() adds the id. Any quote, forward or announcement in
    // the second insert must therefore have come from the stored row.
    chat::MessageService::SendOptions resend;
    resend.recipientId = kOwnerB;
    ASSERT_TRUE(send("quoted words", resend));
    ASSERT_EQ(inserted.size(), 2u);
    // Index 0 is the refused attempt, which was recorded too; index 1 is the resend.
    const QJsonObject row = inserted[1];
    EXPECT_EQ(row["reply_to_message_id"].toString(), testId('m', 4));
    EXPECT_EQ(row["is_forwarded"].toBool(), true);
    EXPECT_EQ(row["forwarded_from"].toString(), kOwnerB);
    EXPECT_EQ(row["forward_count"].toInt(), 2);
    EXPECT_EQ(row["is_announcement"].toBool(), true);
    ASSERT_TRUE(row.contains("encrypted_reply_preview"));
    // The quote is sealed with its own iv, kept apart from that of the message text, so it is
    // decrypted from its own pair of fields.
    chat::EncryptedData quote{row["encrypted_reply_preview"].toString(),
                              row["reply_encryption_metadata"].toObject()["iv"].toString(), {}};
    EXPECT_EQ(runTask(accountB->service->decryptMessage(quote, kOwnerB, kOwnerA, kChat1)), "the earlier words");
    const auto local = stored();
    EXPECT_EQ(local->replyToMessageId, std::optional<QString>(testId('m', 4)));
    EXPECT_EQ(local->replyMediaPath, std::optional<QString>("cached_images/p.jpg"));
}

// A key store that cannot be read: the group key check fails before any sealing.
class UnreadableKeyStore final : public platform::SecureStore {
public:
    // Without a co_return this is a plain function, so it throws at the call itself and not when
    // the task is awaited. Writing, removing and listing still succeed, which limits the fault to
    // reading.
    QCoro::Task<std::optional<QString>> read(QString) override { throw std::runtime_error("keyring locked"); }
    QCoro::Task<> write(QString, QString) override { co_return; }
    QCoro::Task<> remove(QString) override { co_return; }
    QCoro::Task<QStringList> keys() override { co_return QStringList{}; }
};

// A group reaction whose key check throws, or sent before the chat library is ready, is a
// failure to encrypt: the emoji is taken back and nothing reaches the server.
TEST_F(MessageServiceSend, AGroupReactionThatCannotBeSealedIsTakenBack) {
    isGroup = true;
    participants = {kOwnerA, kOwnerB};
    addMessage(5, kOwnerB, "sent", kGroup);
    UnreadableKeyStore unreadable;
    struct Case {
        const char* what;
        bool libraryReady;
        bool keysReadable;
    };
    // The unreadable case must not be the last one. Its service reaches the local key store by
    // reference, and the next round replaces that service before the store goes out of scope.
    const Case cases[] = {{"the key check throws", true, false}, {"the library is not initialised", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both rounds expect the same log line, so the first round's line must not satisfy the
        // second.
        logs.reset();
        chat::MessageServiceDeps d = deps();
        d.chatLibraryInitialized = [c] { return c.libraryReady; };
        if (!c.keysReadable) {
            d.encryption = [this, &unreadable] {
                return std::make_shared<chat::EncryptionService>(accountA->backend, &unreadable);
            };
        }
        service = std::make_unique<chat::MessageService>(chat::DatabaseService::instance(), d);
        EXPECT_FALSE(run(service->toggleReaction(testId('m', 5), QStringLiteral("👍"))));
        EXPECT_TRUE(logs.contains("❌ Failed to encrypt reaction: "));
        // The failure has to be reported as one of encryption. The sending error would mean that
        // the code went on past the sealing step.
        EXPECT_FALSE(logs.contains("❌ Error sending reaction"));
        const auto target = chat::DatabaseService::instance().getMessageById(testId('m', 5));
        ASSERT_TRUE(target);
        EXPECT_FALSE(target->reactions.contains(QStringLiteral("👍"))) << "taken back";
    }
    EXPECT_TRUE(inserted.empty());
}

// A resend first clears what an earlier attempt left in the encryption columns: the status
// column is NOT NULL, so it goes back to its default rather than to NULL.
TEST_F(MessageServiceSend, AResendClearsTheEarlierAttemptsEncryptionColumns) {
    make();
    insert = Insert::refused;
    ASSERT_FALSE(send("first words"));
    // Plants values in the columns by hand, since the refused send before it need not have filled
    // them.
    db().execute("UPDATE messages SET encrypted_content = 'stale', iv = 'iv', auth_tag = 'tag', key_id = 'k', "
                 "encrypted_media_path = '/stale', encryption_error = 'No public key found', is_encrypted = 1, "
                 "encryption_status = 'encrypted' WHERE id = ?",
                 {kMessage});
    // This attempt is refused as well, so the columns are checked on a row that failed again and
    // not on one that a successful send has updated.
    ASSERT_FALSE(send("first words"));
    const auto row = db().select("SELECT * FROM messages WHERE id = ?", {kMessage}).front();
    for (const char* column : {"encrypted_content", "iv", "auth_tag", "key_id", "encrypted_media_path", "encryption_error"})
        EXPECT_TRUE(row.value(column).isNull()) << column;
    EXPECT_EQ(row.value("is_encrypted").toInteger(), 0);
    EXPECT_EQ(row.value("encryption_status").toText(), "none");
    // Setting the NOT NULL column to NULL would make the update fail; the missing log line shows
    // that the clearing went through.
    EXPECT_FALSE(logs.contains("could not clear encryption data"));
}

// A friend who has published no key yet: the row keeps the sentence its bubble shows, and
// the resend once the friend has a key clears it. Other failures keep no sentence.
TEST_F(MessageServiceSend, AFriendWithoutAKeyIsTheReasonTheRowKeepsUntilItsResend) {
    const QString keyless = testId('u', 7);
    make();
    // The peer is taken from the server's participants, so naming an id without a published key is
    // enough to make sealing fail before any insert.
    participants = {kOwnerA, keyless};
    ASSERT_FALSE(send("before your keys"));
    ASSERT_EQ(statusOfMessage(), std::optional<QString>("failed"));
    EXPECT_EQ(stored()->encryptionError, std::optional<QString>(chat::send_failure_reason::kPeerWithoutKey));
    EXPECT_TRUE(inserted.empty());

    // Putting kOwnerB in the list stands in for the friend now having a key; the message id and
    // the row stay the same.
    participants = {kOwnerA, kOwnerB};
    ASSERT_TRUE(send("before your keys"));
    EXPECT_EQ(stored()->status, "sent");
    EXPECT_FALSE(stored()->encryptionError.has_value());

    db().execute("DELETE FROM messages");
    insert = Insert::refused;
    ASSERT_FALSE(send("refused by the server"));
    ASSERT_EQ(statusOfMessage(), std::optional<QString>("failed"));
    EXPECT_FALSE(stored()->encryptionError.has_value()) << "a refusal's text is for the log";
}

// A text kept for a friend whose only device signed out (a report to a support account
// without a key is one): no pass sends it, or counts an attempt of it, while the friend has
// no key, so no bound ends its wait; once a key read finds the friend's new key (the chat
// opening checks it), a pass sends it by itself.
TEST_F(MessageServiceSend, ATextKeptForAFriendWithoutAKeyGoesOnceTheNewKeyIsFound) {
    make();
    // Keeps the keys so that the same ones can be put back later, when the friend is to have a key
    // again.
    const auto keysOfB = keys->keys.value(kOwnerB);
    keys->keys.remove(kOwnerB);
    ASSERT_FALSE(send("kept for you"));
    ASSERT_EQ(stored()->encryptionError, std::optional<QString>(chat::send_failure_reason::kPeerWithoutKey));

    // Declared before the retry service, whose callback writes to it, so it is destroyed after
    // that service.
    QStringList checks;
    chat::MessageRetryService retry(chat::DatabaseService::instance(), [] { return true; });
    retry.initialize(
        [this](QString content, QString conversationId, chat::MessageService::SendOptions options) {
            return service->sendMessage(std::move(content), std::move(conversationId), std::move(options));
        },
        {}, [this, &checks](QString peer) {
            checks << peer;
            return service->peerCanReceive(std::move(peer));
        });
    // Runs one pass more than the attempt limit. If a pass counted as an attempt while the key is
    // missing, the limit would be exceeded here and the text given up.
    for (int pass = 0; pass <= chat::MessageRetryService::kMaxAttempts; ++pass) {
        run(retry.processFailedMessagesOnReconnect());
    }
    EXPECT_TRUE(inserted.empty());
    EXPECT_EQ(retry.attemptsOf(kMessage), 0);
    EXPECT_FALSE(logs.contains("exceeded max retries"));
    // One question per pass, for kOwnerB each time: the missing key is looked up again instead of
    // being remembered.
    EXPECT_EQ(checks, QStringList(chat::MessageRetryService::kMaxAttempts + 1, kOwnerB)) << "each pass asked";
    EXPECT_EQ(stored()->status, "failed");
    EXPECT_EQ(stored()->encryptionError, std::optional<QString>(chat::send_failure_reason::kPeerWithoutKey));

    keys->keys.insert(kOwnerB, keysOfB);
    // A fresh encryption service plays the chat being opened. Its key read is what sets off the
    // pass, as the test itself does not call the retry service again.
    const std::shared_ptr<chat::EncryptionService> opening(accountA->freshService());
    EXPECT_TRUE(run(opening->checkAndRefreshPublicKeyIfChanged(kOwnerB)));
    EXPECT_TRUE(inserted.empty()) << "the pass starts after the key read";
    // Gives the pass time to run. The retry service has to stay alive until then, as it does the
    // sending.
    run(core::sleep(1000));
    ASSERT_EQ(inserted.size(), 1u);
    EXPECT_EQ(inserted[0]["id"].toString(), kMessage);
    EXPECT_EQ(stored()->status, "sent");
    EXPECT_FALSE(stored()->encryptionError.has_value());
}

// The server's rules turned the text away (the peer blocks its sender): the row says so and
// keeps it until the user's own resend, which starts without it.
TEST_F(MessageServiceSend, ARefusedInsertKeepsItsReasonUntilTheUsersResend) {
    make();
    insert = Insert::refused;
    ASSERT_FALSE(send("while blocked"));
    ASSERT_EQ(statusOfMessage(), std::optional<QString>("failed"));
    // A refusal is kept in failureReason, while encryptionError stays empty for it, as the test of
    // the friend without a key shows.
    EXPECT_EQ(stored()->failureReason, std::optional<QString>("Failed to send"));

    insert = Insert::created;
    ASSERT_TRUE(send("while blocked"));
    EXPECT_EQ(stored()->status, "sent");
    EXPECT_FALSE(stored()->failureReason.has_value());

    // A lost answer is no refusal: the row may go again by itself.
    db().execute("DELETE FROM messages");
    insert = Insert::lost;
    ASSERT_FALSE(send("lost on the way"));
    EXPECT_FALSE(stored()->failureReason.has_value());
}

// A contact and a text are sent without a session, and only the text is queued. The contact goes
// first, so the missing preference key proves that it left nothing behind.
TEST_F(MessageServiceSend, WithoutASessionATextLandsInThePendingQueueWithItsOwner) {
    make();
    signOut();
    chat::MessageService::SendOptions contact;
    contact.messageType = "contact";
    contact.providedMessageId = testId('m', 7);
    EXPECT_FALSE(run(service->sendMessage("{\"name\":\"x\"}", kChat1, contact)));
    EXPECT_FALSE(platform::Preferences::instance().getString(chat::pending_message_queue::kKey).has_value());
    EXPECT_FALSE(send("queued words"));
    const auto entries = chat::pending_message_queue::read();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0]["messageId"].toString(), kMessage);
    EXPECT_EQ(entries[0]["type"].toString(), "text");
    EXPECT_EQ(entries[0]["content"].toString(), "queued words");
    // The owner is recorded with the entry, so that recovery can leave it alone while another
    // account is signed in.
    EXPECT_EQ(entries[0]["ownerId"].toString(), kOwnerA);
    EXPECT_TRUE(entries[0]["mediaPath"].isNull());
    EXPECT_TRUE(inserted.empty());
}

TEST_F(MessageServiceSend, NobodySignedInAndNoAccountRemembered) {
    make();
    user.reset();
    // With the remembered account gone as well, there is no owner to store the text under, so
    // neither a row nor a queue entry may appear.
    storedUser.reset();
    EXPECT_FALSE(send("lost words"));
    EXPECT_FALSE(stored().has_value());
    EXPECT_FALSE(platform::Preferences::instance().getString(chat::pending_message_queue::kKey).has_value());
    EXPECT_TRUE(logs.contains("sendMessage: Auth transiently null — waiting for restore..."));
}

TEST_F(MessageServiceSend, TheDirectConversationComesFromTheServer) {
    make();
    // Replaces the fixture's script, so any other path fails the expectation inside the handler.
    // The answer is a bare JSON string in quotes, not an object or an array.
    transport->handler = [](const supabase::HttpRequest& r) {
        EXPECT_TRUE(r.url.path().endsWith("/rpc/get_or_create_direct_conversation"));
        EXPECT_EQ(QJsonDocument::fromJson(r.body).object()["user2_id"].toString(), kOwnerB);
        return supabase::HttpResponse{200, {{"Content-Type", "application/json"}}, "\"" + kChat1.toUtf8() + "\""};
    };
    EXPECT_EQ(run(service->getOrCreateDirectConversation(kOwnerB)), kChat1);
    user.reset();
    // Without a user the call must fail before it reaches the network, so the number of requests
    // may not change.
    const auto before = transport->requests.size();
    EXPECT_EQ(errorOf(service->getOrCreateDirectConversation(kOwnerB)), "No authenticated user");
    EXPECT_EQ(transport->requests.size(), before);
}

}  // namespace
