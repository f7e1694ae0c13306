// The repair of own messages a recipient could not decrypt: the same text encrypted again
// and written over the same server row, at most three times automatically, and only when
// the server really took the new ciphertext.
#include "velm_chat/services/messaging/own_message_repair.h"

#include "core/async.h"
#include "core/completer.h"
#include "platform/preferences.h"
#include "tests/support/encryption_accounts.h"
#include "tests/velm_chat/services/session_upkeep_fixture.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/media_file_crypto.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/transfer/media_path_resolver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::test;

namespace {

struct ServerCall {
    QString messageId;
    QString userId;
    QJsonObject columns;
    QString label;
};

QCoro::Task<chat::OwnMessageRepair::SealedText> sealWith(QStringList* sealed, QString plaintext,
                                                         std::optional<QString> preview) {
    *sealed << plaintext + "|" + preview.value_or("-");
    chat::OwnMessageRepair::SealedText text;
    text.content = chat::EncryptedData{"new-cipher", "new-iv", QStringLiteral("new-tag")};
    if (preview) text.replyPreview = chat::EncryptedData{"preview-cipher", "preview-iv", std::nullopt};
    co_return text;
}
QCoro::Task<int> answerRows(std::vector<ServerCall>* calls, const int* rows, ServerCall call) {
    calls->push_back(std::move(call));
    co_return *rows;
}
// Held until the test completes the reply, when one is given.
QCoro::Task<QJsonArray> failureRows(QStringList* asked, const QJsonArray* rows, std::shared_ptr<core::Completer<void>> reply,
                                    std::optional<QString> since) {
    *asked << since.value_or("unbounded");
    if (reply) co_await reply->wait();
    co_return *rows;
}
QCoro::Task<> markLocally(QString messageId) {
    chat::DatabaseService::instance().updateMessageStatus(messageId, QStringLiteral("decryption_failed"));
    co_return;
}

// The preparation step: the work file holds the sealed bytes, the map the new metadata.
QCoro::Task<std::optional<core::OrderedJsonObject>> sealFile(QStringList* prepared, QString source, QString workFile,
                                                             std::optional<QString> caption) {
    *prepared << QFileInfo(source).fileName() + "|" + caption.value_or("-");
    QFile out(workFile);
    if (!out.open(QIODevice::WriteOnly)) co_return std::nullopt;
    out.write("sealed bytes");
    out.close();
    core::OrderedJsonObject map;
    map.insert(QStringLiteral("iv"), QStringLiteral("file-iv"));
    map.insert(QStringLiteral("authTag"), QStringLiteral("file-tag"));
    co_return map;
}
QCoro::Task<> storeObject(QStringList* objects, QString path, QString workFile) {
    QFile in(workFile);
    if (in.open(QIODevice::ReadOnly)) *objects << path + "=" + QString::fromUtf8(in.readAll());
    co_return;
}
// The send's preparation step with the real file crypto: the file sealed for the peer.
QCoro::Task<std::optional<core::OrderedJsonObject>> sealFileFor(chat::MediaFileCrypto* files, QString conversationId,
                                                                QString userId, QString peer, QString source,
                                                                QString workFile) {
    const chat::EncryptedData sealed = co_await files->encryptFileToFile(conversationId, userId, source, workFile, peer);
    co_return chat::MediaFileCrypto::toJsonMediaMetadata(sealed);
}
// The storage's object: a copy of the work file, which the rewrap removes.
QCoro::Task<> keepObject(QString object, QString workFile) {
    QFile::remove(object);
    QFile::copy(workFile, object);
    co_return;
}
QCoro::Task<bool> answerBool(bool value) { co_return value; }
QCoro::Task<std::optional<QString>> peerOf(std::optional<QString> peer) { co_return peer; }

class OwnMessageRepairTest : public SessionUpkeepTest {
protected:
    OwnMessageRepairTest() { db().insert(ChatDbFixture::direct(kChat1, kOwnerB)); }

