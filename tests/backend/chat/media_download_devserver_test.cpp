// Receiving media against the local backend: A encrypts a file with its keys, puts it in
// storage and inserts the media row as the sending device would; B's inbound path stores
// the row and its download manager fetches, decrypts and files it, and acknowledges it.
#include "velm_chat/services/encryption/key_store_entries.h"
#include "core/completer.h"
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/file_mode.h"
#include "tests/support/json_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/media_file_crypto.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/inbound/inbound_message_router.h"
#include "velm_chat/services/inbound/received_media_services.h"
#include "velm_chat/services/inbound/supabase_inbound_backend.h"
#include "velm_chat/services/media/sticker_service.h"
#include "velm_chat/services/status/delivery_acknowledgment_service.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/status/message_status_store.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "velm_chat/services/transfer/transfer_callbacks.h"
#include "velm_chat/services/transfer/background_download_manager.h"
#include "velm_chat/services/transfer/incoming_media_semaphore.h"
#include "velm_chat/services/transfer/media_auto_download_prefs.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/transfer/transfer_facility.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;
using test::runTask;
using test::json;

namespace {

// The upper bound is exclusive, so the values run from 0 to 255. The result is no real image or
// video; the tests compare bytes, and random content makes an accidental match practically
// impossible.
QByteArray randomBytes(int n) {
    QByteArray bytes(n, '\0');
    for (char& c : bytes) c = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// The fixture joins a sending device, driven by plain requests and A's own keys, to a receiving
// device made of the real router, download manager and transfer facility. A test calls send(),
// then ingest(), and waits with settled(), because the download goes on after ingest() has
// returned.
class MediaDownloadOnDevserver : public ::testing::Test {
protected:
    // The order matters: the shared client and session come up before the services that use them,
    // and the router is built last, once the manager, the facility and the conversation are ready
    // to receive a download.
    MediaDownloadOnDevserver() {
        alice = backend.signUp("MdA");
        bob = backend.signUp("MdB");
        supabase::SupabaseClientOptions options;
        options.secureStore = &bobSession;
        runTask(supabase::SupabaseClient::initialize(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), options));
        runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(bob.email, bob.password));
        runTask(ChatSession::install(AccountId(bob.id), SessionOwner::host));
        DatabaseService::instance().initializeCurrentUser("MdB", std::nullopt, bob.id, "mdb_user");
        status_update_rpc::resetGate();
        runTask(MediaPathResolver::initialize());
        // Downloads are allowed on both kinds of network, so that a deferral in a test comes from
        // deferAll or from a declared size and not from a stored preference.
        MediaAutoDownloadPrefs::write(MediaAutoDownloadNetwork::wifiAndMobile);

        supabase::SupabaseClientOptions aliceOptions;
        aliceOptions.secureStore = &aliceSession;
        aliceClient = std::make_unique<supabase::SupabaseClient>(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()),
                                                                 aliceOptions);
        runTask(aliceClient->auth().signInWithPassword(alice.email, alice.password));
        auto* client = aliceClient.get();
        // Kept as a member because send() builds its file encryption over the same backend and key
        // store as aliceKeys.
        aliceBackend = std::make_shared<SupabaseEncryptionBackend>(
            SupabaseEncryptionBackend::throughQueryService(), [client]() -> supabase::SupabaseClient& { return *client; });
        aliceKeys = std::make_unique<EncryptionService>(aliceBackend, &aliceKeyStore);
        auto bobBackend = std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService());
        bobKeys = std::make_unique<EncryptionService>(bobBackend, &bobKeyStore);
        inboundBackend = std::make_unique<SupabaseInboundBackend>(*bobKeys);

        BackgroundDownloadManager::install(&manager);
        // The media services get the same backend and key store as bobKeys, so files and texts are
        // opened with one set of keys.
        BackgroundDownloadManager::installServices(std::make_shared<ReceivedMediaServices>(bobBackend, &bobKeyStore));
        TransferFacility::install(&facility);
        background_callbacks::registerCallbacks(facility);
        // The manager is initialised only after the facility is installed and its callbacks are
        // registered, so both are in place if it needs them.
        runTask(manager.initialize());

        // These checks use EXPECT because a fatal ASSERT returns from its function, which a
        // constructor does not permit.
        EXPECT_EQ(runTask(aliceKeys->resolveIdentityState(alice.id)), IdentityState::virginAccount);
        EXPECT_EQ(runTask(bobKeys->resolveIdentityState(bob.id)), IdentityState::virginAccount);
        const auto direct = backend.send("POST", "/rest/v1/rpc/get_or_create_direct_conversation",
                                         json({{"user1_id", alice.id}, {"user2_id", bob.id}}), {}, alice.accessToken);
        EXPECT_EQ(direct.status, 200) << direct.body.toStdString();
        conversation = direct.json.toString();

        InboundHooks hooks;
        // deferAll is read through this at the time of the call, so a test can switch deferral on
        // or off after the router has been built.
        hooks.shouldDeferAutoDownload = [this](QString type, std::optional<qint64> size) {
            return deferAll || MediaAutoDownloadPrefs::shouldDeferIncomingAutoMediaDownloadForType(type, size);
        };
        // The manager is looked up when a download starts, not captured. A test can therefore
        // install another manager and have the same router use it.
        hooks.startMediaDownload = [](MediaDownloadRequest r) {
            return BackgroundDownloadManager::instance().startMediaDownload(r.epoch, true, r.encryptionMetadata, r.mediaUrl,
                                                                            r.messageId, r.messageType, r.sizeBytes);
        };
        InboundServices services{DatabaseService::instance(), *bobKeys, statusManager, acknowledgments, *inboundBackend,
                                 signedIn, [this] { return QUrl(backend.url()); }, {}, hooks};
        router = std::make_unique<InboundMessageRouter>(services, refreshInFlight, nullptr, nullptr, nullptr);
    }
    // The router goes first so that no further row can start a download. The manager and facility
    // were installed as raw pointers to members, so they are withdrawn here, before those members
    // are destroyed.
    ~MediaDownloadOnDevserver() override {
        router.reset();
        BackgroundDownloadManager::installServices(nullptr);
        BackgroundDownloadManager::install(nullptr);
        TransferFacility::install(nullptr);
        runTask(ChatSession::uninstall());
        supabase::SupabaseClient::dispose();
        status_update_rpc::resetGate();
    }

    // What a test needs for its comparisons: the row's id, the IV the file was really sealed with,
    // and the bytes that should come out again.
    struct Sent {
        QString id;
        QString iv;
        QByteArray plaintext;
    };

    // A's device: the file encrypted for B, in storage, and its row on the server.
    Sent send(const QString& kind, int bytes, std::optional<QString> originalName = std::nullopt,
              const QString& objectBucket = "media_files", bool corrupt = false) {
        // The steps follow a sending device: write the plain file, seal it for B, upload the
        // sealed bytes, then insert the row that points to them. The upload comes before the row,
        // so B cannot learn of a file that is not there yet.
        Sent sent{QUuid::createUuid().toString(QUuid::WithoutBraces), {}, randomBytes(bytes)};
        const QString plainPath = dirs.path() + "/plain_" + sent.id;
        const QString sealedPath = dirs.path() + "/sealed_" + sent.id;
        QFile plain(plainPath);
        EXPECT_TRUE(plain.open(QIODevice::WriteOnly));
        plain.write(sent.plaintext);
        plain.close();
        MediaFileCrypto crypto(aliceBackend, &aliceKeyStore);
        const EncryptedData sealed =
            runTask(crypto.encryptFileToFile(conversation, alice.id, plainPath, sealedPath, bob.id));
        sent.iv = sealed.iv;
        QFile sealedFile(sealedPath);
        EXPECT_TRUE(sealedFile.open(QIODevice::ReadOnly));
        QByteArray body = sealedFile.readAll();
        // Flipping the lowest bit of the last byte, for example 0x41 to 0x40, breaks AES-GCM's
        // authentication whatever IV is used. It is done after sealing, so the IV in the row is
        // still the right one and only the body is bad.
        if (corrupt) body[body.size() - 1] = char(body[body.size() - 1] ^ 1);
        // The upload goes to media_files whatever objectBucket says; that argument changes just
        // the address written into the row. Passing "avatars" thus yields a row that points away
        // from the stored object.
        const QString object = "encrypted_" + kind + "_messages/" + alice.id + "/" + sent.id + ".enc";
        const auto uploaded = backend.send("POST", "/storage/v1/object/media_files/" + object, body,
                                           {{"Content-Type", "application/octet-stream"}}, alice.accessToken);
        EXPECT_EQ(uploaded.status, 200) << uploaded.body.toStdString();
        QJsonObject row{{"id", sent.id},
                        {"conversation_id", conversation},
                        {"sender_id", alice.id},
                        {"content", ""},
                        {"type", kind},
                        {"message_type", kind},
                        {"media_url", backend.url() + "/storage/v1/object/public/" + objectBucket + "/" + object},
                        {"is_encrypted", true},
                        {"encryption_metadata", QJsonObject{{"iv", sealed.iv}, {"algorithm", "AES-GCM"}}},
                        {"status", "sent"}};
        if (kind == "voice" || kind == "video") row.insert("media_duration", 3);
        // The declared size is that of the plain bytes, not of the sealed file. A voice row
        // carries no size, which gives the receiving side a row without one to handle.
        if (kind != "voice") row.insert("media_size", bytes);
        if (originalName) row.insert("original_filename", *originalName);
        const auto inserted =
            backend.send("POST", "/rest/v1/messages", json(row), {{"Prefer", "return=minimal"}}, alice.accessToken);
        EXPECT_EQ(inserted.status, 201) << inserted.body.toStdString();
        return sent;
    }
    QJsonObject serverRow(const test::BackendUser& user, const QString& id) {
        return backend.send("GET", "/rest/v1/messages?id=eq." + id, {}, {}, user.accessToken).json.toArray().first().toObject();
    }
    // A's device changes its own server row (a re-encryption, a size it declared).
    void patchServerRow(const QString& id, const QJsonObject& columns) {
        // With return=minimal a successful change answers 204 and no body. The named columns are
        // replaced whole, so a new encryption_metadata object has to bring its algorithm along
        // with its IV.
        const auto patched = backend.send("PATCH", "/rest/v1/messages?id=eq." + id, json(columns),
                                          {{"Prefer", "return=minimal"}}, alice.accessToken);
        EXPECT_EQ(patched.status, 204) << patched.body.toStdString();
    }
    // The row is read with B's token and must be new to B, since a repeated row would not come
    // back as ingested.
    void ingest(const QString& id) { EXPECT_EQ(runTask(router->ingest(serverRow(bob, id), false)), IncomingResult::ingested); }
    std::optional<Message> local(const QString& id) { return DatabaseService::instance().getMessageById(id); }
    // Two conditions together: the row has reached a final state, and the facility holds no task.
    // A missing row or status counts as not settled. The acknowledgement follows the row's last
    // write, so it may still be under way when this turns true.
    bool settled(const QString& id) {
        const auto m = local(id);
        const QString s = m ? m->downloadStatus.value_or(QString()) : QString();
        return (s == "completed" || s == "failed") && facility.allDownloadTasks().isEmpty();
    }
    // Polls A's view of the row for up to 10 seconds. Without a value it waits until the column
    // holds something other than null, which suits timestamps; with one it waits for that exact
    // text.
    bool serverSays(const QString& id, const QString& column, const QString& value = {}) {
        return test::waitUntil(
            [&] {
                const QJsonValue v = serverRow(alice, id).value(column);
                return value.isEmpty() ? !v.isNull() && !v.isUndefined() : v.toString() == value;
            },
            10000);
    }
    // The message must have a media path, as it is dereferenced unchecked. A file that cannot be
    // opened gives empty bytes, which then fail the comparison with the non-empty original.
    QByteArray fileOf(const Message& m) {
        QFile f(MediaPathResolver::resolve(*m.mediaPath));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::LogCapture logs;
    test::BackendClient backend;
    test::BackendUser alice;
    test::BackendUser bob;
    QString conversation;
    bool deferAll = false;
    platform::InMemorySecureStore bobSession;
    platform::InMemorySecureStore aliceSession;
    platform::InMemorySecureStore aliceKeyStore;
    platform::InMemorySecureStore bobKeyStore;
    std::unique_ptr<supabase::SupabaseClient> aliceClient;
    std::shared_ptr<SupabaseEncryptionBackend> aliceBackend;
    std::unique_ptr<EncryptionService> aliceKeys;
    std::unique_ptr<EncryptionService> bobKeys;
    // Reads bob.id at each call, because this initialiser runs before the constructor body has
    // signed B up.
    SignedInUserSource signedIn = [this] { return std::optional<QString>(bob.id); };
    DeliveryAcknowledgmentService acknowledgments{signedIn};
    ChatDatabaseStatusStore statusStore{DatabaseService::instance()};
    MessageStatusManager statusManager{statusStore, acknowledgments, nullptr, signedIn};
    std::unique_ptr<SupabaseInboundBackend> inboundBackend;
    InFlightIds refreshInFlight;
    std::unique_ptr<InboundMessageRouter> router;
    TransferFacility facility;
    // Declared after the facility and the key stores, so it is destroyed before them.
    BackgroundDownloadManager manager;
};

