// A sends media to B through the messaging service against the local backend: each file
// reaches storage encrypted at its exact object path, and only then is the server row
// inserted, with the columns of its kind. A cancel during the last bytes leaves neither the
// object nor the row, and an insert-only retry in a group adopts a row that is already there.
#include "backend/devserver/pg_connection.h"
#include "core/async.h"
#include "core/completer.h"
#include "platform/secure_store.h"
#include "supabase/errors.h"
#include "supabase/storage_client.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/local_server.h"
#include "tests/support/direct_encryption_backend.h"
#include "tests/support/event_wait.h"
#include "tests/support/file_mode.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/config/chat_library_state.h"
#include "velm_chat/crypto/secure_random.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/key_store_entries.h"
#include "velm_chat/services/encryption/media_file_crypto.h"
#include "velm_chat/services/encryption/peer_keys.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/media/outgoing_media_semaphore.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/messaging/own_message_repair.h"
#include "velm_chat/services/messaging/send_failure_reason.h"
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/transfer/media_size_limits.h"
#include "velm_chat/services/transfer/transfer_callbacks.h"
#include "velm_chat/services/transfer/transfer_facility.h"
#include "core/thread_context.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>

using namespace velm;
using namespace velm::chat;
using test::runTask;

namespace {


// The server row of a message and the bytes of an object, read past the policies.
std::optional<QJsonObject> serverRow(const QString& id) {
    // The connection is made as the database owner and closed when the function returns, so each
    // call sees what is committed at that moment. That matters to the tests that look for a row
    // just after a send or a cancel.
    devserver::PgConnection owner(test::LocalServer::ownerConninfo());
    // The whole row comes back as one JSON text, in which an SQL null becomes a JSON null. A
    // column that does not exist yields an undefined value instead, and isNull() is false for
    // that, so a misspelt column name would count as filled.
    const auto rows = owner.exec("SELECT row_to_json(m)::text FROM public.messages m WHERE id = $1", {id.toUtf8()}).rows;
    if (rows.isEmpty()) return std::nullopt;
    return QJsonDocument::fromJson(*rows.first().first()).object();
}

// Looks up the catalogue entry of the object rather than fetching its bytes, so it answers for any
// path without going through the storage service. The name is the full path inside the bucket,
// folder and account id included.
bool objectExists(const QString& path) {
    devserver::PgConnection owner(test::LocalServer::ownerConninfo());
    return !owner.exec("SELECT 1 FROM storage.objects WHERE bucket_id = 'media_files' AND name = $1", {path.toUtf8()})
                .rows.isEmpty();
}

// Holds two accounts side by side in one process. A is the process-wide SupabaseClient and the
// installed ChatSession, while B exists just as a second client with key and session stores of his
// own. The message service under test therefore acts for A, and B is used to check that what A
// sent can be opened at the other end.
class MediaSendOnDevserver : public ::testing::Test {
protected:
    void SetUp() override {
        alice = backend.signUp("MediaA");
        bob = backend.signUp("MediaB");
        supabase::SupabaseClientOptions optionsA;
        optionsA.secureStore = &sessionA;
        // Signing in needs the initialized client, and the chat session below is installed for the
        // same account id, so the local database that DatabaseService works on is A's.
        runTask(supabase::SupabaseClient::initialize(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), optionsA));
        runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(alice.email, alice.password));
        runTask(ChatSession::install(AccountId(alice.id), SessionOwner::host));
        VelmChatConfig config;
        config.supabase = SupabaseConfig{backend.url(), QString::fromLatin1(backend.anonKey())};
        ChatLibraryState::setConfig(config);
        DatabaseService::instance().initializeCurrentUser("A", std::nullopt, alice.id, alice.username);

        supabase::SupabaseClientOptions optionsB;
        optionsB.secureStore = &sessionB;
        clientB = std::make_unique<supabase::SupabaseClient>(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()),
                                                             optionsB);
        runTask(clientB->auth().signInWithPassword(bob.email, bob.password));
        // These two services are temporary: what lasts is the key material they leave in keysA and
        // keysB. The services built later over the same stores find the identities there. Both
        // must be resolved before a test sends, since a peer without a key makes a send fail.
        EncryptionService keysOfA(test::directEncryptionBackend(&supabase::SupabaseClient::instance()), &keysA);
        EncryptionService keysOfB(test::directEncryptionBackend(clientB.get()), &keysB);
        runTask(keysOfA.resolveIdentityState(alice.id));
        runTask(keysOfB.resolveIdentityState(bob.id));

        // The service reaches the account, the keys and the transport through these functions
        // alone. They capture the fixture, so the service must be gone before the fixture's
        // members are.
        MessageServiceDeps deps;
        deps.currentUserId = [this] { return std::optional<QString>(alice.id); };
        deps.chatLibraryInitialized = [] { return true; };
        // Each call builds a new service over the same key store, so keys must persist in keysA to
        // be found again by the next call.
        deps.encryption = [this] {
            return std::make_shared<EncryptionService>(test::directEncryptionBackend(&supabase::SupabaseClient::instance()), &keysA);
        };
        deps.mediaCrypto = [this] {
            return std::make_shared<MediaFileCrypto>(test::directEncryptionBackend(&supabase::SupabaseClient::instance()), &keysA);
        };
        deps.hasTransport = [] { return true; };
        service = std::make_unique<MessageService>(DatabaseService::instance(), deps);
        // Connects the end of an upload to the code that completes the message. The tests that
        // register callbacks of their own pass their updates on to these same functions, because
        // otherwise no row would ever settle.
        background_callbacks::registerCallbacks();
        // Comes last because it already goes through the service, which needs the signed-in
        // client, the session and the deps. The result is the direct conversation of A and B used
        // by nearly all tests.
        conversation = runTask(service->getOrCreateDirectConversation(bob.id));
    }
    void TearDown() override {
        // The order runs from the users to what they use: first the service, then the transfer
        // objects, then the session with its database, and the clients last. Callbacks registered
        // by a test can refer to locals of its body, which are already gone here, so the transfer
        // objects must not outlast this point.
        service.reset();
        core::ThreadContext::reset<TransferFacility>();
        core::ThreadContext::reset<BackgroundUploadManager>();
        runTask(ChatSession::uninstall());
        clientB.reset();
        supabase::SupabaseClient::dispose();
        ChatLibraryState::reset();
    }

    // Writes a file of random bytes and returns its path in the test's temporary directory. Random
    // content makes a later search for the plain bytes in the stored object meaningful. The same
    // name used twice overwrites the earlier file.
    QString fileOf(const QString& name, int bytes) {
        QByteArray data(bytes, Qt::Uninitialized);
        // fillRange works in whole 32-bit words, and the loop below fills what is left. For 300 *
        // 1024 + 17 = 307217 bytes it writes 76804 words, which is 307216 bytes, and the loop adds
        // the last one.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(data.data()), bytes / 4);
        for (int i = bytes / 4 * 4; i < bytes; ++i) data[i] = char(QRandomGenerator::global()->bounded(256));
        const QString path = QDir(dirs.path()).filePath(name);
        // The file is flushed and closed as f leaves the scope, so the caller can read it at once.
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        return path;
    }
    // A file that cannot be opened is reported as a failure, yet the function still returns, with
    // an empty array.
    static QByteArray bytesOf(const QString& path) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }
    // Asks the database of the session installed at the time of the call. After a switch to B the
    // same id is looked up in B's database, which the account switch test relies on.
    std::optional<Message> row(const QString& id) { return DatabaseService::instance().getMessageById(id); }
    // A send answers before its upload has ended, so a test waits here until the completion has
    // written both columns. Checking one alone would not do: the bytes may be up while the message
    // is not yet marked as sent. Returns false when the time runs out or the row never appears.
    bool settled(const QString& id) {
        return test::waitUntil(
            [&] {
                const auto r = row(id);
                return r && r->uploadStatus == QStringLiteral("completed") && r->status == QStringLiteral("sent");
            },
            // A 50 MB file is sealed and uploaded under the sanitizers, beside the other suites.
            90000);
    }
    // B's reading of the object with his own key.
    QByteArray readAsBob(const QString& path, const QString& iv) {
        // The two file names are reused by each call, and opening for writing empties the input,
        // so nothing of an earlier object remains in it.
        const QString input = QDir(dirs.path()).filePath("fetched.enc");
        const QString output = QDir(dirs.path()).filePath("fetched.plain");
        QFile f(input);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // Fetched from the public address without a token. An error answer is not noticed here:
        // its body would be written as if it were the object, and the decryption below has to
        // reject it.
        f.write(backend.send("GET", "/storage/v1/object/public/media_files/" + path).body);
        // Closing flushes the buffered bytes. Without it the decryption could read a shortened
        // file.
        f.close();
        // Uses B's client and B's key store, so success means that the sealing matches the key B
        // holds and not merely one that A knows.
        MediaFileCrypto files(test::directEncryptionBackend(clientB.get()), &keysB);
        // A failed decryption throws out of this helper, and the repair test expects exactly that
        // for the first sealing.
        runTask(files.decryptFileToFile(conversation, bob.id, input, iv, output, alice.id));
        QFile plain(output);
        EXPECT_TRUE(plain.open(QIODevice::ReadOnly));
        return plain.readAll();
    }

    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::LogCapture logs;
    test::BackendClient backend;
    test::BackendUser alice, bob;
    // Four separate stores keep the login sessions apart from the encryption keys and A apart from
    // B. They are declared before clientB and service, which hold pointers into them, and so are
    // destroyed after both.
    platform::InMemorySecureStore sessionA, keysA, sessionB, keysB;
    std::unique_ptr<supabase::SupabaseClient> clientB;
    std::unique_ptr<MessageService> service;
    QString conversation;
};

