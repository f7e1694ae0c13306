/*
 * Runs a ServerRowRefresher against a local message table to see what a server row may change in a
 * message that is already stored. The tests store message 1, build a server row for the same id,
 * adjust some of its columns and read the message back after the call. They go through
 * mergeStoredMessage, applyTextCryptoRefresh and maybeApplyMediaMessageRewrapFromServer. A fake
 * for decryption and a hook for downloads record their calls, which shows the key path tried and
 * whether a fetch began. The id set inFlight is shared with the refresher and has to be empty
 * again once a refresh has ended.
 */
#include "velm_chat/services/sync/server_row_refresh.h"

#include "velm_chat/services/data/database_service.h"
#include "tests/velm_chat/services/delivery_fixture.h"
#include "tests/velm_chat/services/sync/sync_test_doubles.h"

#include <QHash>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace velm;
using test::kChat1;
using test::kOwnerA;
using test::kOwnerB;
using test::testId;

namespace {

// Decrypts "c…" ciphertexts to "plain:c…" and refuses the rest; failures can be scripted.
class FakeDecryption final : public chat::ServerRowDecryption {
public:
    // Logs the call before answer() can throw, so failed attempts appear in calls as well.
    QCoro::Task<QString> decryptDirect(chat::EncryptedData data, QString, QString peer, QString) override {
        calls << "direct:" + peer + ":" + data.iv;
        co_return answer(data);
    }
    // The epoch is part of the log entry so a test can tell which group key was asked for:
    // "group:4:iv2" means that the row's encryption_epoch 4 reached this call.
    QCoro::Task<QString> decryptGroup(chat::EncryptedData data, QString, QString, qint64 epoch) override {
        calls << "group:" + QString::number(epoch) + ":" + data.iv;
        co_return answer(data);
    }
    QString answer(const chat::EncryptedData& data) {
        // Scripted failures are used up first, one per call, whatever the ciphertext is. With
        // failuresLeft = 2, the third attempt on "c2" is the first one to return a text.
        if (failuresLeft > 0) {
            --failuresLeft;
            throw std::runtime_error("key not yet there");
        }
        // Unlike a scripted failure this one lasts: "x2" throws again on each retry.
        if (!data.encryptedContent.startsWith('c')) throw std::runtime_error("OperationError: tag mismatch");
        // A ciphertext missing from the map falls back to the derived text, so a test scripts only
        // those whose exact plaintext matters, such as the JSON of a notice.
        return plaintexts.value(data.encryptedContent, "plain:" + data.encryptedContent);
    }
    QHash<QString, QString> plaintexts;  // ciphertext -> its text, where not "plain:…"
    QStringList calls;
    int failuresLeft = 0;
};

// Fixture with a refresher whose surroundings can be changed in the middle of a test. The
// refresher is declared last because members are initialised in declaration order and it is built
// from inFlight, decryption and hooks.
class ServerRowRefreshTest : public test::DeliveryTest {
protected:
    // The hooks call static coroutines instead of being coroutines themselves. By-value parameters
    // live in the coroutine frame, whereas a lambda's captures live in the lambda object and are
    // gone once that is destroyed, even if the task is still suspended.
    static QCoro::Task<std::optional<QString>> peer(QString, QString, QString sender) { co_return sender; }
    // Writes the request down before answering, so an enqueue that is refused still counts as
    // started. The entry is "id url iv", with the iv taken from the request's own metadata, which
    // shows that the new key went along with the download.
    static QCoro::Task<std::optional<QString>> started(QStringList* into, chat::MediaRedownload request,
                                                       std::optional<QString> answer) {
        *into << request.messageId + " " + request.mediaUrl + " " + request.encryptionMetadata.value("iv").toString();
        co_return answer;
    }