// Takes one file of each kind through the whole path and checks its name, folder, contents, file
// modes and acknowledgement.
TEST_F(MediaDownloadOnDevserver, AnImageAVideoAVoiceNoteAndADocumentArriveDecryptedInTheirFolders) {
    struct Case {
        QString kind;
        int bytes;
        std::optional<QString> name;
        QString folder;
        QString file;  // %1: the id
    };
    // The sizes range from 40 kB to 2.5 MB. The document's name tries to climb out of its folder:
    // "../../evil" must end up as the plain suffix "evil", giving doc_<id>_evil.
    const Case cases[] = {
        {"image", 300000, std::nullopt, "cached_images", "image_%1.jpg"},
        {"video", 2500000, std::nullopt, "cached_videos", "video_%1.mp4"},
        {"voice", 40000, std::nullopt, "cached_voices", "voice_%1.m4a"},
        {"document", 1200000, QString("../../evil"), "cached_documents", "doc_%1_evil"},
    };
    for (const Case& c : cases) {
        const Sent sent = send(c.kind, c.bytes, c.name);
        ingest(sent.id);
        ASSERT_TRUE(test::waitUntil([&] { return settled(sent.id); }, 30000)) << c.kind.toStdString();
        const Message m = *local(sent.id);
        EXPECT_EQ(m.downloadStatus, "completed") << m.downloadError.value_or("").toStdString();
        // The stored path is relative to the documents folder. For an image with id abc it is
        // "cached_images/image_abc.jpg".
        EXPECT_EQ(m.mediaPath, c.folder + "/" + c.file.arg(sent.id));
        const QString path = MediaPathResolver::resolve(*m.mediaPath);
        // Compares the real parent folder, so a file name that led elsewhere would show up here
        // even if the stored text looked right.
        EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(MediaPathResolver::documentsPath()).filePath(c.folder));
        EXPECT_EQ(fileOf(m), sent.plaintext) << c.kind.toStdString();
        // Decrypted, the file is its account's alone.
        EXPECT_EQ(test::fileMode(path), mode_t(0600)) << c.kind.toStdString();
        EXPECT_EQ(test::fileMode(QFileInfo(path).absolutePath()), mode_t(0700)) << c.kind.toStdString();
        EXPECT_TRUE(serverSays(sent.id, "media_downloaded_at")) << c.kind.toStdString();
        // The index comes from the element's position in the array, so the voice note, third in
        // the list, expects three acknowledgements so far. The log is not cleared between cases,
        // and a doubled acknowledgement from an earlier case would push the count past the number
        // awaited.
        const int acks = int(&c - cases) + 1;
        EXPECT_TRUE(test::waitUntil(
            [&] { return logs.texts().filter("MEDIA DOWNLOAD ACK: Remote updated successfully").size() == acks; }))
            << c.kind.toStdString();
    }
    EXPECT_FALSE(QFile::exists(QDir(MediaPathResolver::documentsPath()).filePath("evil")));
    // The downloads pass through temp_downloads, and nothing may be left there after four
    // completed files.
    EXPECT_TRUE(QDir(QDir(MediaPathResolver::documentsPath()).filePath("temp_downloads")).entryList(QDir::Files).isEmpty());
}