TEST_F(MediaSendOnDevserver, EachKindReachesStorageEncryptedAndItsRowHasItsColumns) {
    const QString caption = QStringLiteral("Klassenfahrt Treffpunkt geheim");
    // One row for each kind of media: the type as the server names it, the storage folder, the
    // name of the picked file and the columns expected to be filled.
    struct Case {
        QString type;
        QString folder;
        QString file;
        QStringList present;  // of the media columns below, those the row carries
    };
    // All five columns are checked for every kind, so a column that is filled without being
    // expected fails the test just as a missing one does. For an image, for example, media_size
    // must be set and the other four must be null.
    const QStringList mediaColumns{"media_size", "media_duration", "waveform_data", "media_mime_type", "original_filename"};
    const Case cases[] = {
        {"image", "encrypted_image_messages", "photo.jpg", {"media_size"}},
        {"video", "encrypted_video_messages", "clip.mp4", {"media_size", "media_duration"}},
        {"voice", "encrypted_voice_messages", "note.m4a", {"media_duration", "waveform_data"}},
        {"document", "encrypted_document_messages", "report.pdf", {"media_size", "media_mime_type", "original_filename"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type.toStdString());
        // 307217 bytes is no multiple of a power of two, so the last piece of the file is a
        // partial one however it is divided for sealing.
        const QString path = fileOf(c.file, 300 * 1024 + 17);
        QFile source(path);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        const QByteArray plain = source.readAll();
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        MessageService::MediaMessageOptions options;
        // Choosing the id up front lets the test work out the object path and find both rows, as
        // the id names the message and its object alike.
        options.providedMessageId = id;
        bool sent = false;
        if (c.type == "image") {
            sent = runTask(service->sendImageMessage(std::nullopt, conversation, path, options));
        } else if (c.type == "video") {
            options.durationMs = 4200;
            options.fileSizeBytes = plain.size();
            options.videoDimensions = QJsonObject{{"width", 640}, {"height", 360}};
            // The video is the one kind sent with a caption here, which is why captionEncrypted is
            // expected in its metadata alone and the log must mention a caption.
            sent = runTask(service->sendVideoMessage(caption, conversation, path, options));
        } else if (c.type == "voice") {
            const QList<double> waveform{0.1, 0.5, 0.25};
            // The duration is given in microseconds and stored in milliseconds, cut off and not
            // rounded: 2999900 becomes 2999 and not 3000, as checked further down.
            sent = runTask(service->sendVoiceMessage(conversation, std::chrono::microseconds(2'999'900), path, waveform, options));
        } else {
            sent = runTask(service->sendDocumentMessage(std::nullopt, conversation, "report.pdf", path, "application/pdf", options));
        }
        ASSERT_TRUE(sent);
        // The message prints the row's upload status and error, since a plain timeout would not
        // tell where the upload stopped.
        ASSERT_TRUE(settled(id)) << row(id)->uploadStatus.value_or("-").toStdString() << " "
                                 << row(id)->uploadError.value_or("-").toStdString();

        // The path is put together by hand instead of through storagePath, so a change to the
        // layout of folder, sender id and message id shows up here.
        const QString object = c.folder + "/" + alice.id + "/" + id + ".enc";
        ASSERT_TRUE(objectExists(object));
        const QByteArray stored = backend.send("GET", "/storage/v1/object/public/media_files/" + object).body;
        EXPECT_TRUE(stored.startsWith("VELMENC1"));
        // The table of media sizes counts the sealing exactly.
        EXPECT_EQ(stored.size(), media_size_limits::sealedBytes(plain.size()));
        // The first 64 plain bytes are random, so finding them in the object by chance is
        // practically impossible; if they are there, the file went up unsealed.
        EXPECT_FALSE(stored.contains(plain.left(64)));
        // The sealed file that waited for the upload must be gone once the message has settled, or
        // each send would leave a second copy on the disk.
        EXPECT_FALSE(QFile::exists(QDir(dirs.folders()->applicationSupport()).filePath("temp_uploads/" + id + ".enc")));
        // The account's copy of what it sent is its own alone, whatever mode the picked file had.
        const QString copy = MediaPathResolver::resolve(row(id)->mediaPath.value_or(QString()));
        // The row's mediaPath goes through the resolver first, and the result must lie in the
        // library's own documents directory and not at the path of the picked file.
        EXPECT_TRUE(copy.startsWith(MediaPathResolver::documentsPath())) << copy.toStdString();
        EXPECT_EQ(test::fileMode(copy), mode_t(0600)) << copy.toStdString();
        EXPECT_EQ(test::fileMode(QFileInfo(copy).absolutePath()), mode_t(0700));

        const auto server = serverRow(id);
        ASSERT_TRUE(server);
        EXPECT_EQ((*server)["type"].toString(), c.type);
        EXPECT_EQ((*server)["message_type"].toString(), c.type);
        EXPECT_EQ((*server)["sender_id"].toString(), alice.id);
        // The content column stays empty on the server; the type, the address and the metadata are
        // what describe the message there.
        EXPECT_EQ((*server)["content"].toString(), "");
        EXPECT_TRUE((*server)["is_encrypted"].toBool());
        EXPECT_EQ((*server)["media_url"].toString(), backend.url() + "/storage/v1/object/public/media_files/" + object);
        for (const QString& column : mediaColumns) {
            // The comparison works in both directions: a filled column must be in the list, and a
            // null one must not be.
            EXPECT_EQ(!(*server)[column].isNull(), c.present.contains(column)) << column.toStdString();
        }
        const QJsonObject metadata = (*server)["encryption_metadata"].toObject();
        EXPECT_EQ(metadata.contains("captionEncrypted"), c.type == "video");
        // Closes the circle: the object, the IV from the server row and B's own key together have
        // to give back the picked file byte for byte.
        EXPECT_EQ(readAsBob(object, metadata["iv"].toString()), plain);
        if (c.type == "voice") {
            EXPECT_EQ((*server)["media_duration"].toInt(), 2999);
            EXPECT_EQ((*server)["waveform_data"].toArray().size(), 3);
        }
        if (c.type == "document") {
            EXPECT_EQ((*server)["media_size"].toInteger(), plain.size());
            EXPECT_EQ((*server)["media_mime_type"].toString(), "application/pdf");
            EXPECT_EQ((*server)["original_filename"].toString(), "report.pdf");
        }
        // Searches the whole row as JSON, so the caption is caught in whichever column it might
        // turn up, including nested metadata. It is plain ASCII, so JSON escaping cannot hide it.
        EXPECT_FALSE(QJsonDocument(*server).toJson().contains(caption.toUtf8()));
    }
    // The caption never reaches the log, only that there is one and its length.
    const QString written = logs.lines().join('\n');
    EXPECT_FALSE(written.contains(caption));
    // The caption has 30 characters, so the line looked for is "Caption: present (30 chars)".
    EXPECT_TRUE(written.contains("Caption: present (" + QString::number(caption.size()) + " chars)"));
}

// The fault: a send removing its temporary file as it ended took the file from a send of the
// same file still waiting at the outgoing media gate, which then had nothing to seal.
TEST_F(MediaSendOnDevserver, ASendQueuedBehindAnotherOfTheSameFileStillFindsItAndTheLastRemovesIt) {
    // The cache path is asked for right after this, so the resolver has to be initialized first.
    runTask(MediaPathResolver::ensureInitialized());
    const QString slice = QDir(MediaPathResolver::cachePath()).filePath("velm_logs.txt");
    // The file is moved into the cache directory, where a send treats it as temporary and removes
    // it at the end. A file picked from elsewhere stays, as the tests that read their source after
    // sending show.
    ASSERT_TRUE(QFile::rename(fileOf("velm_logs.txt", 40 * 1024 + 3), slice));
    // Read now, because the file is gone by the time the objects are compared with it.
    const QByteArray plain = bytesOf(slice);

    // The gate is full: two places held on one latch, the third on another; behind the first
    // send waits a place on a third latch, so that the second send still waits once the first
    // ended.
    auto latchTwo = std::make_shared<core::Completer<void>>();
    auto latchOne = std::make_shared<core::Completer<void>>();
    auto latchLater = std::make_shared<core::Completer<void>>();
    const auto holding = [](std::shared_ptr<core::Completer<void>> latch) {
        // The coroutine reads latch from the lambda object and not from its own frame, so the
        // lambda has to live until the coroutine has ended.
        return std::function<QCoro::Task<int>()>([latch]() -> QCoro::Task<int> {
            co_await latch->wait();
            co_return 0;
        });
    };
    // Named locals keep the three lambdas alive for as long as the tasks in places, which are
    // declared later and so destroyed earlier. The loop below goes over pointers to them for the
    // same reason, so as not to run temporaries.
    const std::function<QCoro::Task<int>()> holdTwo = holding(latchTwo), holdOne = holding(latchOne),
                                            holdLater = holding(latchLater);
    OutgoingMediaSemaphore& gate = OutgoingMediaSemaphore::instance();
    std::vector<test::PendingTask<int>> places;
    for (const auto* hold : {&holdTwo, &holdTwo, &holdOne}) places.emplace_back(gate.run<int>(*hold));
    // Three tasks fill the gate exactly, so whatever is started next has to queue. If the cap
    // changed, the setup would no longer hold and the test stops here.
    ASSERT_EQ(gate.active(), OutgoingMediaSemaphore::kCap);
    // Returns a running task instead of waiting for it, so two sends of the same path can be under
    // way together.
    const auto sendSlice = [this, &slice](const QString& id) {
        MessageService::MediaMessageOptions options;
        options.providedMessageId = id;
        return test::PendingTask<bool>(
            service->sendDocumentMessage(std::nullopt, conversation, "velm_logs.txt", slice, "text/plain", options));
    };
    const QString first = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString second = QUuid::createUuid().toString(QUuid::WithoutBraces);
    test::PendingTask<bool> sendingFirst = sendSlice(first);
    // The first send must be in the queue before the next place is asked for, as the test depends
    // on the order first send, holdLater, second send.
    ASSERT_TRUE(test::waitUntil([&] { return gate.waiting() == 1; }));
    places.emplace_back(gate.run<int>(holdLater));
    test::PendingTask<bool> sendingSecond = sendSlice(second);
    // Now three wait behind three: the first send, holdLater and the second send. Both sends have
    // taken up the file at this point and neither has finished with it.
    ASSERT_TRUE(test::waitUntil([&] { return gate.waiting() == 3; }));

    // Frees one place, which the first send takes. When it ends, holdLater takes that place and
    // keeps it, so the gate is full again with the two tasks on latchTwo, and the second send
    // cannot start.
    latchOne->complete();
    ASSERT_TRUE(sendingFirst.wait(60000));
    EXPECT_TRUE(sendingFirst.value());
    EXPECT_EQ(gate.waiting(), 1) << "the second send still waits";
    // The check at the heart of the test: the first send has ended and done its clean-up, while
    // the file must still be there for the other.
    EXPECT_TRUE(QFileInfo::exists(slice)) << "the waiting send still reads it";

    // With both latches open all remaining places come free, and the second send gets its turn to
    // seal the file.
    latchLater->complete();
    latchTwo->complete();
    ASSERT_TRUE(sendingSecond.wait(60000));
    EXPECT_TRUE(sendingSecond.value());
    for (auto& place : places) ASSERT_TRUE(place.wait());
    EXPECT_FALSE(QFileInfo::exists(slice)) << "the last send of it removed it";
    // Both objects have to hold the complete file. A second send that had started from a missing
    // or emptied file would differ here even if it had reported success.
    for (const QString& id : {first, second}) {
        ASSERT_TRUE(settled(id)) << id.toStdString();
        const auto server = serverRow(id);
        ASSERT_TRUE(server);
        const QString object = "encrypted_document_messages/" + alice.id + "/" + id + ".enc";
        EXPECT_EQ(readAsBob(object, (*server)["encryption_metadata"].toObject()["iv"].toString()), plain);
    }
}

// A picture is labelled by what the file holds, whatever its name ends in, and keeps the
// name it was shared under on this device; the server row of a picture carries neither.
TEST_F(MediaSendOnDevserver, APictureIsLabelledByItsContentAndKeepsTheNameItWasSharedUnder) {
    struct Case {
        QByteArray head;  // the file's first bytes: a PNG's or a JPEG's signature, or none
        QString file;
        std::optional<QString> sharedName;
        QString mime;
    };
    const Case cases[] = {
        {QByteArray("\x89PNG\r\n\x1a\n", 8), "screenshot.png", QStringLiteral("Screenshot 2026.png"), "image/png"},
        {QByteArray("\x89PNG\r\n\x1a\n", 8), "renamed.jpg", std::nullopt, "image/png"},
        {QByteArray("\xff\xd8\xff\xe0", 4), "photo.jpg", std::nullopt, "image/jpeg"},
        {QByteArray(), "noise.bin", std::nullopt, "image/jpeg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        const QString path = fileOf(c.file, 4096);
        // The bytes written by fileOf are random, so the file without a head carries no
        // recognizable signature. It shows the fallback, which is image/jpeg.
        if (!c.head.isEmpty()) {
            QFile file(path);
            // ReadWrite keeps the existing content, so the head replaces just the first bytes and
            // the file stays 4096 bytes long. WriteOnly would empty it first.
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            file.write(c.head);
        }
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        MessageService::MediaMessageOptions options;
        options.providedMessageId = id;
        options.originalFilename = c.sharedName;
        ASSERT_TRUE(runTask(service->sendImageMessage(std::nullopt, conversation, path, options)));
        ASSERT_TRUE(settled(id));
        // The second case shows which side wins: renamed.jpg starts with the PNG signature and is
        // labelled image/png in spite of its ending.
        EXPECT_EQ(row(id)->mediaMimeType, c.mime);
        // Where no shared name was given the column stays empty; the name of the picked file is
        // not put in its place.
        EXPECT_EQ(row(id)->originalFilename, c.sharedName);
        const auto server = serverRow(id);
        ASSERT_TRUE(server);
        EXPECT_TRUE((*server)["media_mime_type"].isNull());
        EXPECT_TRUE((*server)["original_filename"].isNull());
    }
}

// A friend who has set up no device has no key to seal for: the picture and the document
// stay on A's device as failed, nothing goes up, and their rows keep why for the bubble.
TEST_F(MediaSendOnDevserver, AFileToAFriendWithoutAKeyFailsAndItsRowSaysWhy) {
    // Signing up creates the account alone. No identity is resolved for carol, unlike for A and B
    // in SetUp, so the server has no public key of hers.
    const test::BackendUser carol = backend.signUp("MediaNoKey");
    const QString toCarol = runTask(service->getOrCreateDirectConversation(carol.id));
    for (const QString kind : {"image", "document"}) {
        SCOPED_TRACE(kind.toStdString());
        const QString path = fileOf(kind + ".bin", 4096);
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        MessageService::MediaMessageOptions options;
        options.providedMessageId = id;
        options.recipientId = carol.id;
        const bool answer = kind == u"image"
                                ? runTask(service->sendImageMessage(std::nullopt, toCarol, path, options))
                                : runTask(service->sendDocumentMessage(std::nullopt, toCarol, "notes.bin", path,
                                                                       "application/octet-stream", options));
        EXPECT_FALSE(answer);
        // The send answered false, yet the message must exist locally, since the row is what the
        // failed bubble is drawn from.
        ASSERT_TRUE(row(id));
        EXPECT_EQ(row(id)->status, QStringLiteral("failed"));
        EXPECT_EQ(row(id)->encryptionError, std::optional<QString>(send_failure_reason::kPeerWithoutKey));
        EXPECT_FALSE(serverRow(id)) << "nothing reached the server";
        // Takes the path from the upload manager itself, so the check looks exactly where an
        // upload of this kind would have gone.
        EXPECT_FALSE(objectExists(BackgroundUploadManager::storagePath(kind, alice.id, id)));
    }
}

// The system's clock, with monotonic time moved on at will: what the device last confirmed
// ages past an interval without the test waiting it out.
class MovedOnClock final : public core::Clock {
public:
    // Wall time is left alone, so timestamps written during the test stay real; what moves is the
    // monotonic time below.
    qint64 nowMicros() const override { return system_.nowMicros(); }
    qint64 monotonicMs() const override { return system_.monotonicMs() + movedMs_; }
    // Timers run on the real clock. Moving the time on ages what is compared with monotonicMs, but
    // it does not make a running timer fire early.
    core::TimerHandle startTimer(qint64 ms, bool repeating, std::function<void()> callback) override {
        return system_.startTimer(ms, repeating, std::move(callback));
    }
    void moveOn(qint64 ms) { movedMs_ += ms; }

private:
    core::SystemClock system_;
    // Atomic, so a moveOn in the test and a reading of the time on another thread do not conflict.
    std::atomic<qint64> movedMs_{0};
};

// B signs out of his last device, so his key goes inactive, and later makes a new one. A
// text and a picture A sends in between are sealed for no key: they stay on A's device as
// failed, saying why, and nothing of them reaches the server; sent again once B's next key
// exists, both open with it.
TEST_F(MediaSendOnDevserver, ATextAndAPictureSentWhileThePeerHasNoKeyOpenWithHisNextKey) {
    static MovedOnClock clock;  // outlives the timers started on it
    core::Clock::install(&clock);
    // Runs on every way out of the body, including the early return of a failed ASSERT, so the
    // next test does not start with this clock.
    const auto uninstall = qScopeGuard([] { core::Clock::install(nullptr); });
    const auto newMessageId = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces); };
    // This first message makes A's device look up B's key and remember it as active. Without it
    // the later sends would have nothing outdated to fall back on, and the test would prove less.
    MessageService::SendOptions before;
    before.providedMessageId = newMessageId();
    before.recipientId = bob.id;
    ASSERT_TRUE(runTask(service->sendMessage(QStringLiteral("before"), conversation, before)));

    devserver::PgConnection owner(test::LocalServer::ownerConninfo());
    const QByteArray oldDevice = newMessageId().toUtf8();
    // The device is registered just to be revoked. Revoking it leaves the account without a
    // device, and the query after it makes sure that the server has withdrawn the key as a result.
    owner.exec("INSERT INTO public.account_devices (device_id, user_id, platform) VALUES ($1, $2, 'linux')",
               {oldDevice, bob.id.toUtf8()});
    owner.exec("UPDATE public.account_devices SET revoked_at = now() WHERE device_id = $1", {oldDevice});
    ASSERT_TRUE(owner.exec("SELECT 1 FROM public.user_public_keys WHERE user_id = $1 AND is_active", {bob.id.toUtf8()})
                    .rows.isEmpty());
    // The confirmation that B's key is active counts for this interval. Once it has passed, the
    // next send has to ask the server again and learns that the key is gone.
    clock.moveOn(encryption::PeerKeys::kActiveCheckMs);

    MessageService::SendOptions text;
    text.providedMessageId = newMessageId();
    text.recipientId = bob.id;
    // The options are kept in named variables because the later resend uses them again, with the
    // same message ids.
    EXPECT_FALSE(runTask(service->sendMessage(QStringLiteral("between"), conversation, text)));
    const QString path = fileOf("between.jpg", 64 * 1024);
    MessageService::MediaMessageOptions media;
    media.providedMessageId = newMessageId();
    media.recipientId = bob.id;
    EXPECT_FALSE(runTask(service->sendImageMessage(std::nullopt, conversation, path, media)));
    const QString object = BackgroundUploadManager::storagePath("image", alice.id, *media.providedMessageId);
    // The text and the picture take different ways through the service, but both must end in the
    // same state: a failed local row with the reason, and no server row.
    for (const QString& id : {*text.providedMessageId, *media.providedMessageId}) {
        ASSERT_TRUE(row(id));
        EXPECT_EQ(row(id)->status, QStringLiteral("failed"));
        EXPECT_EQ(row(id)->encryptionError, std::optional<QString>(send_failure_reason::kPeerWithoutKey));
        EXPECT_FALSE(serverRow(id)) << "nothing was sealed for the withdrawn key";
    }
    EXPECT_FALSE(objectExists(object));

    // B's next device: a new key of the account.
    for (const QString& entry : runTask(keysB.keys())) runTask(keysB.remove(entry));
    // The new device id goes into B's emptied key store and into the server's device table alike,
    // before the identity is made, so that the new key belongs to a registered device.
    const QString nextDevice = newMessageId();
    runTask(keysB.write(deviceKeyIdEntry(bob.id), nextDevice));
    owner.exec("INSERT INTO public.account_devices (device_id, user_id, platform) VALUES ($1, $2, 'linux')",
               {nextDevice.toUtf8(), bob.id.toUtf8()});
    EncryptionService nextB(test::directEncryptionBackend(clientB.get()), &keysB);
    // Without a key id no new key was made, and the resend below could only fail again.
    ASSERT_TRUE(runTask(nextB.resetAccountIdentity(bob.id)).keyId);

    // Sent again, as the retry or the bubble's resend sends them: under their own ids.
    EXPECT_TRUE(runTask(service->sendMessage(QStringLiteral("between"), conversation, text)));
    // Sent from the same path under the same id, so the existing failed message is taken up again
    // and its object lands at the path that was empty before.
    EXPECT_TRUE(runTask(service->sendImageMessage(std::nullopt, conversation, path, media)));
    ASSERT_TRUE(settled(*media.providedMessageId));
    const auto textRow = serverRow(*text.providedMessageId);
    ASSERT_TRUE(textRow);
    const QJsonObject meta = (*textRow)["encryption_metadata"].toObject();
    // The tag is passed on just when the row carries one as a string; otherwise it stays empty
    // instead of becoming an empty string.
    const EncryptedData sealed{(*textRow)["encrypted_content"].toString(), meta["iv"].toString(),
                               meta["authTag"].isString() ? std::optional<QString>(meta["authTag"].toString())
                                                          : std::nullopt};
    EXPECT_EQ(runTask(nextB.decryptMessage(sealed, bob.id, alice.id, conversation)), QStringLiteral("between"));
    const QString iv = (*serverRow(*media.providedMessageId))["encryption_metadata"].toObject()["iv"].toString();
    // readAsBob works on keysB, which by now holds the new key alone, so the picture must have
    // been sealed for that one.
    EXPECT_EQ(readAsBob(object, iv), bytesOf(path));
}