    chat::OwnMessageRepair::Deps deps() {
        chat::OwnMessageRepair::Deps d;
        d.signedIn = [] { return std::optional<QString>(kOwnerA); };
        d.seal = [this](QString, QString, QString plaintext, std::optional<QString> preview) {
            return sealWith(&sealed, std::move(plaintext), std::move(preview));
        };
        d.updateRow = [this](QString id, QString user, QJsonObject columns, QString label) {
            return answerRows(&calls, &rowsChanged, {id, user, columns, label});
        };
        d.fetchOwnFailures = [this](QString, std::optional<QString> since) {
            return failureRows(&sweeps, &serverFailures, sweepReply, std::move(since));
        };
        d.markUndecryptable = [](QString id, QString, QString) { return markLocally(std::move(id)); };
        return d;
    }
    void addOwn(int n, const QString& status, const QString& content) {
        auto m = ChatDbFixture::message(n, kChat1, kOwnerA);
        m.status = status;
        m.content = content;
        m.isEncrypted = true;
        m.encryptedContent = QStringLiteral("old-cipher");
        m.iv = QStringLiteral("old-iv");
        db().insert(m);
    }
    std::optional<chat::Message> stored(int n) { return chat::DatabaseService::instance().getMessageById(testId('m', n)); }
    // A direct chat's media rewrap, its work files in "work": the sources sealed and the
    // objects stored are noted.
    chat::OwnMessageRepair::Deps mediaDeps(QStringList* prepared, QStringList* objects) {
        chat::OwnMessageRepair::Deps d = deps();
        d.isGroup = [](QString) { return answerBool(false); };
        d.recipientOf = [](QString, QString) { return peerOf(kOwnerB); };
        d.prepareMedia = [prepared](QString, QString, std::optional<QString> peer, QString source, QString,
                                    std::optional<QString>, QString work, std::optional<QString> caption) {
            EXPECT_EQ(peer, kOwnerB);
            return sealFile(prepared, std::move(source), std::move(work), std::move(caption));
        };
        d.replaceObject = [objects](QString path, QString work) {
            return storeObject(objects, std::move(path), std::move(work));
        };
        d.workFolder = [folder = dirs.file(QStringLiteral("work"))] { return folder; };
        return d;
    }
    // The sent picture's file on this device, at "image_messages/class.jpg".
    void writeClassPicture() {
        run(chat::MediaPathResolver::ensureInitialized());
        const QString file = chat::MediaPathResolver::resolve(QStringLiteral("image_messages/class.jpg"));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
        QFile picture(file);
        ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
        picture.write("picture bytes");
    }

    int rowsChanged = 1;
    QStringList sealed, sweeps;
    QJsonArray serverFailures;
    std::shared_ptr<core::Completer<void>> sweepReply;
    std::vector<ServerCall> calls;
    chat::OwnMessageRepair repair{deps()};
};

TEST_F(OwnMessageRepairTest, ATextIsWrittenOverItsOwnRowAndTheLocalRowFollows) {
    auto m = ChatDbFixture::message(1, kChat1, kOwnerA);
    m.status = QStringLiteral("decryption_failed");
    m.content = QStringLiteral("  hello there ");
    m.replyToMessageId = testId('m', 7);
    m.replyPreview = QString(100, QLatin1Char('p'));
    db().insert(m);
    EXPECT_TRUE(run(repair.reencryptTextMessageInPlaceAfterDecryptFailure(testId('m', 1))));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(sealed, QStringList{"hello there|" + QString(100, QLatin1Char('p'))});
    const QJsonObject& columns = calls.front().columns;
    EXPECT_EQ(calls.front().userId, kOwnerA);
    EXPECT_EQ(calls.front().label, "dm_text_rewrap_in_place");
    EXPECT_EQ(columns.value("encrypted_content"), "new-cipher");
    EXPECT_EQ(columns.value("content"), "");
    EXPECT_EQ(columns.value("status"), "sent");
    EXPECT_TRUE(columns.value("encryption_epoch").isNull());
    EXPECT_EQ(columns.value("encryption_metadata").toObject().value("iv"), "new-iv");
    EXPECT_EQ(columns.value("reply_to_message_id"), testId('m', 7));
    EXPECT_EQ(columns.value("encrypted_reply_preview"), "preview-cipher");
    const auto after = stored(1);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, "sent");
    EXPECT_EQ(after->encryptedContent, QStringLiteral("new-cipher"));
    EXPECT_EQ(after->content, QStringLiteral("hello there"));
    EXPECT_EQ(after->replyPreview, QString(100, QLatin1Char('p'))) << "the local row keeps its preview";
}