// B is the sender here and also the one who opens the file, so this device has to find the key for
// a message it did not seal itself.
TEST_F(MediaDownloadOnDevserver, APictureBSentFromItsOtherDeviceOpensOnThisOne) {
    // B's second device holds B's identity but caches of its own.
    platform::InMemorySecureStore otherDeviceStore;
    for (const QString& key : runTask(bobKeyStore.keys())) {
        // Entries that belong to a pairwise conversation are left out. The other device then
        // starts with the identity alone and has to work out the conversation's key, as a
        // separately installed device would.
        if (!encryption::pairwiseConversationOf(key).isEmpty()) continue;
        runTask(otherDeviceStore.write(key, *runTask(bobKeyStore.read(key))));
    }
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QByteArray picture = randomBytes(150000);
    const QString plainPath = dirs.path() + "/plain_" + id;
    const QString sealedPath = dirs.path() + "/sealed_" + id;
    QFile plain(plainPath);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.write(picture);
    plain.close();
    // This backend uses the shared client, which is signed in as B, so the second device differs
    // from the first only by its key store.
    auto bobBackend = std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService());
    MediaFileCrypto otherDevice(bobBackend, &otherDeviceStore);
    // The sender is B and the recipient A, the reverse of what send() does.
    const EncryptedData sealed = runTask(otherDevice.encryptFileToFile(conversation, bob.id, plainPath, sealedPath, alice.id));
    QFile sealedFile(sealedPath);
    ASSERT_TRUE(sealedFile.open(QIODevice::ReadOnly));
    // The folder carries B's id, matching the token that uploads the file.
    const QString object = "encrypted_image_messages/" + bob.id + "/" + id + ".enc";
    const auto uploaded = backend.send("POST", "/storage/v1/object/media_files/" + object, sealedFile.readAll(),
                                       {{"Content-Type", "application/octet-stream"}}, bob.accessToken);
    ASSERT_EQ(uploaded.status, 200) << uploaded.body.toStdString();
    const QString url = backend.url() + "/storage/v1/object/public/media_files/" + object;

    // This device stores its own message as the other device sent it, and fetches the picture.
    auto row = MessagesCompanion::insert(id, conversation, bob.id, "image", "sent", "{}", "[]", "[]");
    // Until the download is done the path column holds the remote address; afterwards it names the
    // local file, which is what fileOf() opens below.
    row.mediaPath = url;
    row.iv = sealed.iv;
    row.isEncrypted = true;
    // The row is written straight into the database, so no router hook starts the download and the
    // test has to start it itself on the next line.
    ChatSession::requireDb().insert(row);
    // Getting the message id back shows that the download was accepted; its outcome is awaited
    // separately.
    ASSERT_EQ(runTask(manager.startMediaDownload(std::nullopt, true, QJsonObject{{"iv", sealed.iv}}, url, id, "image")), id);
    ASSERT_TRUE(test::waitUntil([&] { return settled(id); }, 30000));
    const Message m = *local(id);
    ASSERT_EQ(m.downloadStatus, "completed") << m.downloadError.value_or("").toStdString();
    EXPECT_EQ(fileOf(m), picture);
    // The completion acknowledges after it wrote the row: it must end before the manager does.
    EXPECT_TRUE(test::waitUntil([&] { return logs.texts().filter("MEDIA DOWNLOAD ACK: ").size() == 1; }));
}