// A's device held a stale pairwise secret with B, so B cannot open A's picture. Once B's
// report marks it, A's repair encrypts the same file again: the object at the same path is
// replaced, the same server row carries the new IV, and B opens the picture with his key.
TEST_F(MediaSendOnDevserver, APictureThePeerCouldNotOpenIsRewrappedAtItsPathAndOpensForHim) {
    // Thirty-two random bytes take the place of the secret A shares with B. The store has it
    // before the first send, so the first sealing uses a secret B cannot arrive at.
    runTask(keysA.write(encryption::sharedSecretEntry(alice.id, conversation), crypto::secureRandomBytes(32).toBase64()));
    const QString path = fileOf("photo.jpg", 200 * 1024 + 5);
    const QByteArray plain = bytesOf(path);
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    MessageService::MediaMessageOptions options;
    options.providedMessageId = id;
    ASSERT_TRUE(runTask(service->sendImageMessage(std::nullopt, conversation, path, options)));
    ASSERT_TRUE(settled(id));
    const QString object = "encrypted_image_messages/" + alice.id + "/" + id + ".enc";
    const QString firstIv = (*serverRow(id))["encryption_metadata"].toObject()["iv"].toString();
    const QByteArray firstObject = backend.send("GET", "/storage/v1/object/public/media_files/" + object).body;
    // Confirms the starting point. If B could already open this sealing, the success after the
    // repair would say nothing.
    EXPECT_THROW(readAsBob(object, firstIv), std::exception) << "B cannot open the first sealing";

    // B's report, as the server and A's device record it; A drops the keys it held for B.
    devserver::PgConnection owner(test::LocalServer::ownerConninfo());
    owner.exec("UPDATE public.messages SET status = 'decryption_failed' WHERE id = $1", {id.toUtf8()});
    // Both sides have to carry the status: the server row as B reported it, and the local row,
    // which the repair reads on A's device.
    DatabaseService::instance().updateMessageStatus(id, QStringLiteral("decryption_failed"));
    auto keysOfA = std::make_shared<EncryptionService>(test::directEncryptionBackend(&supabase::SupabaseClient::instance()), &keysA);
    // Has to happen before the repair. Otherwise the stale secret would still be in A's store, and
    // the new sealing would be as unreadable as the first.
    runTask(keysOfA->invalidateKeysForRecipient(bob.id, conversation));

    OwnMessageRepair::Deps deps;
    deps.signedIn = [this] { return std::optional<QString>(alice.id); };
    // The repair gets the very instance whose keys were just invalidated, so it cannot work with
    // something another instance still remembers.
    deps.encryption = [keysOfA] { return keysOfA; };
    deps.isGroup = [this](QString cid) { return service->isGroupConversation(std::move(cid)); };
    deps.recipientOf = [this](QString, QString) -> QCoro::Task<std::optional<QString>> { co_return bob.id; };
    // Preparing the file again goes through the same method of the service as an ordinary send, so
    // the repaired object has the ordinary format.
    deps.prepareMedia = [this](QString cid, QString user, std::optional<QString> peer, QString file, QString mid,
                               std::optional<QString> reply, QString work, std::optional<QString> caption) {
        return service->prepareOutgoingMediaFile(std::move(cid), std::move(user), std::move(peer), std::move(file),
                                                 std::move(mid), std::move(reply), std::move(work), std::move(caption));
    };
    OwnMessageRepair repair(std::move(deps));
    ASSERT_TRUE(runTask(repair.reencryptMediaMessageInPlaceAfterDecryptFailure(id)));

    const auto server = serverRow(id);
    ASSERT_TRUE(server);
    EXPECT_EQ((*server)["status"].toString(), "sent");
    const QString iv = (*server)["encryption_metadata"].toObject()["iv"].toString();
    // A new sealing needs a new IV. The same one would mean that the row was not updated or that
    // the file was not encrypted again.
    EXPECT_NE(iv, firstIv);
    EXPECT_EQ((*server)["media_url"].toString(), backend.url() + "/storage/v1/object/public/media_files/" + object);
    EXPECT_NE(backend.send("GET", "/storage/v1/object/public/media_files/" + object).body, firstObject);
    EXPECT_EQ(readAsBob(object, iv), plain);
    EXPECT_EQ(owner.exec("SELECT id FROM public.messages WHERE sender_id = $1", {alice.id.toUtf8()}).rows.size(), 1)
        << "the repair made no new message";
    // Counts the objects in A's folder for images. The account was made for this test, so a result
    // of 1 means that the first object was replaced and not joined by another.
    EXPECT_EQ(owner.exec("SELECT 1 FROM storage.objects WHERE bucket_id = 'media_files' AND name LIKE $1",
                         {("encrypted_image_messages/" + alice.id + "/%").toUtf8()})
                  .rows.size(),
              1)
        << "one object, at the same path";
    EXPECT_EQ(row(id)->status, QStringLiteral("sent"));
    EXPECT_TRUE(logs.contains("🔐 MEDIA REWRAP: completed in place for " + id));

    // Neither the peer nor a stranger rewraps it: the object keeps A's bytes, the row A's IV.
    const test::BackendUser mallory = backend.signUp("MediaHostile");
    // Taken after the repair, as the state that the attempts of the other accounts must not
    // change.
    const QByteArray repaired = backend.send("GET", "/storage/v1/object/public/media_files/" + object).body;
    const QJsonObject forged{{"encryption_metadata", QJsonObject{{"iv", "Zm9yZ2Vk"}, {"algorithm", "AES-GCM"}}},
                             {"media_url", backend.url() + "/storage/v1/object/public/media_files/elsewhere.enc"},
                             {"status", "sent"}};
    // The cast gives both pointers the same type. The address of bob is a pointer to a non-const
    // user and that of mallory to a const one, and a braced list in a loop needs one common type.
    for (const test::BackendUser* hostile : {static_cast<const test::BackendUser*>(&bob), &mallory}) {
        SCOPED_TRACE(hostile->id.toStdString());
        for (const char* method : {"POST", "PUT"}) {
            // Both ways of writing an object are tried with x-upsert set, so a refusal cannot come
            // merely from the object being there already.
            EXPECT_NE(backend.send(method, "/storage/v1/object/media_files/" + object, "forged cipher",
                                   {{"Content-Type", "application/octet-stream"}, {"x-upsert", "true"}},
                                   hostile->accessToken).status,
                      200);
        }
        // The answers to the deletion and the patch are not looked at, because a patch that
        // matches no permitted row can still report success. What counts is the state compared
        // after the loop.
        backend.send("DELETE", "/storage/v1/object/media_files/" + object, {}, {}, hostile->accessToken);
        backend.send("PATCH", "/rest/v1/messages?id=eq." + id, QJsonDocument(forged).toJson(QJsonDocument::Compact),
                     {{"Content-Type", "application/json"}}, hostile->accessToken);
    }
    EXPECT_EQ(backend.send("GET", "/storage/v1/object/public/media_files/" + object).body, repaired);
    EXPECT_EQ((*serverRow(id))["encryption_metadata"].toObject()["iv"].toString(), iv);
    EXPECT_EQ(readAsBob(object, iv), plain);
}