// The update reads "id" back: when no row of this sender changed (the row is gone or a row
// rule kept it out), nothing was repaired and the local row stays as it was.
TEST_F(OwnMessageRepairTest, AnUpdateThatChangedNoRowLeavesTheLocalRowUndecryptable) {
    addOwn(1, "decryption_failed", "hello");
    rowsChanged = 0;
    EXPECT_FALSE(run(repair.reencryptTextMessageInPlaceAfterDecryptFailure(testId('m', 1))));
    ASSERT_EQ(calls.size(), 1u);
    const auto after = stored(1);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, "decryption_failed");
    EXPECT_EQ(after->encryptedContent, QStringLiteral("old-cipher"));
    EXPECT_EQ(after->iv, QStringLiteral("old-iv"));
    EXPECT_TRUE(logs.contains("🔐 TEXT REWRAP: server update failed: no row of this sender was updated"));
}

TEST_F(OwnMessageRepairTest, WhatHoldsNoPlaintextOrIsNotUndecryptableIsNotSent) {
    struct Case {
        const char* what;
        QString status;
        QString content;
        QString sender;
    };
    const std::vector<Case> cases{
        {"placeholder", "decryption_failed", "🔐 Message encrypted - refresh keys needed", kOwnerA},
        {"marker", "decryption_failed", "🔐 anything", kOwnerA},
        {"blank", "decryption_failed", "   ", kOwnerA},
        {"not failed", "delivered", "hello", kOwnerA},
        {"another sender", "decryption_failed", "hello", kOwnerB},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = ChatDbFixture::message(n, kChat1, c.sender);
        m.status = c.status;
        m.content = c.content;
        db().insert(m);
        EXPECT_FALSE(run(repair.reencryptTextMessageInPlaceAfterDecryptFailure(testId('m', n))));
        ++n;
    }
    EXPECT_TRUE(calls.empty());
}

// A group notice a re-keyed member could not open is sealed again like a text: the member's
// device has no key of the epoch it was sealed under, and nothing else ever reseals it.
TEST_F(OwnMessageRepairTest, AGroupNoticeARecipientCouldNotOpenIsSealedAgain) {
    const QString notice = QStringLiteral(R"({"v":1,"k":"group_name_changed","by":"%1","to":"Klasse 8b"})").arg(kOwnerA);
    auto m = ChatDbFixture::message(1, kChat1, kOwnerA);
    m.type = QStringLiteral("system");
    m.status = QStringLiteral("decryption_failed");
    m.content = notice;
    m.isEncrypted = true;
    m.encryptedContent = QStringLiteral("old-cipher");
    db().insert(m);
    run(repair.autoResend(testId('m', 1)));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(sealed, QStringList{notice + "|-"});
    EXPECT_EQ(calls.front().columns.value("encrypted_content"), "new-cipher");
    EXPECT_EQ(stored(1)->status, "sent");
    EXPECT_EQ(stored(1)->content, notice);
}

TEST_F(OwnMessageRepairTest, ThreeAutomaticAttemptsThenTheManualResendOnly) {
    addOwn(1, "decryption_failed", "hello");
    rowsChanged = 0;
    for (int i = 0; i < 4; ++i) run(repair.autoResend(testId('m', 1)));
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_TRUE(logs.contains("🔁 AUTO-RESEND: " + testId('m', 1) + " hit max attempts (3), waiting for manual resend"));
    // Delivered in between: a later failure gets fresh attempts.
    repair.forgetAttempts(testId('m', 1));
    rowsChanged = 1;
    run(repair.autoResend(testId('m', 1)));
    EXPECT_EQ(calls.size(), 4u);
    EXPECT_EQ(stored(1)->status, "sent");
    // A message no longer undecryptable uses up an attempt and sends nothing.
    run(repair.autoResend(testId('m', 1)));
    EXPECT_EQ(calls.size(), 4u);
    EXPECT_EQ(repair.attemptsOf(testId('m', 1)), 2);
}