// The local row gets a bad IV while the server still has the right one. The manager should fail
// once, fetch the server's IV, and finish the download without telling the sender that anything
// went wrong.
TEST_F(MediaDownloadOnDevserver, AWrongLocalIvHealsFromTheServersIvWithoutAReport) {
    deferAll = true;  // stored pending, as a deferred item
    const Sent sent = send("image", 200000);
    ingest(sent.id);
    // Nothing has been fetched yet, which leaves time to damage the stored IV before the first
    // attempt.
    EXPECT_EQ(local(sent.id)->downloadStatus, "pending");
    // An IV that cannot even be read: the first decryption fails on it.
    DatabaseService::instance().updateMessageEncryptionMetadata(sent.id, "not*an*iv", std::nullopt);
    // Cleared before the resume, so that the hook no longer asks for a deferral.
    deferAll = false;

    runTask(manager.resumeDeferredAutoDownloads());
    // Waits for "completed" alone. settled() would also accept "failed" and could stop the wait at
    // an unsuccessful attempt.
    ASSERT_TRUE(test::waitUntil([&] { return local(sent.id)->downloadStatus == "completed" && facility.allDownloadTasks().isEmpty(); },
                                30000))
        << logs.texts().filter("STALE IV").join("\n").toStdString();
    // The repair is written back: the row now holds the IV the file was sealed with, not the text
    // planted above.
    EXPECT_EQ(local(sent.id)->iv, sent.iv);
    EXPECT_EQ(fileOf(*local(sent.id)), sent.plaintext);
    EXPECT_TRUE(logs.contains("🔐 STALE IV HEALED: " + sent.id));
    EXPECT_FALSE(logs.contains("DECRYPTION_FAILED: Reporting to server for message: " + sent.id));
    // Also checked on the server, since A would see a failure there even if B's log said nothing
    // about it.
    EXPECT_NE(serverRow(alice, sent.id).value("status").toString(), QStringLiteral("decryption_failed"));
    // The completion acknowledges after it wrote the row: it must end before the manager does.
    EXPECT_TRUE(test::waitUntil([&] { return logs.texts().filter("MEDIA DOWNLOAD ACK: ").size() == 1; }));
}