// The media bucket is public: an object is fetched by its address alone. What keeps it is
// its name: the sender's folder holds a fresh random (version 4) id per message, and an
// account that knows the sender and the folder finds no list and no object by guessing.
TEST_F(MediaSendOnDevserver, AMediaObjectIsFoundOnlyByTheUnguessableNameItsSenderMade) {
    const test::BackendUser mallory = backend.signUp("MediaM");
    QStringList names;
    for (int i = 0; i < 2; ++i) {
        const QString path = fileOf("photo" + QString::number(i) + ".jpg", 4096);
        // This test gives no message id, since the one the service makes up is what it examines.
        // The ids known before the send are noted, and the one that is new afterwards is the
        // message.
        QStringList before;
        for (const Message& m : DatabaseService::instance().getMessagesForChat(conversation, 50)) before << m.id;
        ASSERT_TRUE(runTask(service->sendImageMessage(std::nullopt, conversation, path, {})));
        QString id;
        for (const Message& m : DatabaseService::instance().getMessagesForChat(conversation, 50)) {
            if (!before.contains(m.id)) id = m.id;
        }
        ASSERT_FALSE(id.isEmpty());
        ASSERT_TRUE(settled(id));
        const QString prefix = "encrypted_image_messages/" + alice.id + "/";
        // Takes what follows the bucket name in the address, which leaves the object path
        // beginning with encrypted_image_messages.
        const QString object = (*serverRow(id))["media_url"].toString().section("/media_files/", 1);
        ASSERT_TRUE(object.startsWith(prefix)) << object.toStdString();
        ASSERT_TRUE(object.endsWith(".enc"));
        // What remains between the folder and the four characters of ".enc" must be a UUID. Other
        // text gives a null UUID, which then fails the version check.
        const QUuid name = QUuid::fromString(object.mid(prefix.size()).chopped(4));
        EXPECT_EQ(name.version(), QUuid::Random) << object.toStdString();
        EXPECT_EQ(name.variant(), QUuid::DCE);
        names << object;
    }
    EXPECT_NE(names[0], names[1]);
    const QString folder = "encrypted_image_messages/" + alice.id;
    const QString guessed = folder + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces) + ".enc";
    const QJsonObject listing{{"prefix", folder}};
    // Dividing by 100 accepts any refusal of the 4xx class: 403 and 404 both give 4, while a 200
    // gives 2.
    EXPECT_EQ(backend.send("POST", "/storage/v1/object/list/media_files", QJsonDocument(listing).toJson(), {},
                           mallory.accessToken).status / 100, 4);
    // The bare folder, the folder with a slash and a well-formed but invented id are asked for in
    // turn, by the public route and by the signed-in one.
    for (const QString& name : {folder, folder + "/", guessed}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(backend.send("GET", "/storage/v1/object/public/media_files/" + name).status / 100, 4);
        EXPECT_EQ(backend.send("GET", "/storage/v1/object/media_files/" + name, {}, {}, mallory.accessToken).status / 100, 4);
    }
    // Even with the exact name the signed-in route refuses an account that has no part in the
    // conversation. The public route answers 200 in the next line, which shows that the name
    // itself was right.
    EXPECT_EQ(backend.send("GET", "/storage/v1/object/media_files/" + names[0], {}, {}, mallory.accessToken).status / 100, 4);
    EXPECT_EQ(backend.send("GET", "/storage/v1/object/public/media_files/" + names[0]).status, 200);
}

