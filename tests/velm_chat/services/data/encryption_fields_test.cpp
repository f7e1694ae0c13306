#include "velm_chat/services/data/encryption_fields.h"

#include "tests/velm_chat/services/data/data_service_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace velm::test {
namespace {

class EncryptionFieldsTest : public DataServiceTest {
protected:
    EncryptionFieldsTest() { db().createChat(direct(kChat1, kOwnerB)); }

    chat::Message row(int n) { return *db().getMessageById(testId('m', n)); }
    chat::Chat chat() { return *db().getChatById(kChat1); }
    void makeLast(int n) {
        db().updateChatLastMessage(kChat1, testId('m', n), "old preview", kOwnerA, core::DateTime::now(), "sent");
    }
};

// Every writer that changes the text refreshes the preview of the chat's last message, and
// only of that one.
TEST_F(EncryptionFieldsTest, TextWritersRefreshThePreviewOnlyForTheLastMessage) {
    const QString longText = QString(101, 'y');
    const QString edited = longText.left(100) + "...";
    struct Writer {
        const char* name;
        std::function<void(const QString& id)> write;
    };
    const Writer writers[] = {
        {"decryption", [&](const QString& id) { service().updateMessagePlaintextAfterDecryption(id, longText); }},
        {"server rewrap",
         [&](const QString& id) {
             service().patchTextMessageCryptoAfterServerRewrap(id, "ct", "iv", std::nullopt, longText, std::nullopt,
                                                               std::nullopt);
         }},
        {"edit from server",
         [&](const QString& id) {
             service().updateMessageAfterPlaintextEditFromServer(id, longText, true, std::nullopt);
         }},
        {"own edit",
         [&](const QString& id) {
             service().applyOutgoingTextMessageEdit(id, longText, "first", false, core::DateTime::now());
         }},
    };
    int n = 0;
    for (const auto& w : writers) {
        const int last = ++n * 10;
        db().insert(message(last - 1));
        auto announcement = message(last);
        announcement.isAnnouncement = true;
        db().insert(announcement);
        makeLast(last);

        const chat::Chat untouched = chat();
        w.write(testId('m', last - 1));
        EXPECT_EQ(row(last - 1).content, longText) << w.name;
        EXPECT_EQ(chat(), untouched) << w.name;

        w.write(testId('m', last));
        EXPECT_EQ(chat().lastMessageText, "📣 " + edited) << w.name;
        EXPECT_EQ(chat().lastMessageStatus, "sent") << w.name;
        // Written again, the prefix is not doubled.
        w.write(testId('m', last));
        EXPECT_EQ(chat().lastMessageText, "📣 " + edited) << w.name;
    }
}

// The row and the preview change together or not at all.
TEST_F(EncryptionFieldsTest, AnEditWhosePreviewCannotBeWrittenLeavesTheRowAsItWas) {
    db().insert(message(1));
    makeLast(1);
    db().execute("CREATE TEMP TRIGGER refuse_chat_writes BEFORE UPDATE ON chats BEGIN "
                 "SELECT RAISE(ABORT, 'chat write refused'); END");

    EXPECT_THROW(service().applyOutgoingTextMessageEdit(testId('m', 1), "edited", "message 1", false,
                                                        core::DateTime::now()),
                 std::exception);
    service().updateMessageAfterPlaintextEditFromServer(testId('m', 1), "edited", true, std::nullopt);
    service().updateMessagePlaintextAfterDecryption(testId('m', 1), "edited");
    EXPECT_EQ(row(1).content, "message 1");
    EXPECT_FALSE(row(1).isEdited);
    EXPECT_TRUE(logs.contains("❌ applyOutgoingTextMessageEdit: "));
    EXPECT_TRUE(logs.contains("❌ updateMessageAfterPlaintextEditFromServer: "));
    EXPECT_EQ(chat().lastMessageText, "old preview");
    db().execute("DROP TRIGGER refuse_chat_writes");
}

TEST_F(EncryptionFieldsTest, ADecryptedCaptionOfTheLastMediaMessage) {
    struct Case {
        QString caption;
        QString preview;
    };
    const Case cases[] = {
        {QString(QChar(0xE000)), "📷 Image"},
        {"a view-once caption" + QString(QChar(0xE000)), "a view-once caption"},
        {QString(120, 'c'), QString(100, 'c') + "..."},
    };
    for (const auto& c : cases) {
        auto m = message(1);
        m.type = QStringLiteral("image");
        db().insertOnConflictUpdate(m);
        makeLast(1);
        service().updateMessagePlaintextAfterDecryption(testId('m', 1), c.caption);
        EXPECT_EQ(chat().lastMessageText, c.preview);
    }
    // The other text writers leave a media preview alone.
    makeLast(1);
    service().updateMessageAfterPlaintextEditFromServer(testId('m', 1), "new caption", true, std::nullopt);
    EXPECT_EQ(chat().lastMessageText, "old preview");
    EXPECT_EQ(row(1).content, "new caption");
}

TEST_F(EncryptionFieldsTest, ServerRewrapColumns) {
    auto m = message(1);
    m.status = QStringLiteral("decryption_failed");
    m.authTag = QStringLiteral("old tag");
    db().insert(m);
    makeLast(1);
    const auto editedAt = core::DateTime::utc(2025, 2, 1);

    service().patchTextMessageCryptoAfterServerRewrap(testId('m', 1), "ct", "iv", std::nullopt, "hi @[" + kOwnerB + "]",
                                                      "quote", "sent", {.setMessageEdited = true});
    EXPECT_EQ(row(1).encryptedContent, "ct");
    EXPECT_EQ(row(1).authTag, std::nullopt);
    EXPECT_TRUE(row(1).isEncrypted);
    EXPECT_EQ(row(1).mentions, "[\"" + kOwnerB + "\"]");
    EXPECT_EQ(row(1).status, "sent");
    EXPECT_EQ(row(1).replyPreview, "quote");
    EXPECT_TRUE(row(1).isEdited);
    EXPECT_TRUE(row(1).editedAt->isAtSameMomentAs(core::DateTime::now()));
    EXPECT_EQ(chat().lastMessageStatus, "sent");
    EXPECT_TRUE(logs.contains("✅ Chat list preview refreshed for last message " + testId('m', 1)));

    db().execute("UPDATE messages SET is_edited = 0, edited_at = NULL");
    service().patchTextMessageCryptoAfterServerRewrap(testId('m', 1), "ct2", "iv2", "tag", "hi", std::nullopt,
                                                      std::nullopt);
    EXPECT_EQ(row(1).status, "sent");
    EXPECT_EQ(row(1).replyPreview, "quote");
    EXPECT_FALSE(row(1).isEdited);
    EXPECT_EQ(row(1).editedAt, std::nullopt);

    service().patchTextMessageCryptoAfterServerRewrap(testId('m', 1), "ct3", "iv3", "tag", "hi", std::nullopt,
                                                      std::nullopt, {.setMessageEdited = true, .messageEditedAt = editedAt});
    EXPECT_TRUE(row(1).editedAt->isAtSameMomentAs(editedAt));

    service().patchTextMessageCryptoAfterServerRewrap(testId('m', 9), "ct", "iv", std::nullopt, "x", std::nullopt,
                                                      std::nullopt);
    EXPECT_TRUE(logs.contains("patchTextMessageCryptoAfterServerRewrap: message " + testId('m', 9) + " not found"));
}

TEST_F(EncryptionFieldsTest, EditsAndForwards) {
    auto m = message(1);
    m.encryptedContent = QStringLiteral("old ct");
    m.iv = QStringLiteral("old iv");
    m.isEncrypted = true;
    m.editedAt = core::DateTime::utc(2025, 1, 1);
    db().insert(m);

    const auto editedAt = core::DateTime::utc(2025, 2, 1);
    service().applyOutgoingTextMessageEdit(testId('m', 1), "second", "message 1", false, editedAt);
    EXPECT_EQ(row(1).content, "second");
    EXPECT_EQ(row(1).originalContent, "message 1");
    EXPECT_EQ(row(1).encryptedContent, std::nullopt);
    EXPECT_EQ(row(1).iv, std::nullopt);
    EXPECT_EQ(row(1).authTag, std::nullopt);
    EXPECT_FALSE(row(1).isEncrypted);
    EXPECT_TRUE(row(1).isEdited);
    service().applyOutgoingTextMessageEdit(testId('m', 1), "third", "message 1", true, editedAt,
                                           {.encryptedContent = "ct", .iv = "iv", .authTag = "tag"});
    EXPECT_EQ(row(1).encryptedContent, "ct");
    EXPECT_EQ(row(1).authTag, "tag");

    service().updateMessageAfterPlaintextEditFromServer(testId('m', 1), "from elsewhere", false, std::nullopt);
    EXPECT_EQ(row(1).content, "from elsewhere");
    EXPECT_FALSE(row(1).isEdited);
    EXPECT_TRUE(row(1).editedAt->isAtSameMomentAs(editedAt));

    service().updateMessageForwardMetadata(testId('m', 1), true, "", 3);
    EXPECT_TRUE(row(1).isForwarded);
    EXPECT_EQ(row(1).forwardedFrom, std::nullopt);
    EXPECT_EQ(row(1).forwardCount, 3);
    service().updateMessageForwardMetadata(testId('m', 1), true, "Ana", 4);
    EXPECT_EQ(row(1).forwardedFrom, "Ana");

    service().applyOutgoingTextMessageEdit(testId('m', 9), "x", "y", false, editedAt);
    EXPECT_TRUE(logs.contains("applyOutgoingTextMessageEdit: message " + testId('m', 9) + " not found"));
}

TEST_F(EncryptionFieldsTest, EncryptionColumns) {
    auto m = message(1);
    m.type = QStringLiteral("image");
    m.iv = QStringLiteral("iv0");
    m.authTag = QStringLiteral("tag0");
    m.captionEncrypted = QStringLiteral("cap");
    m.captionIv = QStringLiteral("capiv");
    m.encryptedContent = QStringLiteral("kept");
    m.encryptionError = QStringLiteral("kept error");
    m.isEncrypted = true;
    db().insert(m);

    service().updateMessageEncryptionMetadata(testId('m', 1), "0123456789abcdef", std::nullopt);
    EXPECT_EQ(row(1).iv, "0123456789abcdef");
    EXPECT_EQ(row(1).authTag, "tag0");
    EXPECT_TRUE(logs.contains("STATE: Saved encryption metadata for " + testId('m', 1) + " (IV: 01234567...)"));

    service().updateMessageCaptionCiphertext(testId('m', 1), std::nullopt, std::nullopt);
    EXPECT_EQ(row(1).captionEncrypted, std::nullopt);
    EXPECT_EQ(row(1).captionIv, std::nullopt);
    service().updateMessageCaptionCiphertext(testId('m', 1), "c2", "i2");
    EXPECT_EQ(row(1).captionEncrypted, "c2");

    service().clearMessageEncryptionFieldsForPlaintextMedia(testId('m', 1));
    EXPECT_EQ(row(1).iv, std::nullopt);
    EXPECT_EQ(row(1).authTag, std::nullopt);
    EXPECT_EQ(row(1).captionEncrypted, std::nullopt);
    EXPECT_FALSE(row(1).isEncrypted);
    EXPECT_EQ(row(1).encryptedContent, "kept");
    EXPECT_EQ(row(1).encryptionError, "kept error");

    service().updateMessagePlaintextAfterDecryption(testId('m', 1), "readable");
    EXPECT_EQ(row(1).encryptionError, std::nullopt);

    signOut();
    EXPECT_THROW(service().updateMessageEncryptionMetadata(testId('m', 1), "iv", std::nullopt), chat::NoChatSession);
    EXPECT_THROW(service().applyOutgoingTextMessageEdit(testId('m', 1), "x", "y", false, core::DateTime::now()),
                 chat::NoChatSession);
    EXPECT_NO_THROW(service().updateMessagePlaintextAfterDecryption(testId('m', 1), "x"));
    EXPECT_NO_THROW(service().updateMessageForwardMetadata(testId('m', 1), false, std::nullopt, 0));
    EXPECT_TRUE(logs.contains("❌ updateMessagePlaintextAfterDecryption: NoChatSession"));
}

}  // namespace
}  // namespace velm::test