// Row and server agree on the IV here and the body itself is damaged, so there is no better IV to
// repair with and the failure has to be final.
TEST_F(MediaDownloadOnDevserver, MediaThatNeverDecryptsIsReportedDecryptionFailed) {
    const Sent sent = send("image", 200000, std::nullopt, "media_files", true);
    ingest(sent.id);
    ASSERT_TRUE(test::waitUntil([&] { return settled(sent.id); }, 30000));
    EXPECT_EQ(local(sent.id)->downloadStatus, "failed");
    // Just the start of the text is compared, because what follows it depends on the underlying
    // error.
    EXPECT_TRUE(local(sent.id)->downloadError.value_or("").startsWith("Decryption failed: "));
    // A failed decryption must not leave a file under the final name, where it could be taken for
    // a finished picture.
    EXPECT_FALSE(QFile::exists(QDir(MediaPathResolver::documentsPath()).filePath("cached_images/image_" + sent.id + ".jpg")));
    EXPECT_TRUE(serverSays(sent.id, "status", "decryption_failed"));
}

TEST_F(MediaDownloadOnDevserver, AnIvTheSenderKeepsChangingHealsTwiceAndTheThirdFailureIsReported) {
    // A body that opens under no IV, and declared over the auto-download ceiling: a repaired
    // row waits as "pending" instead of starting again at once, so A can change its row
    // between the attempts.
    const Sent sent = send("image", 200000, std::nullopt, "media_files", true);
    // Twelve random bytes become 16 Base64 characters. The result is a well-formed AES-GCM IV that
    // is simply the wrong one, so it can be read and the decryption fails afterwards. Each call
    // gives a fresh value.
    const auto wrongIv = [] { return QString::fromLatin1(randomBytes(12).toBase64()); };
    // The size is declared one byte over the ceiling although the body was made from 200000 bytes;
    // the deferral goes by the declared number.
    patchServerRow(sent.id, {{"media_size", MediaAutoDownloadPrefs::kCeilingBytes + 1},
                             {"encryption_metadata", QJsonObject{{"iv", wrongIv()}, {"algorithm", "AES-GCM"}}}});
    ingest(sent.id);
    ASSERT_EQ(local(sent.id)->downloadStatus, "pending");
    // One attempt: change the server's IV, start the download with the IV B still has, and wait
    // for its outcome. The order is essential, as equal IVs on both sides would leave nothing to
    // repair.
    const auto attempt = [&] {
        // A re-encrypts again: the server's IV differs from the one B is about to fail with.
        patchServerRow(sent.id, {{"encryption_metadata", QJsonObject{{"iv", wrongIv()}, {"algorithm", "AES-GCM"}}}});
        // Read after the server's row was changed, yet it still carries B's older IV, because the
        // change has not been ingested.
        const Message m = *local(sent.id);
        const QString url = serverRow(bob, sent.id).value("media_url").toString();
        runTask(manager.startMediaDownload(std::nullopt, true, QJsonObject{{"iv", *m.iv}}, url, sent.id, "image",
                                           m.mediaSize, true));
        // A completion ends in a repair or in a report.
        const auto ends = [&] {
            return logs.texts().filter("STALE IV HEALED: " + sent.id).size() +
                   logs.texts().filter("DECRYPTION_FAILED: Reporting to server for message: " + sent.id).size();
        };
        // The log keeps the lines of earlier attempts, so the wait is for the count to grow, not
        // for a line to exist.
        const qsizetype before = ends();
        return test::waitUntil([&] { return ends() > before && facility.allDownloadTasks().isEmpty(); }, 30000);
    };
    // Call the IV B ingested V1. The first attempt puts V2 on the server, fails with V1 and stores
    // V2; the second puts V3 there, fails with V2 and stores V3. Both times the row returns to
    // "pending" and no failure is reported.
    for (int healed = 1; healed <= 2; ++healed) {
        const QString before = local(sent.id)->iv.value_or("");
        ASSERT_TRUE(attempt()) << healed;
        EXPECT_EQ(local(sent.id)->downloadStatus, "pending") << healed;
        EXPECT_EQ(local(sent.id)->iv, serverRow(bob, sent.id).value("encryption_metadata").toObject().value("iv").toString());
        EXPECT_NE(local(sent.id)->iv, before);
        // Exactly one repair per round: the total is 1 after the first and 2 after the second.
        EXPECT_EQ(logs.texts().filter("STALE IV HEALED: " + sent.id).size(), healed);
        EXPECT_FALSE(logs.contains("DECRYPTION_FAILED: Reporting to server for message: " + sent.id)) << healed;
        EXPECT_NE(serverRow(alice, sent.id).value("status").toString(), "decryption_failed") << healed;
    }
    // The server's IV differs from B's once more, so a repair would look possible, but two have
    // been used up. That limit is what keeps a row whose IV keeps changing from being retried
    // without end.
    ASSERT_TRUE(attempt());
    EXPECT_EQ(local(sent.id)->downloadStatus, "failed");
    EXPECT_TRUE(local(sent.id)->downloadError.value_or("").startsWith("Decryption failed: "));
    EXPECT_TRUE(logs.contains("STALE IV: " + sent.id + " already healed 2 time(s) this launch"));
    EXPECT_TRUE(logs.contains("DECRYPTION_FAILED: Reporting to server for message: " + sent.id));
    EXPECT_TRUE(serverSays(sent.id, "status", "decryption_failed"));
    EXPECT_FALSE(QFile::exists(QDir(MediaPathResolver::documentsPath()).filePath("cached_images/image_" + sent.id + ".jpg")));
}