TEST_F(MediaSendOnDevserver, AFileTheStorageCannotHoldIsRefusedBeforeItsUploadAndSaysWhy) {
    struct Case {
        QString type;
        qint64 bytes;
        QString error;
    };
    // The last two cases lie one byte over the limit. The size in the text is rounded to one
    // decimal and reads as 50.0 or 45.0 MB, but the comparison is made in bytes and still refuses
    // the file.
    const qint64 mb = media_size_limits::kMegabyte;
    const Case cases[] = {
        {"video", 150 * mb, "The video (150.0 MB) exceeds the maximum of 50 MB."},
        {"document", 150 * mb, "The selected document (150.0 MB) exceeds the maximum size of 45 MB."},
        {"video", 50 * mb + 1, "The video (50.0 MB) exceeds the maximum of 50 MB."},
        {"document", 45 * mb + 1, "The selected document (45.0 MB) exceeds the maximum size of 45 MB."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.toStdString());
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString path = QDir(dirs.path()).filePath(id + (c.type == "video" ? ".mp4" : ".pdf"));
        QFile big(path);
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.resize(c.bytes));  // sparse: nothing is read before the refusal
        big.close();
        MessageService::MediaMessageOptions options;
        options.providedMessageId = id;
        bool sent = false;
        if (c.type == "video") {
            // The size is passed along for the video. The document is sent without it, so there
            // the service has to find the size out from the file.
            options.fileSizeBytes = c.bytes;
            sent = runTask(service->sendVideoMessage(std::nullopt, conversation, path, options));
        } else {
            sent = runTask(service->sendDocumentMessage(std::nullopt, conversation, "big.pdf", path, "application/pdf", options));
        }
        EXPECT_FALSE(sent);
        // A refusal still leaves a message on A's device, with the reason in uploadError, while
        // the server and the storage know nothing of it.
        ASSERT_TRUE(row(id));
        EXPECT_EQ(row(id)->uploadStatus, QStringLiteral("failed"));
        EXPECT_EQ(row(id)->uploadError, c.error);
        EXPECT_EQ(row(id)->status, QStringLiteral("failed"));
        EXPECT_FALSE(QFile::exists(QDir(dirs.folders()->applicationSupport()).filePath("temp_uploads/" + id + ".enc")));
        // The account's copy of what it sent is its own alone, whatever mode the picked file had.
        const QString copy = MediaPathResolver::resolve(row(id)->mediaPath.value_or(QString()));
        EXPECT_TRUE(copy.startsWith(MediaPathResolver::documentsPath())) << copy.toStdString();
        EXPECT_EQ(test::fileMode(copy), mode_t(0600)) << copy.toStdString();
        EXPECT_EQ(test::fileMode(QFileInfo(copy).absolutePath()), mode_t(0700));
        EXPECT_FALSE(objectExists("encrypted_" + c.type + "_messages/" + alice.id + "/" + id + ".enc"));
        EXPECT_FALSE(serverRow(id));
    }
}