    // The message comes from kOwnerB because rows of the signed-in user are not refreshed. It is
    // returned without being inserted so that a test can still alter columns, and the star is a
    // local value that a merge must leave alone.
    chat::MessagesCompanion storedBase() {
        auto m = chat::MessagesCompanion::insert(testId('m', 1), kChat1, kOwnerB, "text", "delivered", "{}", "[]", "[]");
        m.content = QString("hello");
        m.isStarred = true;
        m.sequenceNumber = 1;
        return m;
    }
    // Reads the database afresh on each call, so checks see what was really written. It
    // dereferences the result directly and therefore needs the message to be inserted first.
    chat::Message stored() { return *chat::DatabaseService::instance().getMessageById(testId('m', 1)); }
    // Passes the current database state as the stored side; the result tells whether the merge
    // wrote anything.
    bool merge(const QJsonObject& row) { return run(refresher.mergeStoredMessage(row, stored())); }

    chat::InFlightIds inFlight;
    FakeDecryption decryption;
    QStringList downloads;
    // Read when the hook runs, not when it is built, so a test can change it between calls. An
    // empty value plays a download that could not be enqueued.
    std::optional<QString> downloadAnswer = QString("task-1");
    chat::ServerRowRefresher::Hooks hooks{
        [](QString c, QString u, QString s) { return peer(c, u, s); },
        {},
        [](QString, std::optional<qint64>) { return false; },
        [this](chat::MediaRedownload r) { return started(&downloads, std::move(r), downloadAnswer); }};
    chat::ServerRowRefresher refresher{inFlight, decryption, signedIn, hooks};
};

// One row of the merge table. stored, server and check may be left empty, which means the base
// message, the base server row or no extra check; written is the return value expected from the
// merge.
struct MergeCase {
    const char* name;
    std::function<void(chat::MessagesCompanion&)> stored;
    std::function<void(QJsonObject&)> server;
    bool written;
    std::function<void(const chat::Message&)> check;
};

TEST_F(ServerRowRefreshTest, TheMergeTable) {
    const QString thumbsA = R"({"👍":[")" + kOwnerA + R"("]})";
    const QString heartB = R"({"❤️":[")" + kOwnerB + R"("]})";
    // A message that was decrypted earlier: its text is exactly what the fake yields for "c1". A
    // later "plain:c2" therefore proves that the new ciphertext went through decryption.
    const auto encrypted = [](chat::MessagesCompanion& m) {
        m.isEncrypted = true;
        m.encryptedContent = QString("c1");
        m.iv = QString("iv1");
        m.content = QString("plain:c1");
    };
    const std::vector<MergeCase> cases{
        // The sender's row claims the reader's own chip and drops another's: only the
        // reactors' own reaction rows set what is stored.
        {"a server map the reactors did not send changes nothing", [&](auto& m) { m.reactions = heartB; },
         [&](QJsonObject& r) { r["reactions"] = QJsonDocument::fromJson(thumbsA.toUtf8()).object(); }, false,
         [&](const chat::Message& m) { EXPECT_EQ(m.reactions, heartB); }},
        {"an empty server map keeps the stored reactions", [&](auto& m) { m.reactions = heartB; },
         [](QJsonObject& r) { r["reactions"] = QJsonObject{}; }, false,
         [&](const chat::Message& m) { EXPECT_EQ(m.reactions, heartB); }},
        {"the same reactions in another order are no change",
         [](auto& m) { m.reactions = R"({"👍":[")" + kOwnerA + R"(",")" + kOwnerB + R"("]})"; },
         [](QJsonObject& r) { r["reactions"] = QJsonObject{{"👍", QJsonArray{kOwnerB, kOwnerA}}}; }, false, {}},
        {"a missing forward origin equals an empty one", [](auto& m) { m.forwardedFrom = QString(""); },
         [](QJsonObject& r) { r.remove("forwarded_from"); }, false, {}},
        {"forward facts follow the server", {},
         [](QJsonObject& r) {
             // No edit mark is set here: a difference in the forward columns is enough for a
             // write.
             r["is_forwarded"] = true;
             r["forward_count"] = 3;
             r["forwarded_from"] = "Ana";
         },
         true,
         [](const chat::Message& m) {
             EXPECT_TRUE(m.isForwarded);
             EXPECT_EQ(m.forwardCount, 3);
             EXPECT_EQ(m.forwardedFrom, "Ana");
         }},
        {"a plaintext edit replaces the text", {},
         [](QJsonObject& r) {
             r["is_edited"] = true;
             r["content"] = "hello, edited";
             r["edited_at"] = "2025-03-01T09:30:00+00:00";
         },
         true,
         [](const chat::Message& m) {
             EXPECT_EQ(m.content, "hello, edited");
             EXPECT_TRUE(m.isEdited);
         }},
        {"an empty edit without ciphertext never blanks the text", {},
         [](QJsonObject& r) {
             // The edit mark alone does not count as a change either: the merge reports no write,
             // and the log line checked after the loop comes from this case.
             r["is_edited"] = true;
             r["content"] = "";
         },
         false, [](const chat::Message& m) { EXPECT_EQ(m.content, "hello"); }},
        {"a changed ciphertext without an edit mark keeps the text", encrypted,
         [](QJsonObject& r) {
             // The edited case that follows differs by is_edited and edited_at. Without them the
             // stored ciphertext stays "c1" too, so text and ciphertext still belong together.
             r["is_encrypted"] = true;
             r["encrypted_content"] = "c2";
             r["encryption_metadata"] = QJsonObject{{"iv", "iv2"}};
         },
         false,
         [](const chat::Message& m) {
             EXPECT_EQ(m.content, "plain:c1");
             EXPECT_EQ(m.encryptedContent, "c1");
         }},
        {"an edited ciphertext that decrypts replaces the text; legacy iv columns count", encrypted,
         [](QJsonObject& r) {
             // This row sets no encryption_metadata; iv and auth_tag come as columns of their own.
             // Text, ciphertext, iv and tag must all move together, since an iv from one version
             // cannot open the ciphertext of another.
             r["is_encrypted"] = true;
             r["is_edited"] = true;
             r["edited_at"] = "2025-03-01T09:30:00+00:00";
             r["encrypted_content"] = "c2";
             r["iv"] = "iv2";
             r["auth_tag"] = "tag2";
         },
         true,
         [](const chat::Message& m) {
             EXPECT_EQ(m.content, "plain:c2");
             EXPECT_EQ(m.encryptedContent, "c2");
             EXPECT_EQ(m.iv, "iv2");
             EXPECT_EQ(m.authTag, "tag2");
         }},
        {"an equal ciphertext changes nothing", encrypted,
         [](QJsonObject& r) {
             r["is_encrypted"] = true;
             r["encrypted_content"] = "c1";
             r["encryption_metadata"] = QJsonObject{{"iv", "iv1"}};
         },
         false, [](const chat::Message& m) { EXPECT_EQ(m.content, "plain:c1"); }},
        {"a ciphertext that does not decrypt leaves the text", encrypted,
         [](QJsonObject& r) {
             r["is_encrypted"] = true;
             r["encrypted_content"] = "x2";
             r["encryption_metadata"] = QString(R"({"iv":"iv2"})");
         },
         false, [](const chat::Message& m) { EXPECT_EQ(m.encryptedContent, "c1"); }},
        {"an undecrypted caption is filled in once it decrypts",
         [](auto& m) {
             // With the placeholder as its content the message has no readable text to protect, so
             // the server's ciphertext is taken although the row sets no edit mark.
             m.type = QString("image");
             m.isEncrypted = true;
             m.content = chat::ServerRowRefresher::kUndecryptedPlaceholder;
         },
         [](QJsonObject& r) {
             r["type"] = "image";
             r["is_encrypted"] = true;
             r["encrypted_content"] = "cap";
             r["encryption_metadata"] = QJsonObject{{"iv", "iv9"}};
         },
         true, [](const chat::Message& m) { EXPECT_EQ(m.content, "plain:cap"); }},
        {"a reaction row is never merged", {},
         [&](QJsonObject& r) {
             r["type"] = "reaction";
             r["reactions"] = QJsonDocument::fromJson(thumbsA.toUtf8()).object();
         },
         false, [](const chat::Message& m) { EXPECT_EQ(m.reactions, "{}"); }},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases reuse message 1, so the row of the previous case has to go before the next
        // insert.
        db().execute("DELETE FROM messages");
        auto m = storedBase();
        if (c.stored) c.stored(m);
        db().insert(m);
        QJsonObject row = test::serverRow(1, "2025-03-01T09:00:00+00:00");
        // These three columns differ from the stored message in all cases, including those that
        // expect no write, so a merge that looked at them would show up in the return value or in
        // the checks at the end of the loop.
        row["status"] = "read";
        row["media_url"] = "https://elsewhere.test/x";
        row["is_announcement"] = true;
        c.server(row);
        EXPECT_EQ(merge(row), c.written);
        const chat::Message after = stored();
        if (c.check) c.check(after);
        // Never the merge's business.
        EXPECT_EQ(after.status, "delivered");
        EXPECT_TRUE(after.isStarred);
        EXPECT_FALSE(after.isAnnouncement);
        EXPECT_EQ(after.mediaPath, std::nullopt);
    }
    EXPECT_TRUE(logs.contains("🔄 SYNC MERGE: ignoring empty \"edit\" for " + testId('m', 1)));
}

// Refreshes one gif message four times, each call building on the state left by the one before:
// refused while busy, "c2" by the direct path, "c3" by the group path, and "c4" refused because of
// its sender.
TEST_F(ServerRowRefreshTest, TheTextRefreshTakesGifsSkipsBusyIdsAndWaitsOnlyBetweenGroupAttempts) {
    auto m = storedBase();
    m.type = QString("gif");
    m.isEncrypted = true;
    m.encryptedContent = QString("c1");
    db().insert(m);
    QJsonObject row = test::serverRow(1, "2025-03-01T09:00:00+00:00");
    row["message_type"] = "gif";
    row["is_encrypted"] = true;
    row["is_edited"] = true;
    row["edited_at"] = "2025-03-01T09:30:00+00:00";
    row["encrypted_content"] = "c2";
    row["encryption_metadata"] = QJsonObject{{"iv", "iv2"}};

    // Stands in for a refresh that is already running. The id must be removed again afterwards, or
    // the next call would be turned away as well.
    inFlight.tryAdd(testId('m', 1));
    EXPECT_FALSE(run(refresher.applyTextCryptoRefresh(row))) << "another refresh of the message is running";
    inFlight.remove(testId('m', 1));

    // Two refusals and then success, so the refresh needs three attempts. Time is read from the
    // fake clock, where a wait between attempts would show as a difference.
    decryption.failuresLeft = 2;
    const qint64 before = clock.clock.monotonicMs();
    EXPECT_TRUE(run(refresher.applyTextCryptoRefresh(row)));
    EXPECT_EQ(clock.clock.monotonicMs() - before, 0) << "direct attempts follow each other at once";
    EXPECT_EQ(stored().content, "plain:c2");
    EXPECT_EQ(inFlight.size(), 0u);

    // Setting encryption_epoch is what sends the same row down the group path. The metadata is
    // left as it was, hence "iv2" in the logged call.
    row["encrypted_content"] = "c3";
    row["encryption_epoch"] = 4;
    decryption.failuresLeft = 2;
    const qint64 groupStart = clock.clock.monotonicMs();
    EXPECT_TRUE(run(refresher.applyTextCryptoRefresh(row)));
    // Again two attempts fail, but here the pauses between the three attempts must add up to at
    // least 900 ms on the fake clock.
    EXPECT_GE(clock.clock.monotonicMs() - groupStart, 900);
    ASSERT_FALSE(decryption.calls.isEmpty()) << "the refresh never tried to decrypt";
    EXPECT_EQ(decryption.calls.last(), "group:4:iv2");
    EXPECT_EQ(stored().content, "plain:c3");

    // "c4" would decrypt, and the id is free, so the refusal comes from the sender being the
    // signed-in user.
    row["sender_id"] = kOwnerA;
    row["encrypted_content"] = "c4";
    EXPECT_FALSE(run(refresher.applyTextCryptoRefresh(row))) << "own rows are never refreshed from the server";
}

// A group notice that arrived sealed under a key this device never got (it re-keyed) keeps
// the placeholder until its sender seals it again; the new ciphertext then fills it in.
TEST_F(ServerRowRefreshTest, AGroupNoticeSealedAgainReplacesItsPlaceholder) {
    auto m = storedBase();
    m.type = QString("system");
    m.isEncrypted = true;
    m.encryptedContent = QString("c1");
    m.content = QString("🔐 Message encrypted - refresh keys needed");
    db().insert(m);
    QJsonObject row = test::serverRow(1, "2025-03-01T09:00:00+00:00");
    row["type"] = "system";
    row["message_type"] = "system";
    row["is_encrypted"] = true;
    row["encrypted_content"] = "c2";
    // The epoch marks the ciphertext as sealed with a group key, so the attempt must be logged as
    // "group:5:iv2".
    row["encryption_epoch"] = 5;
    row["encryption_metadata"] = QJsonObject{{"iv", "iv2"}};
    EXPECT_TRUE(run(refresher.applyTextCryptoRefresh(row)));
    ASSERT_FALSE(decryption.calls.isEmpty()) << "the refresh never tried to decrypt";
    EXPECT_EQ(decryption.calls.last(), "group:5:iv2");
    EXPECT_EQ(stored().content, "plain:c2");
}

// A repaired notice that is its chat's last message gives the chat list its sentence, by
// either way it becomes readable: a ciphertext sealed again, or a key that arrived since.
TEST_F(ServerRowRefreshTest, ARepairedGroupNoticeWritesItsSentenceIntoTheChatList) {
    const QString placeholder = "🔐 Message encrypted - refresh keys needed";
    // The refresher has to read this JSON: "k" becomes the systemMessageType, "by" is turned into
    // a name, and "to" is the new group name in the chat list's sentence.
    const QString notice = QString(R"({"v":1,"k":"group_name_changed","by":"%1","to":"Klasse 8b"})").arg(kOwnerB);
    // The sentence names the person behind kOwnerB, so the user must be stored for "Ben" to
    // appear.
    db().upsertUser(chat::UsersCompanion::insert(kOwnerB, "ben", "Ben", "system"));
    for (const bool sealedAgain : {true, false}) {
        SCOPED_TRACE(sealedAgain ? "sealed again" : "a key arrived");
        db().execute("DELETE FROM messages");
        auto m = storedBase();
        m.type = QString("system");
        m.isSystemMessage = true;
        m.isEncrypted = true;
        m.encryptedContent = QString("c1");
        m.content = placeholder;
        db().insert(m);
        // Makes message 1 the chat's last message, still showing the placeholder. It is needed in
        // both rounds: without it the second would find the sentence the first one wrote and prove
        // nothing.
        db().updateChatLastMessage(kChat1, testId('m', 1), placeholder, std::nullopt, core::DateTime::now());
        // The assignment replaces the whole map, so exactly one ciphertext yields the notice in
        // each round: "c2" when it was sealed again, "c1" when only the key is new.
        decryption.plaintexts = {{sealedAgain ? "c2" : "c1", notice}};
        QJsonObject row = test::serverRow(1, "2025-03-01T09:00:00+00:00");
        row["type"] = "system";
        row["message_type"] = "system";
        row["is_encrypted"] = true;
        row["encrypted_content"] = sealedAgain ? "c2" : "c1";
        row["encryption_epoch"] = 5;
        row["encryption_metadata"] = QJsonObject{{"iv", "iv2"}};
        // In the second round the ciphertext equals the stored one. The merge table treats that as
        // no change for a readable text, but here the content is the placeholder, so the merge
        // decrypts "c1" again and reports a write.
        EXPECT_TRUE(sealedAgain ? run(refresher.applyTextCryptoRefresh(row)) : merge(row));
        EXPECT_EQ(stored().content, notice);
        EXPECT_EQ(stored().systemMessageType, "group_name_changed");
        EXPECT_EQ(db().getChatById(kChat1)->lastMessageText, "Ben renamed the group to 'Klasse 8b'");
    }
}

// The server row carries "iv2" in all cases. A new fetch starts only if the stored iv differs from
// it and the local copy is unusable, by a decryption_failed status or a failed download.
TEST_F(ServerRowRefreshTest, AReEncryptedMediaFileIsFetchedAgainOnlyWhenItFailedHere) {
    struct Case {
        const char* name;
        QString status;
        std::optional<QString> download;
        QString storedIv;
        std::optional<QString> enqueued;  // the download manager's task id
        QString downloadAfter;
        // Whether the download hook is called, which is also true when the enqueue is then
        // refused.
        bool started;
    };
    const std::vector<Case> cases{
        {"decrypted and downloaded: untouched", "delivered", QString("completed"), "iv1", QString("t"), "completed", false},
        {"undecryptable: new key, fetched again", "decryption_failed", QString("completed"), "iv1", QString("t"), "pending", true},
        {"failed download: fetched again", "delivered", QString("failed"), "iv1", QString("t"), "pending", true},
        {"the rotated key is here already", "decryption_failed", QString("failed"), "iv2", QString("t"), "failed", false},
        {"the download cannot be enqueued", "delivered", QString("failed"), "iv1", std::nullopt, "failed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db().execute("DELETE FROM messages");
        downloads.clear();
        downloadAnswer = c.enqueued;
        auto m = storedBase();
        m.type = QString("image");
        m.status = c.status;
        if (c.download) m.downloadStatus = *c.download;
        m.iv = c.storedIv;
        // Equal to the server's tag, so the iv is the only part of the key data that can differ.
        m.authTag = QString("tag2");
        // The server row is given no address of its own here; the request is expected to carry
        // this stored path.
        m.mediaPath = QString("https://storage.test/encrypted_image_messages/b/m1.enc");
        db().insert(m);
        QJsonObject row = test::serverRow(1, "2025-03-01T09:00:00+00:00");
        row["type"] = "image";
        row["is_encrypted"] = true;
        row["encryption_metadata"] = QJsonObject{{"iv", "iv2"}, {"authTag", "tag2"}};
        run(refresher.maybeApplyMediaMessageRewrapFromServer(row));
        const chat::Message after = stored();
        EXPECT_EQ(after.downloadStatus, c.downloadAfter);
        EXPECT_EQ(downloads.size(), c.started ? 1 : 0);
        // This includes the refused enqueue: the new iv is stored there too, while the download
        // status ends as "failed" instead of "pending".
        if (c.started) {
            EXPECT_EQ(after.iv, "iv2");
            EXPECT_EQ(downloads.front(), testId('m', 1) + " " + *after.mediaPath + " iv2");
        }
        if (c.started && !c.enqueued) {
            EXPECT_EQ(after.downloadError, "Re-download enqueue failed after rewrap");
        }
        // The id must be released on each way out, whether the fetch started, was refused or was
        // not needed.
        EXPECT_EQ(inFlight.size(), 0u);
    }
}

}  // namespace