// A completion can be suspended while it waits for a slot, and its manager may be destroyed in
// that time. The test brings about exactly that moment and checks that the resumed completion ends
// without finishing the download in the manager's name.
TEST_F(MediaDownloadOnDevserver, AManagerGoneWhileItsCompletionWaitsForADecryptionSlotIsNotTouchedAgain) {
    // Every decryption slot is held, so the completion waits for one while its manager goes.
    IncomingMediaSemaphore& slots = IncomingMediaSemaphore::instance();
    // Shared by the test and the holders, so a single complete() lets both go.
    auto release = std::make_shared<core::Completer<void>>();
    // A coroutine lambda reads its captures from the closure, not from its own frame, so the
    // closure has to outlive the suspended call. Naming it here keeps it until the test ends.
    std::function<QCoro::Task<>()> hold = [release]() -> QCoro::Task<> { co_await release->wait(); };
    std::vector<std::unique_ptr<test::PendingTask<void>>> holders;
    // Two tasks that do nothing but wait take up the slots, so the next decryption has to queue.
    for (int i = 0; i < 2; ++i) holders.push_back(std::make_unique<test::PendingTask<void>>(slots.run(hold)));
    // Taken as a baseline, so the wait below looks for one more waiter than there was and not for
    // a fixed number.
    const int queued = slots.waiting();

    // A second manager takes the fixture's place. The router's hook asks for the installed
    // instance, so the download started by ingest() belongs to this one.
    auto leaving = std::make_unique<BackgroundDownloadManager>();
    BackgroundDownloadManager::install(leaving.get());
    runTask(leaving->initialize());
    const Sent sent = send("image", 40000);
    ingest(sent.id);
    // One more waiter means that the file has been fetched and its completion is now queued for a
    // slot, which is the point at which the manager has to go.
    ASSERT_TRUE(test::waitUntil([&] { return slots.waiting() == queued + 1; }, 30000));
    // The fixture's manager is put back before the other is destroyed, so the installed pointer
    // does not refer to a dead object in between.
    BackgroundDownloadManager::install(&manager);
    leaving.reset();

    // Frees the slots, so the queued completion gets its turn now that its manager is gone.
    release->complete();
    for (const auto& holder : holders) ASSERT_TRUE(holder->wait());
    // The holders ending is not enough; the completion takes a slot of its own afterwards, so both
    // counts have to reach zero.
    ASSERT_TRUE(test::waitUntil([&] { return slots.running() == 0 && slots.waiting() == 0; }));
    // The temporary file goes last, once the completion has ended.
    const QDir temp(QDir(MediaPathResolver::documentsPath()).filePath("temp_downloads"));
    // Waiting for the folder to empty keeps the checks below from running while the completion is
    // still at work.
    ASSERT_TRUE(test::waitUntil([&] { return temp.entryList(QDir::Files).isEmpty(); }, 30000));
    const Message m = *local(sent.id);
    // The row must not claim a finished download, and with no completed file there is nothing to
    // acknowledge to the server.
    EXPECT_NE(m.downloadStatus, "completed");
    EXPECT_FALSE(logs.contains("MEDIA DOWNLOAD ACK"));
}