// A video of exactly the limit the picker states goes up whole: sealed, it is the largest
// object the bucket holds.
TEST_F(MediaSendOnDevserver, AVideoOfExactlyTheLimitIsStoredWholeAndOpensForThePeer) {
    devserver::PgConnection owner(test::LocalServer::ownerConninfo());
    const auto limit = owner.exec("SELECT file_size_limit FROM storage.buckets WHERE id = 'media_files'").rows;
    ASSERT_EQ(limit.size(), 1);
    // Ties the constant in the code to the limit set on the bucket. If one were changed alone,
    // files the app lets through could be turned away by the storage, or the other way round.
    EXPECT_EQ(limit[0].value(0)->toLongLong(), media_size_limits::kStoredObjectBytes);

    const qint64 bytes = media_size_limits::kVideoMb * media_size_limits::kMegabyte;
    // fileOf takes an int, and fifty megabytes fit into it well.
    const QString path = fileOf("largest.mp4", int(bytes));
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    MessageService::MediaMessageOptions options;
    options.providedMessageId = id;
    options.fileSizeBytes = bytes;
    ASSERT_TRUE(runTask(service->sendVideoMessage(std::nullopt, conversation, path, options)));
    ASSERT_TRUE(settled(id)) << row(id)->uploadError.value_or("-").toStdString();
    const QString object = "encrypted_video_messages/" + alice.id + "/" + id + ".enc";
    const auto server = serverRow(id);
    ASSERT_TRUE(server);
    const QByteArray opened = readAsBob(object, (*server)["encryption_metadata"].toObject()["iv"].toString());
    // The size is compared first because it tells a shortened file from a changed one.
    EXPECT_EQ(opened.size(), bytes);
    // Written with == inside EXPECT_TRUE, since EXPECT_EQ would print both arrays of some fifty
    // megabytes on a failure.
    EXPECT_TRUE(opened == bytesOf(path));
}