// The recipient signed out of its last device, its key inactive, and reported the text or
// the picture it could not open: the message waits for the recipient's next key without
// using up attempts, and is then sealed for that key, which opens it.
TEST_F(OwnMessageRepairTest, ARecipientWithoutAKeyGetsTheMessageSealedForItsNextKey) {
    writeClassPicture();
    const QString object = dirs.file(QStringLiteral("object.enc"));
    const QString workFolder = dirs.file(QStringLiteral("work"));

    int n = 0;
    for (const QString kind : {"text", "image"}) {
        SCOPED_TRACE(kind.toStdString());
        ++n;
        calls.clear();
        auto keys = std::make_shared<test::FakeEncryptionBackend>();
        auto alice = test::makeAccount(keys, kOwnerA);
        auto bob = test::makeAccount(keys, kOwnerB);
        for (auto& row : keys->keys[kOwnerB]) row.isActive = false;
        const std::shared_ptr<chat::EncryptionService> encryption = alice->freshService();
        chat::MediaFileCrypto files(keys, &alice->store);
        chat::OwnMessageRepair::Deps d = deps();
        d.seal = nullptr;
        d.encryption = [encryption] { return encryption; };
        d.isGroup = [](QString) { return answerBool(false); };
        d.recipientOf = [](QString, QString) { return peerOf(kOwnerB); };
        d.prepareMedia = [&files](QString conversationId, QString userId, std::optional<QString> peer, QString source,
                                  QString, std::optional<QString>, QString work, std::optional<QString>) {
            return sealFileFor(&files, std::move(conversationId), std::move(userId), peer.value_or(QString()),
                               std::move(source), std::move(work));
        };
        d.replaceObject = [object](QString, QString work) { return keepObject(object, std::move(work)); };
        d.workFolder = [workFolder] { return workFolder; };
        chat::OwnMessageRepair waiting{d};
        auto m = ChatDbFixture::message(n, kChat1, kOwnerA);
        m.type = kind;
        m.status = QStringLiteral("decryption_failed");
        m.content = kind == u"text" ? QStringLiteral("hello bob") : QString();
        if (kind == u"image") m.mediaPath = QStringLiteral("image_messages/class.jpg");
        m.isEncrypted = true;
        m.encryptedContent = QStringLiteral("old-cipher");
        m.iv = QStringLiteral("old-iv");
        db().insert(m);

        for (int i = 0; i < chat::OwnMessageRepair::kMaxAutoAttempts + 1; ++i) run(waiting.autoResend(testId('m', n)));
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(waiting.attemptsOf(testId('m', n)), 0);
        EXPECT_EQ(stored(n)->status, "decryption_failed");

        const auto newBob = test::republish(*bob, 2);
        run(waiting.autoResend(testId('m', n)));
        ASSERT_EQ(calls.size(), 1u);
        const auto after = stored(n);
        EXPECT_EQ(after->status, "sent");
        if (kind == u"text") {
            const chat::EncryptedData sealed{after->encryptedContent.value_or(QString()), after->iv.value_or(QString()),
                                             after->authTag};
            EXPECT_EQ(run(newBob->service->decryptMessage(sealed, kOwnerB, kOwnerA, kChat1)), QStringLiteral("hello bob"));
        } else {
            chat::MediaFileCrypto bobFiles(keys, &newBob->store);
            const QString opened = dirs.file(QStringLiteral("opened.jpg"));
            run(bobFiles.decryptFileToFile(kChat1, kOwnerB, object, after->iv.value_or(QString()), opened, kOwnerA));
            QFile read(opened);
            ASSERT_TRUE(read.open(QIODevice::ReadOnly));
            EXPECT_EQ(read.readAll(), "picture bytes");
        }
    }
}