// The host is the right one and just the bucket is wrong, so a check of the host alone would let
// this address through.
TEST_F(MediaDownloadOnDevserver, AMediaUrlOutsideTheMediaBucketIsRefused) {
    // The row names the backend's host, but its avatars bucket: never fetched.
    const Sent sent = send("image", 1000, std::nullopt, "avatars");
    ingest(sent.id);
    // A refusal still has to bring the row to a final state; left as it was, it would look like a
    // download in progress.
    ASSERT_TRUE(test::waitUntil([&] { return settled(sent.id); }, 10000));
    EXPECT_EQ(local(sent.id)->downloadStatus, "failed");
    EXPECT_EQ(local(sent.id)->downloadError, "Download failed");
    // Tells a refusal apart from an ordinary failed fetch, which the row's general "Download
    // failed" text does not.
    EXPECT_TRUE(logs.contains("Refusing download of " + sent.id));
    // A tap tries again and is refused the same way, with the manager's own text.
    runTask(manager.retryDownload(sent.id));
    EXPECT_EQ(local(sent.id)->downloadStatus, "failed");
    EXPECT_EQ(local(sent.id)->downloadError, "Download failed");
    EXPECT_FALSE(QFile::exists(QDir(MediaPathResolver::documentsPath()).filePath("cached_images/image_" + sent.id + ".jpg")));
}