TEST_F(MediaSendOnDevserver, ACancelDuringTheLastBytesLeavesNoObjectAndNoRow) {
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The user cancels just as the body has gone out: the server stores it all the same.
    bool cancelled = false;
    TransferFacility::instance().registerCallbacks(
        QStringLiteral("default"),
        [](TaskStatusUpdate update) {
            core::start(background_callbacks::velmChatTaskStatusCallback(std::move(update)), QStringLiteral("status"));
        },
        [&cancelled, id](TaskProgressUpdate update) {
            // The full progress may be reported more than once and for other tasks, so the cancel
            // is tied to this id and to its first report.
            if (update.progress >= 1.0 && update.task.taskId == id && !cancelled) {
                cancelled = true;
                // Started before the update is passed on, so the cancel is already under way when
                // the library's own callback learns that all bytes are out.
                core::start(BackgroundUploadManager::instance().cancelUpload(id), QStringLiteral("cancel"));
            }
            core::start(background_callbacks::velmChatTaskProgressCallback(std::move(update)), QStringLiteral("progress"));
        });
    MessageService::MediaMessageOptions options;
    options.providedMessageId = id;
    ASSERT_TRUE(runTask(service->sendImageMessage(std::nullopt, conversation, fileOf("late.jpg", 2 * 1024 * 1024), options)));
    // The deletion runs after the send has answered. Waiting for its log line makes sure that the
    // object had been stored and was then removed; asking earlier could find nothing simply
    // because nothing had arrived yet.
    ASSERT_TRUE(test::waitUntil([&] { return logs.texts().join('\n').contains("Deleted cancelled file from storage"); }, 30000));
    // Guards against a run in which the progress never reached 1.0 and no cancel took place.
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(objectExists("encrypted_image_messages/" + alice.id + "/" + id + ".enc"));
    EXPECT_FALSE(serverRow(id));
    EXPECT_EQ(row(id)->uploadStatus, QStringLiteral("cancelled"));
}