TEST_F(OwnMessageRepairTest, TheSweepFindsMissedFailuresFirstWithinSevenDaysAndAtMostEveryFiveMinutes) {
    addOwn(1, "sent", "hello");
    serverFailures = QJsonArray{QJsonObject{{"id", testId('m', 1)}, {"conversation_id", kChat1}},
                                QJsonObject{{"id", testId('m', 9)}, {"conversation_id", kChat1}}};
    run(repair.reconcileOwnDecryptionFailuresFromServer(kOwnerA));
    run(core::sleep(10));
    ASSERT_EQ(sweeps.size(), 1);
    EXPECT_NE(sweeps.front(), "unbounded") << "the first sweep looks seven days back";
    EXPECT_EQ(stored(1)->status, "sent") << "marked undecryptable, then repaired";
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(logs.contains("🔑 RECONCILIATION: server holds 2 of our messages in decryption_failed (first run — bounded to 7 days)"));

    run(repair.reconcileOwnDecryptionFailuresFromServer(kOwnerA));
    EXPECT_EQ(sweeps.size(), 1) << "within 300 s";
    clock.clock.advance(chat::OwnMessageRepair::kSweepIntervalMs);
    run(repair.reconcileOwnDecryptionFailuresFromServer(kOwnerA));
    EXPECT_EQ(sweeps, (QStringList{sweeps.front(), "unbounded"}));
}

// The service disposed (a sign-out) while the sweep waits on the server: the answer marks
// nothing and the sweep stores no bootstrap mark for an account that is gone.
TEST_F(OwnMessageRepairTest, ASweepWaitingWhenTheServiceIsDisposedMarksNothing) {
    addOwn(1, "sent", "hello");
    serverFailures = QJsonArray{QJsonObject{{"id", testId('m', 1)}, {"conversation_id", kChat1}}};
    sweepReply = std::make_shared<core::Completer<void>>();
    core::start(repair.reconcileOwnDecryptionFailuresFromServer(kOwnerA), "sweep");
    run(core::sleep(10));
    ASSERT_EQ(sweeps.size(), 1);
    repair.reset();
    sweepReply->complete();
    run(core::sleep(10));
    EXPECT_EQ(stored(1)->status, "sent");
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(platform::Preferences::instance().getBool(chat::OwnMessageRepair::sweepBootstrappedKey(kOwnerA)));
}

// A picture a recipient could not decrypt is encrypted again from this device's file: the new
// object takes the old one's storage path, the server row gets the new metadata back in
// "sent" and the local row follows. A missing file or a row the server did not take repairs
// nothing; the work file is gone either way.
TEST_F(OwnMessageRepairTest, APictureIsEncryptedAgainFromItsFileOverItsOwnObjectAndRow) {
    QStringList prepared, objects;
    chat::OwnMessageRepair media(mediaDeps(&prepared, &objects));
    const QString workFolder = dirs.file(QStringLiteral("work"));
    writeClassPicture();
    for (int n : {1, 2, 3}) {
        auto m = ChatDbFixture::message(n, kChat1, kOwnerA);
        m.type = QStringLiteral("image");
        m.status = QStringLiteral("decryption_failed");
        m.content = QStringLiteral("our class");
        m.mediaPath = n == 2 ? QStringLiteral("image_messages/gone.jpg") : QStringLiteral("image_messages/class.jpg");
        m.isEncrypted = true;
        m.iv = QStringLiteral("old-iv");
        db().insert(m);
    }

    EXPECT_TRUE(run(media.reencryptMediaMessageInPlaceAfterDecryptFailure(testId('m', 1))));
    EXPECT_EQ(prepared, QStringList{"class.jpg|our class"});
    EXPECT_EQ(objects, QStringList{chat::MessageService::storagePathFor("image", kOwnerA, testId('m', 1)) + "=sealed bytes"});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].label, QStringLiteral("media_rewrap_in_place"));
    EXPECT_EQ(calls[0].messageId, testId('m', 1));
    EXPECT_EQ(calls[0].columns.value("status"), "sent");
    EXPECT_EQ(calls[0].columns.value("is_encrypted"), true);
    EXPECT_TRUE(calls[0].columns.contains("encryption_epoch") && calls[0].columns.value("encryption_epoch").isNull());
    EXPECT_EQ(calls[0].columns.value("encryption_metadata").toObject().value("iv"), "file-iv");
    const auto after = stored(1);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, "sent");
    EXPECT_EQ(after->iv, QStringLiteral("file-iv"));
    EXPECT_EQ(after->authTag, QStringLiteral("file-tag"));
    EXPECT_TRUE(QDir(workFolder).entryList(QDir::Files).isEmpty()) << "the work file is removed";

    EXPECT_FALSE(run(media.reencryptMediaMessageInPlaceAfterDecryptFailure(testId('m', 2)))) << "no file to send";
    EXPECT_EQ(calls.size(), 1u);
    rowsChanged = 0;
    EXPECT_FALSE(run(media.reencryptMediaMessageInPlaceAfterDecryptFailure(testId('m', 3))));
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(stored(3)->status, "decryption_failed") << "a row the server did not take stays undecryptable";
    EXPECT_TRUE(QDir(workFolder).entryList(QDir::Files).isEmpty());
}