// Follows a sticker beyond the download, into the user's own collection.
TEST_F(MediaDownloadOnDevserver, AReceivedStickerDownloadsAndJoinsTheUsersOwnPack) {
    const Sent sent = send("sticker", 20000);
    ingest(sent.id);
    ASSERT_TRUE(test::waitUntil([&] { return settled(sent.id); }, 30000));
    const Message m = *local(sent.id);
    ASSERT_EQ(m.downloadStatus, "completed") << m.downloadError.value_or("").toStdString();
    // Stickers have their own folder and a .webp name, whatever the bytes are; here they are
    // random.
    EXPECT_EQ(m.mediaPath, "cached_stickers/sticker_" + sent.id + ".webp");

    // "Add to my stickers" hands the downloaded file's bytes to the library.
    auto grid = StickerService::instance().watchStickersForPack("custom");
    // The watch is opened before the import and starts empty, so the one entry seen later must
    // come from this import.
    EXPECT_TRUE(grid->value().empty());
    // The bytes go in as a list, and the result is how many were added: 1 for this single sticker.
    EXPECT_EQ(runTask(StickerService::instance().importStickerBytes({fileOf(m)})), 1);
    // The watched list may be updated after the import has returned, so the new entry is awaited.
    ASSERT_TRUE(test::waitUntil([&] { return grid->value().size() == 1; }));
    // The library's own file is opened, not the download, to show that the imported copy holds the
    // same bytes.
    QFile stored(grid->value().front().filePath);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), sent.plaintext);
    // The copy lies in the custom sticker folder, apart from cached_stickers, so the library's
    // entry does not point at the downloaded file.
    EXPECT_TRUE(stored.fileName().startsWith(StickerService::customFolder() + "/"));
}

}  // namespace