TEST_F(MediaSendOnDevserver, AnUploadThatEndsUnderAnotherAccountIsSentAtItsOwnersNextSignIn) {
    // B takes over the device just as A's upload finishes: while its last bytes go up, or
    // while its server row is being inserted.
    enum class SwitchAt { lastBytes, insert };
    for (const SwitchAt at : {SwitchAt::lastBytes, SwitchAt::insert}) {
        SCOPED_TRACE(at == SwitchAt::insert ? "insert" : "last bytes");
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        bool switched = false;
        const auto switchToB = [&] {
            // Set before the session tasks run, so that an update arriving during the switch does
            // not start a second one. It also stays true for the rest of the round, so the upload
            // can finish undisturbed after A's return.
            switched = true;
            runTask(ChatSession::uninstall());
            // Only the chat session changes here. The process-wide client stays signed in with A's
            // login, and none of these steps signs B in on it.
            runTask(ChatSession::install(AccountId(bob.id), SessionOwner::host));
        };
        TransferFacility::instance().registerCallbacks(
            QStringLiteral("default"),
            [&, at, id](TaskStatusUpdate update) {
                // Worked out before the update is moved into the callback in the next line, as its
                // fields must not be read after that.
                const bool finished = update.task.taskId == id && update.status == TaskStatus::complete;
                core::start(background_callbacks::velmChatTaskStatusCallback(std::move(update)), QStringLiteral("status"));
                // The completion now waits for the insert's answer.
                if (at == SwitchAt::insert && finished && !switched) switchToB();
            },
            [&, at, id](TaskProgressUpdate update) {
                // In this variant the switch comes before the progress is passed on, so everything
                // the library does from then on already runs under B's session.
                if (at == SwitchAt::lastBytes && update.progress >= 1.0 && update.task.taskId == id && !switched) switchToB();
                core::start(background_callbacks::velmChatTaskProgressCallback(std::move(update)), QStringLiteral("progress"));
            });
        MessageService::MediaMessageOptions options;
        options.providedMessageId = id;
        ASSERT_TRUE(runTask(service->sendImageMessage(std::nullopt, conversation, fileOf("switch.jpg", 512 * 1024), options)));
        // Both conditions are needed: the task list could also be empty before the upload has
        // begun, and after the switch the transfer may still be running.
        ASSERT_TRUE(test::waitUntil([&] { return switched && TransferFacility::instance().allUploadTasks("default").empty(); },
                                    30000));
        // Where exactly the change of account is noticed depends on the moment of the switch, so
        // either of the two log lines is accepted.
        ASSERT_TRUE(test::waitUntil([&] { return logs.contains("Upload " + id + " ended while its account is not signed in") ||
                                                 logs.contains("BACKGROUND: task " + id + " belongs to another account"); },
                                    30000));
        // Nothing of A's upload was written into B's database.
        EXPECT_FALSE(row(id));
        // The finished upload is kept for its owner instead of being dropped; the count falls back
        // to 0 once A has taken it up again.
        EXPECT_EQ(BackgroundUploadManager::heldFor(AccountId(alice.id)), 1);

        // A signs in again: the upload becomes a sent message.
        runTask(ChatSession::uninstall());
        runTask(ChatSession::install(AccountId(alice.id), SessionOwner::host));
        // Installing the session is followed by this explicit call, which takes up the uploads
        // held for A. The round ends with A signed in and nothing held, which is the state the
        // second round starts from.
        runTask(BackgroundUploadManager::instance().restoreInProgressUploads(AccountId(alice.id)));
        ASSERT_TRUE(settled(id)) << row(id)->uploadStatus.value_or("-").toStdString() << " "
                                 << row(id)->uploadError.value_or("-").toStdString();
        EXPECT_TRUE(serverRow(id));
        EXPECT_TRUE(objectExists("encrypted_image_messages/" + alice.id + "/" + id + ".enc"));
        EXPECT_EQ(BackgroundUploadManager::heldFor(AccountId(alice.id)), 0);
    }
}

TEST_F(MediaSendOnDevserver, AnInsertOnlyRetryInAGroupAdoptsTheRowThatIsThere) {
    // The local chat says group; the message's bytes and its server row are both there (the
    // answer of the first insert was lost).
    const QString adopted = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString lost = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Both messages get the same failed local row and an object at their path. What tells them
    // apart is the server row, which is inserted further down for adopted alone.
    for (const QString& id : {adopted, lost}) {
        auto local = MessagesCompanion::insert(id, conversation, alice.id, "image", "sending", "{}", "[]", "[]");
        local.isEncrypted = true;
        local.iv = QStringLiteral("aXZpdml2aXZpdml2");
        local.uploadStatus = QStringLiteral("failed");
        ChatSession::requireDb().insert(local);
        supabase::StorageClient storage = supabase::SupabaseClient::instance().storage();
        // The content is never opened in this test; the retry just has to find an object at the
        // path.
        runTask(storage.upload("media_files", "encrypted_image_messages/" + alice.id + "/" + id + ".enc", "VELMENC1..."));
    }
    // Makes sure that the local chat row exists, because the update below has to change exactly
    // one row.
    runTask(DatabaseService::instance().getOrCreateChatForConversation(conversation, alice.id));
    // The type is changed in the local database alone. On the server the conversation remains the
    // direct one from SetUp.
    ASSERT_EQ(ChatSession::requireDb().execute("UPDATE chats SET type = 'group' WHERE id = ?", {conversation}), 1);
    ASSERT_TRUE(DatabaseService::instance().isConversationProvablyGroup(conversation));
    supabase::PostgrestQuery insert = supabase::SupabaseClient::instance().from("messages");
    // The row carries neither an address nor encryption metadata. The retry is expected to accept
    // it as it stands, by its id.
    insert.insert(QJsonObject{{"id", adopted}, {"conversation_id", conversation}, {"sender_id", alice.id},
                              {"type", "image"}, {"message_type", "image"}, {"is_encrypted", true}, {"content", ""}});
    runTask(insert.execute());

    EXPECT_TRUE(runTask(BackgroundUploadManager::instance().retryInsertOnly(adopted)));
    // The adopted row refers to bytes that are already stored, so the object must survive the
    // retry.
    EXPECT_TRUE(objectExists("encrypted_image_messages/" + alice.id + "/" + adopted + ".enc"));
    EXPECT_EQ(row(adopted)->status, QStringLiteral("sent"));
    EXPECT_EQ(row(adopted)->uploadStatus, QStringLiteral("completed"));

    // Without a row on the server the epoch of the stored bytes is lost: a full resend it is.
    EXPECT_FALSE(runTask(BackgroundUploadManager::instance().retryInsertOnly(lost)));
    // An object that no row can describe any more is removed, and the local error asks for a new
    // send instead of leaving the message to be retried in vain.
    EXPECT_FALSE(objectExists("encrypted_image_messages/" + alice.id + "/" + lost + ".enc"));
    EXPECT_EQ(row(lost)->uploadError, QStringLiteral("Group key version lost — please re-send this message"));
    EXPECT_FALSE(serverRow(lost));
}

}  // namespace