// The automatic repair leaves media over 24 MiB to the user: a recipient that keeps
// reporting a large video never has it encrypted and uploaded again on its own; the
// user's own resend still sends it.
TEST_F(OwnMessageRepairTest, MediaOverTheBoundIsRepairedOnlyByTheUsersOwnResend) {
    QStringList prepared, objects;
    chat::OwnMessageRepair media(mediaDeps(&prepared, &objects));
    writeClassPicture();
    const qint64 bound = chat::OwnMessageRepair::kMaxAutoRepairMediaBytes;
    const struct {
        int n;
        std::optional<qint64> size;
        bool repaired;
    } cases[] = {{1, bound + 1, false}, {2, bound, true}, {3, std::nullopt, true}};
    for (const auto& c : cases) {
        auto m = ChatDbFixture::message(c.n, kChat1, kOwnerA);
        m.type = QStringLiteral("video");
        m.status = QStringLiteral("decryption_failed");
        m.mediaPath = QStringLiteral("image_messages/class.jpg");
        m.mediaSize = chat::Value<qint64>::of(c.size);
        m.isEncrypted = true;
        db().insert(m);
        const std::size_t before = calls.size();
        run(media.autoResend(testId('m', c.n)));
        EXPECT_EQ(calls.size() - before, c.repaired ? 1u : 0u) << c.n;
        EXPECT_EQ(stored(c.n)->status, c.repaired ? "sent" : "decryption_failed") << c.n;
    }
    EXPECT_TRUE(logs.contains("🔁 AUTO-RESEND: skipping " + testId('m', 1) +
                              " — 24.0 MB exceeds the 24 MB in-memory rewrap cap; manual RESEND remains available"));
    EXPECT_EQ(prepared.size(), 2);

    EXPECT_TRUE(run(media.reencryptMediaMessageInPlaceAfterDecryptFailure(testId('m', 1))));
    EXPECT_EQ(stored(1)->status, "sent");
}

// A contact card a recipient could not decrypt is rewrapped as the text it is.
TEST_F(OwnMessageRepairTest, AContactCardIsRewrappedAsItsText) {
    auto m = ChatDbFixture::message(1, kChat1, kOwnerA);
    m.type = QStringLiteral("contact");
    m.status = QStringLiteral("decryption_failed");
    m.content = QStringLiteral(R"({"name":"Ana Day","phones":["+49 1"]})");
    db().insert(m);
    EXPECT_TRUE(run(repair.reencryptTextMessageInPlaceAfterDecryptFailure(testId('m', 1))));
    EXPECT_EQ(sealed, QStringList{QStringLiteral(R"({"name":"Ana Day","phones":["+49 1"]})") + "|-"});
    EXPECT_EQ(stored(1)->status, "sent");
}

}  // namespace

// A recipient who reports message after message of one group gets them rewrapped with the
// epoch the first repair's rotation made; the group rotates for a repair again only once
// the interval has passed, and another group is not held back by it.
TEST(RepairRotations, OneRotationPerGroupPerInterval) {
    test::FakeClockScope clock;
    chat::RepairRotations rotations;
    EXPECT_TRUE(rotations.take(kChat1));
    EXPECT_FALSE(rotations.take(kChat1));
    EXPECT_TRUE(rotations.take(kChat2));
    clock.clock.advance(chat::RepairRotations::kIntervalMs - 1);
    EXPECT_FALSE(rotations.take(kChat1));
    clock.clock.advance(1);
    EXPECT_TRUE(rotations.take(kChat1));
    EXPECT_FALSE(rotations.take(kChat1));
}
