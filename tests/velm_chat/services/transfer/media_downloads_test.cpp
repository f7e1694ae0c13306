// Receiving media: the auto-download rule, the decryption slots, the names and sources a
// download may have, and the download manager over a scripted storage server.
#include "velm_chat/services/transfer/background_download_manager.h"
#include "velm_chat/services/transfer/download_services.h"
#include "velm_chat/services/transfer/incoming_media_semaphore.h"
#include "velm_chat/services/transfer/media_auto_download_prefs.h"
#include "velm_chat/services/transfer/media_download_source.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/transfer/received_media_files.h"
#include "velm_chat/services/transfer/transfer_callbacks.h"
#include "velm_chat/services/transfer/transfer_facility.h"

#include "core/clock.h"
#include "core/completer.h"
#include "tests/support/event_wait.h"
#include "tests/support/file_mode.h"
#include "tests/support/scripted_server.h"
#include "tests/velm_chat/services/session_upkeep_fixture.h"
#include "velm_chat/database/filter.h"
#include "velm_chat/services/inbound/received_media_services.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace velm;
using namespace velm::chat;
using test::ScriptedServer;

namespace {

// Sets the body alone and leaves the other fields of the reply at their defaults.
ScriptedServer::Reply bodyReply(QByteArray body) {
    ScriptedServer::Reply reply;
    reply.body = std::move(body);
    return reply;
}

// Goes through two separate decisions: whether an incoming file is left for the user to tap, and
// whether its automatic download has to wait for Wi-Fi. The first depends on type and size, the
// second on the network preference as well. Two functions answer the first and must agree in each
// case.
TEST(AutoDownloadRules, DeferralAndWifiFollowTypeSizeAndTheCeiling) {
    test::TempDir dirs;
    test::PreferencesScope prefs;
    struct Case {
        const char* type;
        std::optional<qint64> size;
        MediaAutoDownloadNetwork network;
        bool deferred;
        bool requiresWifi;
    };
    using N = MediaAutoDownloadNetwork;
    // The ceiling differs by type: a document of 67108864 bytes, exactly 64 MiB, is still fetched
    // and one of 70000000 is not, while video and voice are already deferred at 40000000. Under
    // wifiOnly, images need Wi-Fi at 5000000 bytes but not at 600000, and voice does not need it
    // at either size here. A video of size 0 is handled like one of unknown size: not deferred,
    // but held for Wi-Fi.
    const Case cases[] = {
        {"image", 600000, N::wifiOnly, false, false},
        {"image", 5000000, N::wifiOnly, false, true},
        {"image", 5000000, N::wifiAndMobile, false, false},
        {"voice", 30000000, N::wifiOnly, false, false},
        {"video", 40000000, N::wifiOnly, true, true},
        {"document", 50000000, N::wifiOnly, false, true},
        {"document", 70000000, N::wifiOnly, true, true},
        {"voice", 40000000, N::wifiOnly, true, false},
        {"document", 31457280, N::wifiOnly, false, true},
        {"document", 67108864, N::wifiOnly, false, true},
        {"video", 0, N::wifiOnly, false, true},
        {"video", std::nullopt, N::wifiOnly, false, true},
        {"sticker", std::nullopt, N::wifiOnly, false, false},
    };
    for (const Case& c : cases) {
        // The preference is stored and read back by the functions below, so it has to be written
        // before they are asked, for each case anew.
        MediaAutoDownloadPrefs::write(c.network);
        // An unknown size appears as -1 in the label, which keeps it apart from the case with size
        // 0.
        const QString label = QString("%1 %2").arg(c.type).arg(c.size.value_or(-1));
        EXPECT_EQ(MediaAutoDownloadPrefs::shouldDeferIncomingAutoMediaDownloadForType(c.type, c.size), c.deferred)
            << label.toStdString();
        EXPECT_EQ(MediaAutoDownloadPrefs::shouldDeferIncomingAutoMediaDownloadForTypeWith(c.type, true, c.size), c.deferred)
            << label.toStdString();
        EXPECT_EQ(MediaAutoDownloadPrefs::requiresWifiForAutoDownloadTaskForType(c.type, c.size), c.requiresWifi)
            << label.toStdString();
    }
}

TEST(AutoDownloadRules, ADeferralByTheCeilingSaysSoInTheLog) {
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::LogCapture logs;
    // 40000000 / 1048576 is about 38.1, so the message says 38MB: sizes are counted in units of
    // 1024 * 1024 and shown without a fraction.
    EXPECT_TRUE(MediaAutoDownloadPrefs::shouldDeferIncomingAutoMediaDownloadForType("video", 40000000));
    EXPECT_TRUE(logs.contains("AUTO_DOWNLOAD: deferring video — 38MB exceeds this device's 32MB ceiling; user can "
                              "still tap to download"));
}

// Records its name before it waits, so the list shows the order in which jobs were given a slot
// and not the order in which they ended. The gate keeps the slot occupied until the test opens it.
QCoro::Task<> heldJob(std::shared_ptr<core::Completer<void>> gate, QStringList* started, QString name, bool fails) {
    started->append(name);
    co_await gate->wait();
    if (fails) throw std::runtime_error("decryption failed");
}

TEST(IncomingMediaSemaphoreTest, TwoRunAtOnceAndWaitersStartInArrivalOrderAlsoAfterAFailure) {
    test::TempDir dirs;
    test::PreferencesScope prefs;
    QStringList started;
    std::vector<std::shared_ptr<core::Completer<void>>> gates;
    std::vector<std::unique_ptr<test::PendingTask<void>>> jobs;
    for (int i = 0; i < 4; ++i) {
        auto gate = std::make_shared<core::Completer<void>>();
        gates.push_back(gate);
        const QString name = QString::number(i);
        // The job is handed over as a function and not as a task, because heldJob starts running
        // as soon as it is called; the semaphore must be able to put that call off until a slot is
        // free. Job 0 is the one that throws.
        std::function<QCoro::Task<>()> job = [gate, &started, name, i] { return heldJob(gate, &started, name, i == 0); };
        jobs.push_back(std::make_unique<test::PendingTask<void>>(IncomingMediaSemaphore::instance().run(job)));
    }
    // Four jobs were handed in and two have started, so jobs 2 and 3 are waiting without having
    // run any of their code.
    EXPECT_EQ(started, (QStringList{"0", "1"}));
    gates[0]->complete();  // fails: its slot still passes on
    EXPECT_EQ(started, (QStringList{"0", "1", "2"}));
    // The failure reaches the caller of run() as the original exception, after the slot has been
    // given to job 2.
    EXPECT_THROW(jobs[0]->value(), std::runtime_error);
    // Job 1 still holds its slot, so the one released here is the only free one, and it goes to
    // job 3.
    gates[2]->complete();
    EXPECT_EQ(started, (QStringList{"0", "1", "2", "3"}));
    gates[1]->complete();
    gates[3]->complete();
    for (const auto& job : jobs) EXPECT_TRUE(job->done());
    // The semaphore is a shared instance. A slot that was not given back would stay taken for
    // later tests, and after two such losses waiters would not start at all.
    EXPECT_EQ(IncomingMediaSemaphore::instance().running(), 0);
}

TEST(ReceivedMediaFiles, ADocumentKeepsOnlyASafeBaseNameInsideItsFolder) {
    const QString id = "m-1";
    struct Case {
        std::optional<QString> original;
        QString expected;
    };
    // Longer than the name may become, so that the last case of the table has to be cut.
    const QString longStem(300, QChar('a'));
    // The part after the last slash or backslash is taken first, and the checks apply to that:
    // ../../evil becomes evil and is accepted, while a bare .. or a..b still contains two dots and
    // falls back to the fixed name. An empty part, as in dir/, falls back too. Control characters
    // are dropped. The long name is cut to 116 letters plus .pdf, 120 characters in all, so the
    // extension survives.
    const Case cases[] = {
        {"report.pdf", "doc_m-1_report.pdf"},
        {"../../evil", "doc_m-1_evil"},
        {"..\\..\\evil.exe", "doc_m-1_evil.exe"},
        {"/etc/passwd", "doc_m-1_passwd"},
        {"notes\u0001\n.txt", "doc_m-1_notes.txt"},
        {"..", "document_m-1.bin"},
        {"a..b", "document_m-1.bin"},
        {"dir/", "document_m-1.bin"},
        {"", "document_m-1.bin"},
        {std::nullopt, "document_m-1.bin"},
        {longStem + ".pdf", "doc_m-1_" + QString(116, QChar('a')) + ".pdf"},
    };
    for (const Case& c : cases) {
        const auto d = received_media_files::destinationFor("document", id, c.original);
        ASSERT_TRUE(d) << c.original.value_or("<none>").toStdString();
        EXPECT_EQ(d->folder, "cached_documents");
        EXPECT_EQ(d->name, c.expected) << c.original.value_or("<none>").toStdString();
        // Checks the result by the separate path test as well, so a change in how names are built
        // cannot pass just because the expected string was changed along with it.
        EXPECT_TRUE(received_media_files::pathInside("/tmp/x/cached_documents", d->name));
    }
    EXPECT_EQ(received_media_files::destinationFor("voice", id, std::nullopt)->name, "voice_m-1.m4a");
    EXPECT_EQ(received_media_files::destinationFor("image", id, std::nullopt)->name, "image_m-1.jpg");
    // A type without a media folder has no destination, so callers have to deal with an empty
    // result. The same goes for a message id with a path in it, because the id becomes part of the
    // file name.
    EXPECT_FALSE(received_media_files::destinationFor("gif", id, std::nullopt));
    EXPECT_FALSE(received_media_files::destinationFor("image", "../m", std::nullopt));
    EXPECT_FALSE(received_media_files::pathInside("/tmp/x/cached_documents", "../evil"));
}

// Compares a URL with the backend piece by piece. The refused cases differ from an accepted URL in
// host, port, scheme, bucket, the public part of the path, a missing object name, dot segments, a
// query or user information.
TEST(MediaDownloadSource, OnlyThisBackendsPublicMediaObjectsAreFetched) {
    const QUrl backend("http://127.0.0.1:54321");
    const QString good = "http://127.0.0.1:54321/storage/v1/object/public/media_files/encrypted_image_messages/u/m.enc";
    struct Case {
        QString url;
        bool allowed;
    };
    // Dot segments are refused in plain and in percent-encoded form, since both would lead out of
    // the media bucket once the path is resolved. The query case is refused although its object
    // path would be fine without it.
    const Case cases[] = {
        {good, true},
        {"http://evil.example/storage/v1/object/public/media_files/encrypted_image_messages/u/m.enc", false},
        {"http://127.0.0.1:54322/storage/v1/object/public/media_files/x.enc", false},
        {"https://127.0.0.1:54321/storage/v1/object/public/media_files/x.enc", false},
        {"http://127.0.0.1:54321/storage/v1/object/public/avatars/u/a.jpg", false},
        {"http://127.0.0.1:54321/storage/v1/object/media_files/x.enc", false},
        {"http://127.0.0.1:54321/storage/v1/object/public/media_files/", false},
        {"http://127.0.0.1:54321/storage/v1/object/public/media_files/../avatars/a.jpg", false},
        {"http://127.0.0.1:54321/storage/v1/object/public/media_files/%2e%2e/avatars/a.jpg", false},
        {"http://127.0.0.1:54321/storage/v1/object/public/media_files/x.enc?download=1", false},
        {"http://user@127.0.0.1:54321/storage/v1/object/public/media_files/x.enc", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(media_download_source::isMediaStorageUrl(c.url, backend), c.allowed) << c.url.toStdString();
    }
    // Without a backend there is nothing to compare with, so even the otherwise good URL is
    // refused.
    EXPECT_FALSE(media_download_source::isMediaStorageUrl(good, QUrl()));
}

// The data façade for the rows; a scripted server's storage, crypto answers and decryption
// the test sets.
class ScriptedDownloadServices final : public DownloadServices {
public:
    // Row operations go to a real ReceivedMediaServices over the test database, so status changes
    // and their guards behave as usual. What would need a server or keys is answered from the
    // public fields below, which a test sets before it starts a download.
    explicit ScriptedDownloadServices(QUrl backend) : backend_(std::move(backend)) {}
    QUrl backendUrl() override { return backend_; }
    std::optional<Message> getMessageById(const QString& id) override { return rows.getMessageById(id); }
    std::optional<QString> currentUserId() override { return test::kOwnerA; }
    bool isConversationProvablyGroup(const QString& c) override { return rows.isConversationProvablyGroup(c); }
    void updateDownloadStatus(const QString& id, DownloadStatus status, std::optional<double> progress,
                              std::optional<QString> taskId, std::optional<QString> error, bool guarded) override {
        rows.updateDownloadStatus(id, status, progress, std::move(taskId), std::move(error), guarded);
    }
    void updateDownloadProgress(const QString& id, double progress) override {
        // Recorded before the write, so a test can see which progress values the manager let
        // through; the row itself would show no more than the last one.
        progressWrites.append(progress);
        rows.updateDownloadProgress(id, progress);
    }
    void updateAfterDownload(const QString& id, const QString& path) override { rows.updateAfterDownload(id, path); }
    void updateVideoThumbnailPath(const QString& id, const QString& path) override { rows.updateVideoThumbnailPath(id, path); }
    void updateEncryptionMetadata(const QString& id, const QString& iv, const std::optional<QString>& tag) override {
        rows.updateEncryptionMetadata(id, iv, tag);
    }
    std::vector<Message> messagesWithPendingDownloads() override { return rows.messagesWithPendingDownloads(); }
    std::vector<Message> incomingMediaPendingAutoDownload(const QString& u) override {
        return rows.incomingMediaPendingAutoDownload(u);
    }
    QCoro::Task<crypto::SecureBytes> loadGroupKey(QString, QString, qint64) override { co_return crypto::SecureBytes(32); }
    // Decryption comes down to comparing the IV with goodIv. A match copies the downloaded file to
    // the output, so a test finds the server's bytes there unchanged; anything else throws, which
    // is how the manager learns that the key data does not fit.
    QCoro::Task<> decryptFile(QString, QString, QString in, QString iv, QString out, QString) override {
        if (iv != goodIv) throw std::runtime_error("authentication failed");
        QFile::copy(in, out);
        co_return;
    }
    // The group form follows the same IV rule, so a test does not depend on which of the two paths
    // the manager chooses.
    QCoro::Task<> decryptFileWithGroupKey(QString in, crypto::SecureBytes, QString iv, QString out) override {
        if (iv != goodIv) throw std::runtime_error("authentication failed");
        QFile::copy(in, out);
        co_return;
    }
    // For a message of one's own the sender says nothing about the peer, so there is no answer;
    // for an incoming one the sender is the peer.
    QCoro::Task<std::optional<QString>> peerForDecrypt(QString, QString own, QString sender) override {
        if (sender == own) co_return std::nullopt;
        co_return sender;
    }
    // The next of serverIvs, with the row's URL, when any is left; else serverCrypto.
    QCoro::Task<MediaCryptoAnswer> fetchMessageMediaCrypto(QString id) override {
        // serverCrypto is thus the standing answer, and serverIvs a list that is used up one
        // lookup at a time. That lets a test give a different IV after each failed decryption. The
        // row must exist when a list entry is used, because its media path is read without a
        // check.
        if (serverIvs.isEmpty()) co_return serverCrypto;
        co_return MediaCryptoAnswer{std::nullopt, std::nullopt, serverIvs.takeFirst(), rows.getMessageById(id)->mediaPath, true};
    }
    QCoro::Task<EpochAnswer> fetchMessageEncryptionEpoch(QString) override { co_return EpochAnswer{std::nullopt, true}; }
    QCoro::Task<EpochsAnswer> fetchMessageEncryptionEpochs(QStringList) override { co_return EpochsAnswer{{}, true}; }
    QCoro::Task<std::optional<QString>> makeReceivedVideoThumbnail(QString, QString) override { co_return std::nullopt; }
    QCoro::Task<QJsonObject> acknowledgeMediaDownloaded(QString id) override {
        acks.append(id);
        co_return QJsonObject{{"success", true}};
    }
    QCoro::Task<QJsonObject> reportDecryptionFailed(QString id) override {
        reports.append(id);
        co_return QJsonObject{{"success", true}};
    }

    ReceivedMediaServices rows{nullptr};
    QUrl backend_;
    // Decryption succeeds for this IV alone. A test that wants it to fail throughout sets a value
    // that it uses nowhere else.
    QString goodIv = "good";
    MediaCryptoAnswer serverCrypto;
    QStringList serverIvs;
    QList<double> progressWrites;
    // Lists and not flags, so that a second acknowledgement or report of the same message would
    // show.
    QStringList acks;
    QStringList reports;
};

class MediaDownloadTest : public test::SessionUpkeepTest {
protected:
    // The manager, its services and the facility have to be in place before initialize(), which
    // puts the download settings into the facility. Registering the callbacks links the two: the
    // facility's updates come back to the installed manager through them.
    MediaDownloadTest() {
        run(MediaPathResolver::initialize());
        BackgroundDownloadManager::install(&manager);
        BackgroundDownloadManager::installServices(services);
        TransferFacility::install(&facility);
        background_callbacks::registerCallbacks(facility);
        run(manager.initialize());
    }
    // The globals hold pointers to members of this fixture. A destructor body runs before the
    // members are destroyed, so the pointers are withdrawn while their targets still exist.
    ~MediaDownloadTest() override {
        BackgroundDownloadManager::installServices(nullptr);
        BackgroundDownloadManager::install(nullptr);
        TransferFacility::install(nullptr);
    }
    // Builds a URL that passes the source check, since it lies on the scripted server in the
    // public media bucket. The paths given to server.expect must match it.
    QString objectUrl(const QString& name) const {
        return server.url().toString() + "/storage/v1/object/public/media_files/encrypted_image_messages/u/" + name;
    }
    void addMessage(int n, const QString& type, const QString& mediaPath, std::optional<QString> status,
                    std::optional<QString> iv = std::nullopt) {
        auto row = MessagesCompanion::insert(test::testId('m', n), test::kChat1, test::kOwnerB, type, "delivered", "{}",
                                             "[]", "[]");
        row.mediaPath = mediaPath;
        if (status) row.downloadStatus = *status;
        // An IV also makes the row an encrypted one. Without it the row is plain and the
        // downloaded bytes are kept as they came, with no decryption.
        if (iv) {
            row.iv = *iv;
            row.isEncrypted = true;
        }
        db().insert(row);
    }
    Message row(int n) { return *services->getMessageById(test::testId('m', n)); }
    // Looks at the row and at the facility, because a final status alone does not mean that the
    // task has been cleared away. Checks of the temp folder or a next download should not start
    // before both are done.
    bool settled(int n) {
        const QString s = row(n).downloadStatus.value_or(QString());
        return (s == "completed" || s == "failed") && facility.allDownloadTasks().isEmpty();
    }
    // The signed-in account's media folder.
    QString support(const QString& relative) const {
        return QDir(chat::MediaPathResolver::documentsPath()).filePath(relative);
    }

    ScriptedServer server;
    // Built from the server's URL, so the server has to be declared first; members are initialised
    // in the order of their declaration and destroyed in reverse.
    std::shared_ptr<ScriptedDownloadServices> services = std::make_shared<ScriptedDownloadServices>(server.url());
    TransferFacility facility;
    BackgroundDownloadManager manager;
};

TEST_F(MediaDownloadTest, AForeignOrUnsafeMediaUrlIsNeverFetched) {
    // One wrong host, one wrong bucket on the right host and one path outside storage. The last
    // two would reach the scripted server if they were let through, so the empty request list
    // below is a real check for them.
    const QString urls[] = {
        "http://evil.example/storage/v1/object/public/media_files/encrypted_image_messages/u/m.enc",
        server.url().toString() + "/storage/v1/object/public/avatars/u/m.enc",
        server.url().toString() + "/rest/v1/messages",
    };
    int n = 0;
    for (const QString& url : urls) {
        addMessage(++n, "image", url, "pending");
        EXPECT_FALSE(run(manager.startMediaDownload(std::nullopt, true, {}, url, test::testId('m', n), "image")));
        // The refusal is written to the row as well as returned; otherwise the row would stay
        // pending with no task that could ever end it.
        EXPECT_EQ(row(n).downloadStatus, "failed") << url.toStdString();
        EXPECT_EQ(row(n).downloadError, "Download failed") << url.toStdString();
    }
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(facility.allDownloadTasks().isEmpty());
}

TEST_F(MediaDownloadTest, AHostileTypeOrNameWritesNothingOutsideTheMediaFolders) {
    // Whatever a sender put in the type, the transfer names its file from fixed parts only.
    ASSERT_TRUE(QDir().mkpath(support("")));
    // One level above the account's folder, where a file that climbs out would turn up. The folder
    // itself is created beforehand so that its own appearance does not count as a difference
    // between the two listings.
    const QDir root(support(".."));
    const QStringList before = root.entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    const QString hostile[] = {"../../escape", "image/../../../escape", "..", "text", "gif"};
    int n = 0;
    for (const QString& type : hostile) {
        // The reply is prepared although no request should come. Were the type let through, the
        // transfer would find a body to write, and the listings would show where it went.
        server.expect("GET", "/storage/v1/object/public/media_files/encrypted_image_messages/u/m.enc",
                      bodyReply(QByteArray("sealed")));
        addMessage(++n, type, objectUrl("m.enc"), "pending");
        EXPECT_FALSE(run(manager.startMediaDownload(std::nullopt, true, {}, objectUrl("m.enc"), test::testId('m', n), type)))
            << type.toStdString();
        EXPECT_EQ(row(n).downloadStatus, "failed") << type.toStdString();
    }
    // The facility itself refuses a file that is not one plain name in one plain folder.
    struct Named {
        QString directory;
        QString filename;
    };
    // The first has a path in the file name, the second in the directory, the third a name made of
    // dots alone. The URL is a valid one in all three, so the refusal must come from the names.
    const Named names[] = {{"temp_downloads", "../escape.enc"}, {"../..", "escape.enc"}, {"temp_downloads", ".."}};
    for (const Named& name : names) {
        DownloadTask task;
        task.taskId = QStringLiteral("t-") + name.filename + name.directory;
        task.url = objectUrl("m.enc");
        task.baseDirectory = support("");
        task.directory = name.directory;
        task.filename = name.filename;
        // Queued and awaited downloads are separate ways in, and both must refuse: enqueue returns
        // false, and download answers with a failed status.
        EXPECT_FALSE(facility.enqueue(task)) << name.filename.toStdString();
        EXPECT_EQ(run(facility.download(task, {})).status, TaskStatus::failed) << name.filename.toStdString();
    }
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(facility.allDownloadTasks().isEmpty());
    EXPECT_EQ(root.entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    EXPECT_TRUE(QDir(support("temp_downloads")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(MediaDownloadTest, ATransportFailureByTheCapOrTheServerSaysDownloadFailed) {
    addMessage(1, "image", objectUrl("m1.enc"), "downloading");
    DownloadTask task;
    task.taskId = test::testId('m', 1);
    // Gives the manager the final update directly, without a transfer. The row was put into
    // downloading first, as a task under way would have left it.
    run(manager.onDownloadStatusChanged(
        TaskStatusUpdate::forDownload(task, TaskStatus::failed, TaskException{TaskException::Kind::tooLarge, "too large"})));
    EXPECT_EQ(row(1).downloadError, "Download failed");
    addMessage(2, "image", objectUrl("m2.enc"), "downloading");
    task.taskId = test::testId('m', 2);
    run(manager.onDownloadStatusChanged(
        TaskStatusUpdate::forDownload(task, TaskStatus::failed, TaskException{TaskException::Kind::fileSystem, "No space left"})));
    // A full disk is something the user can act on, so it gets a text of its own; the size cap
    // above stays with the general one.
    EXPECT_EQ(row(2).downloadError, "Not enough storage — free up space and retry");
    // A late failure of a row completed meanwhile changes nothing.
    addMessage(3, "image", "cached_images/image_m3.jpg", "completed");
    task.taskId = test::testId('m', 3);
    run(manager.onDownloadStatusChanged(TaskStatusUpdate::forDownload(task, TaskStatus::failed)));
    // The signal -1 stands for a failure reported as progress. It takes another way into the
    // manager than the status update, so the completed row has to be protected there too.
    run(manager.onDownloadProgress(TaskProgressUpdate{TaskKind::download, task.transfer(), -1.0}));
    EXPECT_EQ(row(3).downloadStatus, "completed");
}

// The manager's start sets the facility to keep 50 MB free: a download that would leave
// less, counting the body's announced length, fails as a full disk before a byte is kept.
TEST_F(MediaDownloadTest, ADownloadThatWouldLeaveUnderFiftyMegabytesFreeFailsAsAFullDisk) {
    // Nothing in this test has set these values; they come from the manager's initialize() in the
    // fixture. The last lines of the test then check that a rejected change leaves the 50 in
    // place.
    EXPECT_EQ(facility.downloadSettings().availableSpaceMb, 50);
    EXPECT_EQ(facility.downloadSettings().requestTimeoutMs, 120000);
    const qint64 keep = 50LL * 1024 * 1024;
    const QByteArray body(1000, 'p');
    struct Case {
        const char* what;
        qint64 free;
        bool fits;
    };
    // The body has 1000 bytes. With keep - 1 free the limit is already broken. With keep + 500 the
    // start would be allowed, but 500 - 1000 leaves 500 bytes too few. With keep + 5000 there are
    // still 4000 to spare.
    const Case cases[] = {
        {"short before the request", keep - 1, false},
        {"short once the body's length is known", keep + 500, false},
        {"room for the body", keep + 5000, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        facility.setFreeSpace([&c](const QString&) { return c.free; });
        server.expect("GET", "/storage/v1/object/public/media_files/encrypted_image_messages/u/m.enc", bodyReply(body));
        const QString id = test::testId('m', ++n);
        addMessage(n, "image", objectUrl("m.enc"), std::nullopt);
        run(manager.startMediaDownload(std::nullopt, true, {}, objectUrl("m.enc"), id, "image"));
        ASSERT_TRUE(test::waitUntil([&] { return settled(n); }));
        EXPECT_EQ(row(n).downloadStatus, c.fits ? "completed" : "failed");
        if (!c.fits) {
            EXPECT_EQ(row(n).downloadError, "Not enough storage — free up space and retry");
        }
        // Holds for the failed cases as well as for the completed one: a download that stops for
        // lack of space must not leave a partial file taking up more of it.
        EXPECT_TRUE(QDir(support("temp_downloads")).entryList(QDir::Files).isEmpty());
    }
    // Settings the facility cannot take are answered, the rest kept.
    const std::vector<RejectedSetting> rejected = facility.configure(DownloadSettings{0, -1});
    ASSERT_EQ(rejected.size(), 2u);
    EXPECT_EQ(rejected[0].setting, "requestTimeout");
    EXPECT_EQ(rejected[1].setting, "checkAvailableSpace");
    EXPECT_EQ(facility.downloadSettings().availableSpaceMb, 50);
}

TEST_F(MediaDownloadTest, APlaintextImageLandsInItsCacheFolderCompletedAndAcknowledgedOnce) {
    server.expect("GET", "/storage/v1/object/public/media_files/encrypted_image_messages/u/m1.enc",
                  bodyReply(QByteArray("picture bytes")));
    addMessage(1, "image", objectUrl("m1.enc"), std::nullopt);
    const QString id = test::testId('m', 1);
    // The message id serves as the task id, which is how later updates find their row again. The
    // call returns once the download is queued, so the result has to be waited for separately.
    EXPECT_EQ(run(manager.startMediaDownload(std::nullopt, true, {}, objectUrl("m1.enc"), id, "image")), id);
    ASSERT_TRUE(test::waitUntil([&] { return settled(1); }));
    const Message m = row(1);
    EXPECT_EQ(m.downloadStatus, "completed");
    // The row stores the path relative to the account's media folder, and support() makes it
    // absolute for reading.
    EXPECT_EQ(m.mediaPath, "cached_images/image_" + id + ".jpg");
    QFile file(support(*m.mediaPath));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "picture bytes");
    // Exact modes are compared: 0600 lets the owner read and write the file, 0700 lets the owner
    // enter the folder, and nobody else has access to either.
    EXPECT_EQ(test::fileMode(file.fileName()), mode_t(0600)) << "the account's alone";
    EXPECT_EQ(test::fileMode(support("cached_images")), mode_t(0700));
    EXPECT_EQ(services->acks, QStringList{id});
    EXPECT_TRUE(QDir(support("temp_downloads")).entryList(QDir::Files).isEmpty());
}

TEST_F(MediaDownloadTest, AStaleLocalIvHealsWithoutAReport) {
    const QString id = test::testId('m', 1);
    // Two replies are needed because healing fetches the file again instead of decrypting the
    // first copy a second time.
    for (int i = 0; i < 2; ++i) {
        server.expect("GET", "/storage/v1/object/public/media_files/encrypted_image_messages/u/m1.enc",
                      bodyReply(QByteArray("sealed")));
    }
    services->serverIvs = {"good"};
    addMessage(1, "image", objectUrl("m1.enc"), std::nullopt, QString("stale"));
    // The first decryption fails on stale, the lookup answers good, the row takes that IV over and
    // the second fetch can be opened. Nothing is reported, because the fault lay in the local row
    // and not in the media.
    run(manager.startMediaDownload(std::nullopt, true, {{"iv", "stale"}}, objectUrl("m1.enc"), id, "image"));
    // Waits for completed and not for settled(), which would also accept a failed row and could
    // end the wait before the second fetch.
    ASSERT_TRUE(test::waitUntil([&] { return row(1).downloadStatus == "completed" && facility.allDownloadTasks().isEmpty(); }));
    EXPECT_EQ(row(1).iv, "good");
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_TRUE(services->reports.isEmpty());
    EXPECT_EQ(services->acks, QStringList{id});
}

TEST_F(MediaDownloadTest, AnIvThatKeepsFailingHealsTwiceAndTheThirdFailureIsReported) {
    const QString id = test::testId('m', 1);
    for (int i = 0; i < 3; ++i) {
        // One reply for the first attempt and one for each of the two healings.
        server.expect("GET", "/storage/v1/object/public/media_files/encrypted_image_messages/u/m1.enc",
                      bodyReply(QByteArray("sealed")));
    }
    // Each lookup answers another IV, and none opens the file.
    services->serverIvs = {"iv1", "iv2", "iv3"};
    services->goodIv = "never";
    addMessage(1, "image", objectUrl("m1.enc"), std::nullopt, QString("iv0"));
    // The fetches try iv0, iv1 and iv2 in turn. After the third failure the manager stops healing,
    // although iv3 would be a new value, and reports the message.
    run(manager.startMediaDownload(std::nullopt, true, {{"iv", "iv0"}}, objectUrl("m1.enc"), id, "image"));
    ASSERT_TRUE(test::waitUntil([&] { return !services->reports.isEmpty() && facility.allDownloadTasks().isEmpty(); }));
    EXPECT_EQ(services->reports, QStringList{id});
    EXPECT_EQ(server.requests().size(), 3);
    // The IV of the last attempt stays in the row; iv3 must not be written, as it was not tried.
    EXPECT_EQ(row(1).iv, "iv2");
    EXPECT_EQ(row(1).downloadStatus, "failed");
    EXPECT_TRUE(row(1).downloadError.value_or("").startsWith("Decryption failed: "));
    EXPECT_TRUE(services->acks.isEmpty());
}

// The awaitable download answers when the row's download has ended, not when its task was
// queued: true with the decrypted file in place (also after a stale IV's second fetch), false
// once decryption failed for good or the URL was refused.
TEST_F(MediaDownloadTest, TheAwaitedDownloadAnswersOnlyOnceTheRowsDownloadHasEnded) {
    struct Case {
        const char* name;
        QString url;
        int fetches;
        QStringList serverIvs;
        QString goodIv;
        bool answer;
        const char* status;
    };
    // The number of fetches matches the healing rule: one for a plain file, two when the first new
    // IV fits, three when none does, and none when the URL is refused before a request.
    const Case cases[] = {
        {"plain", objectUrl("m1.enc"), 1, {}, {}, true, "completed"},
        {"stale IV healed", objectUrl("m2.enc"), 2, {"good"}, "good", true, "completed"},
        {"IV never opens", objectUrl("m3.enc"), 3, {"iv1", "iv2", "iv3"}, "never", false, "failed"},
        {"foreign URL", "http://evil.example/storage/v1/object/public/media_files/u/m4.enc", 0, {}, {}, false, "failed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        for (int i = 0; i < c.fetches; ++i) {
            server.expect("GET", QUrl(c.url).path(), bodyReply(QByteArray("sealed")));
        }
        services->serverIvs = c.serverIvs;
        // An empty goodIv marks a plain case, which does no decryption, so the value from the case
        // before may stay.
        if (!c.goodIv.isEmpty()) services->goodIv = c.goodIv;
        const bool sealed = !c.goodIv.isEmpty();
        // Row and metadata must agree: a sealed case has iv0 in both, a plain one in neither.
        addMessage(n, "image", c.url, std::nullopt, sealed ? std::optional<QString>("iv0") : std::nullopt);
        const QJsonObject metadata = sealed ? QJsonObject{{"iv", "iv0"}} : QJsonObject{};
        test::PendingTask<bool> downloading(
            manager.downloadAndProcessMedia(std::nullopt, true, metadata, c.url, test::testId('m', n), "image"));
        ASSERT_TRUE(downloading.wait());
        // Checked right after the wait ends and without waitUntil, because the answer itself has
        // to be the sign that the row and the task list are final.
        EXPECT_EQ(downloading.value(), c.answer);
        // Nothing of the row's download is left to happen when it answers.
        EXPECT_EQ(row(n).downloadStatus, c.status);
        EXPECT_TRUE(facility.allDownloadTasks().isEmpty());
    }
}

// The awaited download answers whatever state its task ends in: also after a retry wait or a
// pause wrote "downloading" over the row, when the task is then lost or a late end of it
// finds the row completed by another handler.
TEST_F(MediaDownloadTest, TheAwaitedDownloadAnswersForEveryStateItsTaskEndsIn) {
    // Takes the task and runs nothing: the test tells the manager how it goes.
    class HeldFacility final : public TransferFacility {
    public:
        // Accepts the task and keeps it, so the manager believes that a transfer is under way
        // while no update arrives by itself.
        bool enqueue(DownloadTask task) override {
            held = std::move(task);
            return true;
        }
        // Finds the task for as long as it is held. Once the test has cleared it, the facility no
        // longer knows the id, as after a task that was lost.
        std::optional<DownloadTask> downloadTaskForId(const QString& id) const override {
            if (held && held->taskId == id) return held;
            return std::nullopt;
        }
        QList<DownloadTask> allDownloadTasks() const override { return held ? QList<DownloadTask>{*held} : QList<DownloadTask>{}; }
        std::optional<DownloadTask> held;
    } held;
    // Replaces the fixture's facility for this test. It is a local object, so the fixture's own
    // one is installed again at the end, before this one is destroyed.
    TransferFacility::install(&held);
    struct Case {
        const char* name;
        double signal;  // written over the row first: -4 waiting to retry, -5 paused
        bool completedMeanwhile;
        TaskStatus end;
        bool answer;
    };
    // The answer follows the row and not the way the task ended: cancelled and failed both give
    // true where another handler has completed the row, and failed gives false where none has.
    const Case cases[] = {
        {"waiting to retry, then lost", -4.0, false, TaskStatus::notFound, false},
        {"paused, then cancelled once another handler completed the row", -5.0, true, TaskStatus::canceled, true},
        {"paused, then failed once another handler completed the row", -5.0, true, TaskStatus::failed, true},
        {"waiting to retry, then failed", -4.0, false, TaskStatus::failed, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const QString id = test::testId('m', n);
        addMessage(n, "image", objectUrl(QStringLiteral("m%1.enc").arg(n)), "pending");
        test::PendingTask<bool> downloading(
            manager.downloadAndProcessMedia(std::nullopt, true, {}, objectUrl(QStringLiteral("m%1.enc").arg(n)), id, "image"));
        ASSERT_TRUE(held.held);
        // Copied, because the held task is cleared before the final update is built from it.
        const DownloadTask task = *held.held;
        // The signals -4 and -5 both write downloading over the pending row. This is the state in
        // which the final update then finds it, unless the other handler steps in.
        run(manager.onDownloadProgress(TaskProgressUpdate{TaskKind::download, task.transfer(), c.signal}));
        EXPECT_EQ(row(n).downloadStatus, "downloading");
        held.held.reset();
        if (c.completedMeanwhile) {
            // Written straight into the database, past the manager, so the manager learns of the
            // completion only by reading the row.
            db().execute("UPDATE messages SET download_status = 'completed', media_path = ? WHERE id = ?",
                         {QStringLiteral("cached_images/image_%1.jpg").arg(id), id});
        }
        run(manager.onDownloadStatusChanged(TaskStatusUpdate::forDownload(task, c.end)));
        // The wait is asserted because a value read from a download that has not answered would
        // mean nothing; an unanswered one is the very failure this test looks for.
        ASSERT_TRUE(downloading.wait()) << "the awaited download never answered";
        EXPECT_EQ(downloading.value(), c.answer);
    }
    TransferFacility::install(&facility);
}

TEST_F(MediaDownloadTest, ARetryOfALocalPathChecksTheFile) {
    // The file is there: completed without a transfer.
    QDir().mkpath(support("cached_images"));
    QFile present(support("cached_images/image_m1.jpg"));
    ASSERT_TRUE(present.open(QIODevice::WriteOnly));
    present.write("x");
    present.close();
    // The row is failed but its file exists, so the retry needs no server. No reply is scripted
    // for it.
    addMessage(1, "image", "cached_images/image_m1.jpg", "failed");
    run(manager.retryDownload(test::testId('m', 1)));
    EXPECT_EQ(row(1).downloadStatus, "completed");

    // Gone, and the server no longer holds the media: expired.
    addMessage(2, "image", "cached_images/image_m2.jpg", "completed");
    // The server did answer, as the last field says, but it has no URL for the message. That is
    // what makes the media expired, as opposed to a lookup that failed.
    services->serverCrypto = MediaCryptoAnswer{std::nullopt, std::nullopt, std::nullopt, std::nullopt, true};
    run(manager.retryDownload(test::testId('m', 2)));
    EXPECT_EQ(row(2).downloadStatus, "failed");
    EXPECT_EQ(row(2).downloadError, "Media expired — ask the sender to send it again");

    // Gone, and the server still holds it: fetched again.
    server.expect("GET", "/storage/v1/object/public/media_files/encrypted_image_messages/u/m3.enc",
                  bodyReply(QByteArray("again")));
    addMessage(3, "image", "cached_images/image_m3.jpg", "completed");
    // This time the answer carries a URL. The row itself holds just the local path, so the URL for
    // the new fetch can come from nowhere else.
    services->serverCrypto = MediaCryptoAnswer{std::nullopt, std::nullopt, std::nullopt, objectUrl("m3.enc"), true};
    run(manager.retryDownload(test::testId('m', 3)));
    ASSERT_TRUE(test::waitUntil([&] { return settled(3); }));
    EXPECT_EQ(row(3).downloadStatus, "completed");
    // The path is read from the row again, because the new download writes its own destination
    // name and need not reuse the old path.
    QFile again(support(*row(3).mediaPath));
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), "again");
}

TEST_F(MediaDownloadTest, ProgressIsWrittenAtMostEvery750msUnlessItMovedFivePoints) {
    addMessage(1, "image", objectUrl("m1.enc"), "downloading");
    DownloadTask task;
    task.taskId = test::testId('m', 1);
    // The clock stands still during these four. 0.10 is the first value and is written, 0.12 and
    // 0.14 are 2 and 4 points away from it and are skipped, and 0.16 is 6 points away and is
    // written. The distance counts from the last value written, not from the last one received.
    for (double p : {0.10, 0.12, 0.14, 0.16}) run(manager.onDownloadProgress(TaskProgressUpdate{TaskKind::download, task.transfer(), p}));
    // 800 ms exceed the interval, so 0.17 is written although it moved just one point. The final
    // 1.0 follows without a pause and gets through by its distance.
    clock.clock.advance(800);
    run(manager.onDownloadProgress(TaskProgressUpdate{TaskKind::download, task.transfer(), 0.17}));
    run(manager.onDownloadProgress(TaskProgressUpdate{TaskKind::download, task.transfer(), 1.0}));
    EXPECT_EQ(services->progressWrites, (QList<double>{0.10, 0.16, 0.17, 1.0}));
    // A pause signal is not stored as a progress value: the row stays downloading and its progress
    // goes back to 0.
    run(manager.onDownloadProgress(TaskProgressUpdate{TaskKind::download, task.transfer(), -5.0}));
    EXPECT_EQ(row(1).downloadStatus, "downloading");
    EXPECT_EQ(row(1).downloadProgress, 0.0);
}

TEST_F(MediaDownloadTest, RowsWithoutATaskForFortyMinutesAreStalled) {
    const qint64 now = core::clock().nowMicros();
    struct Case {
        int n;
        QString status;
        std::optional<qint64> startedMinutesAgo;
        QString after;
    };
    // 41 and 39 minutes lie on either side of the limit. Row 3 has no start time, so there is no
    // age to judge it by, and it goes on waiting. A paused row counts like a running one once its
    // task is gone.
    const Case cases[] = {
        {1, "downloading", 41, "failed"},
        {2, "downloading", 39, "downloading"},
        {3, "pending", std::nullopt, "pending"},
        {4, "paused", 60, "failed"},
    };
    for (const Case& c : cases) {
        addMessage(c.n, "image", objectUrl("x.enc"), c.status);
        if (c.startedMinutesAgo) {
            MessagesCompanion started;
            // The start time is in microseconds, 60000000 to a minute, so 41 minutes are
            // 2460000000. That no longer fits into 32 bits, which is why the minutes are held as
            // qint64.
            started.downloadStartedAt = core::DateTime::fromMicrosecondsSinceEpoch(now - *c.startedMinutesAgo * 60'000'000);
            db().update(started, Filter::equals(Message::schema().column("id"), test::testId('m', c.n)));
        }
    }
    // The facility has no tasks in this test, so the age of the start time alone decides between
    // the rows.
    run(manager.recoverStaleDownloadRows());
    for (const Case& c : cases) {
        EXPECT_EQ(row(c.n).downloadStatus, c.after) << c.n;
        if (c.after == "failed") {
            EXPECT_EQ(row(c.n).downloadError, "Download stalled — tap to retry");
        }
    }
}

}  // namespace
