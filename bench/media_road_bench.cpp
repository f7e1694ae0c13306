// The peak memory of the media road between two accounts against one local backend, at the
// largest file each limit lets through, beside a raw baseline over the same bytes in the
// same run. Sender A: the messaging service's document and video sends (the file sealed on
// the crypto worker, the upload task of the transfer facility, the server row), and the
// streaming upload that the repair of undecryptable media replaces an object with.
// Receiver B: the transfer facility's download of the stored object and the decryption with
// B's own key. Raw: AES-256-GCM file to file in 1 MiB chunks with OpenSSL, one Qt HTTP POST
// of that file into the same bucket, one Qt HTTP GET of it streamed to disk, the opening.
// A file over the limits is refused before its upload, with the words its row keeps.
// Each pass's peak is the process's resident high-water mark, reset before it: the backend
// runs in its own process, so the mark is this side's alone (with the other account's idle
// client beside it).
//
//   bench_media_road_bench DEVBACKEND_DIR
// DEVBACKEND_DIR: a running `scripts/devbackend start` folder (bench/media_road.sh starts
// one).
#include "bench/bench_files.h"
#include "bench/bench_support.h"
#include "bench/devbackend_env.h"
#include "bench/raw_gcm.h"

#include "platform/secure_store.h"
#include "supabase/auth_client.h"
#include "supabase/errors.h"
#include "supabase/supabase_client.h"
#include "tests/support/direct_encryption_backend.h"
#include "tests/support/event_wait.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/config/chat_library_state.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/media_file_crypto.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/transfer/media_size_limits.h"
#include "velm_chat/services/transfer/transfer_callbacks.h"
#include "velm_chat/services/transfer/transfer_facility.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cstdio>
#include <functional>
#include <stdexcept>

using namespace velm;
using namespace velm::chat;
using bench::Account;
using bench::Http;

namespace {

constexpr qint64 kWaitMs = 300000;
const crypto::SecureBytes kRawKey(QByteArray(32, '\x42'));


QByteArray sha256Of(const QString& path) {
    QFile f(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!f.open(QIODevice::ReadOnly) || !hash.addData(&f)) return {};
    return hash.result();
}

struct Pass {
    double seconds = 0;
    double peakMb = 0;
};

Pass measured(const std::function<void()>& body) {
    bench::resetPeakRss();
    QElapsedTimer t;
    t.start();
    body();
    return {double(t.nsecsElapsed()) / 1e9, bench::peakRssMb()};
}

// Raw: one POST of the file, read from disk as it goes.
void rawPost(Http& http, const QString& path, const QString& objectPath, const QString& token) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("raw post: cannot read");
    QNetworkRequest request = http.request("/storage/v1/object/media_files/" + objectPath, token);
    request.setRawHeader("Content-Type", "application/octet-stream");
    request.setHeader(QNetworkRequest::ContentLengthHeader, file.size());
    std::unique_ptr<QNetworkReply> reply(http.nam.post(request, &file));
    test::waitUntil([&] { return reply->isFinished(); }, kWaitMs);
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() / 100 != 2) {
        throw std::runtime_error(("raw post failed: " + reply->readAll()).toStdString());
    }
}

// Raw: one GET streamed to disk.
void rawGet(Http& http, const QString& objectPath, const QString& out) {
    QFile file(out);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("raw get: cannot write");
    std::unique_ptr<QNetworkReply> reply(http.nam.get(http.request("/storage/v1/object/public/media_files/" + objectPath)));
    reply->setReadBufferSize(1 << 20);
    QObject::connect(reply.get(), &QNetworkReply::readyRead, [&] { file.write(reply->readAll()); });
    test::waitUntil([&] { return reply->isFinished(); }, kWaitMs);
    file.write(reply->readAll());
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) throw std::runtime_error("raw get failed");
}

// B's download of a stored object through a transfer facility of its own.
void facilityDownload(const QString& url, const QString& out) {
    static TransferFacility facility;
    bool done = false, ok = false;
    facility.registerCallbacks(
        QStringLiteral("bench"),
        [&](TaskStatusUpdate u) {
            if (u.status == TaskStatus::complete || u.status == TaskStatus::failed || u.status == TaskStatus::notFound) {
                done = true;
                ok = u.status == TaskStatus::complete;
            }
        },
        [](TaskProgressUpdate) {});
    DownloadTask task;
    task.taskId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    task.url = url;
    task.baseDirectory = QFileInfo(out).absolutePath();
    task.filename = QFileInfo(out).fileName();
    task.group = QStringLiteral("bench");
    task.maxBytes = media_size_limits::largestStoredBytes();
    if (!facility.enqueue(task)) throw std::runtime_error("download refused");
    test::waitUntil([&] { return done; }, kWaitMs);
    if (!ok) throw std::runtime_error("download failed");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DEVBACKEND_DIR\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    test::TempDir folders;
    test::PreferencesScope prefs;
    Http http;
    http.url = QString::fromUtf8(bench::readDevbackendEnv(dir, "SUPABASE_URL"));
    http.anonKey = bench::readDevbackendEnv(dir, "SUPABASE_ANON_KEY");
    if (http.url.isEmpty()) {
        std::fprintf(stderr, "no running devbackend in %s\n", argv[1]);
        return 2;
    }
    const Account a = http.signUp("road_a"), b = http.signUp("road_b");
    if (a.id.isEmpty() || b.id.isEmpty()) {
        std::fprintf(stderr, "sign-up failed\n");
        return 1;
    }
    int failures = 0;
    try {
        platform::InMemorySecureStore sessionA, keysA, sessionB, keysB;
        supabase::SupabaseClientOptions optionsA;
        optionsA.secureStore = &sessionA;
        test::runTask(supabase::SupabaseClient::initialize(QUrl(http.url), QString::fromUtf8(http.anonKey), optionsA));
        test::runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(a.email, a.password));
        test::runTask(ChatSession::install(AccountId(a.id), SessionOwner::host));
        VelmChatConfig config;
        config.supabase = SupabaseConfig{http.url, QString::fromUtf8(http.anonKey)};
        ChatLibraryState::setConfig(config);
        DatabaseService::instance().initializeCurrentUser("A", std::nullopt, a.id, a.email);
        test::runTask(MediaPathResolver::initialize());

        supabase::SupabaseClientOptions optionsB;
        optionsB.secureStore = &sessionB;
        supabase::SupabaseClient clientB(QUrl(http.url), QString::fromUtf8(http.anonKey), optionsB);
        test::runTask(clientB.auth().signInWithPassword(b.email, b.password));
        EncryptionService keysOfA(test::directEncryptionBackend(&supabase::SupabaseClient::instance()), &keysA);
        EncryptionService keysOfB(test::directEncryptionBackend(&clientB), &keysB);
        test::runTask(keysOfA.resolveIdentityState(a.id));
        test::runTask(keysOfB.resolveIdentityState(b.id));

        MessageServiceDeps deps;
        deps.currentUserId = [&a] { return std::optional<QString>(a.id); };
        deps.chatLibraryInitialized = [] { return true; };
        deps.encryption = [&keysA] {
            return std::make_shared<EncryptionService>(test::directEncryptionBackend(&supabase::SupabaseClient::instance()), &keysA);
        };
        deps.mediaCrypto = [&keysA] {
            return std::make_shared<MediaFileCrypto>(test::directEncryptionBackend(&supabase::SupabaseClient::instance()), &keysA);
        };
        deps.hasTransport = [] { return true; };
        MessageService service(DatabaseService::instance(), deps);
        background_callbacks::registerCallbacks();
        const QString conversation = test::runTask(service.getOrCreateDirectConversation(b.id));
        MediaFileCrypto filesOfB(test::directEncryptionBackend(&clientB), &keysB);
        const QString accessA = supabase::SupabaseClient::instance().auth().currentSession()->accessToken;

        std::printf("media road between two accounts on loopback (peak = resident high-water mark of the pass)\n");
        std::printf("  %-34s %10s %9s %10s\n", "pass", "MB", "seconds", "peak MB");
        const auto line = [](const QString& name, qint64 bytes, const Pass& p) {
            std::printf("  %-34s %10.1f %9.2f %10.1f\n", qPrintable(name), double(bytes) / 1048576.0, p.seconds, p.peakMb);
        };
        line(QStringLiteral("idle (both accounts signed in)"), 0, measured([] {}));
        double worstOurs = 0;
        for (const QString kind : {QStringLiteral("document"), QStringLiteral("video")}) {
            const qint64 bytes = media_size_limits::limitFor(kind)->bytes;
            const QString plain = bench::randomPlainFile(bytes);
            const QByteArray digest = sha256Of(plain);
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            MessageService::MediaMessageOptions options;
            options.providedMessageId = id;
            options.fileSizeBytes = bytes;

            // A sends.
            const Pass send = measured([&] {
                bool sent = false;
                if (kind == u"video") {
                    options.durationMs = 60000;
                    options.videoDimensions = QJsonObject{{"width", 1280}, {"height", 720}};
                    sent = test::runTask(service.sendVideoMessage(std::nullopt, conversation, plain, options));
                } else {
                    sent = test::runTask(
                        service.sendDocumentMessage(std::nullopt, conversation, "big.pdf", plain, "application/pdf", options));
                }
                if (!sent) throw std::runtime_error("send refused");
                const bool settled = test::waitUntil(
                    [&] {
                        const auto r = DatabaseService::instance().getMessageById(id);
                        return r && r->uploadStatus == QStringLiteral("completed") && r->status == QStringLiteral("sent");
                    },
                    kWaitMs);
                if (!settled) throw std::runtime_error("the upload did not settle");
            });
            const auto row = DatabaseService::instance().getMessageById(id);
            const QString object = MessageService::storagePathFor(kind, a.id, id);

            // B downloads and decrypts with his own key.
            const QString fetched = bench::mediaBenchFolder() + "/fetched-" + kind + ".enc";
            const QString opened = bench::mediaBenchFolder() + "/opened-" + kind;
            const Pass receive = measured([&] {
                facilityDownload(http.url + "/storage/v1/object/public/media_files/" + object, fetched);
                test::runTask(filesOfB.decryptFileToFile(conversation, b.id, fetched, row->iv.value_or(QString()), opened, a.id));
            });
            if (sha256Of(opened) != digest) {
                std::fprintf(stderr, "%s: B opened other bytes\n", qPrintable(kind));
                ++failures;
            }

            // The repair's replacement of the stored object: the sealed file streamed up.
            const QString rewrapObject = MessageService::storagePathFor(kind, a.id, QUuid::createUuid().toString(QUuid::WithoutBraces));
            const Pass rewrap = measured([&] { test::runTask(MessageService::uploadEncryptedFileStreaming(fetched, rewrapObject)); });

            // Raw, the same bytes.
            const QString rawSealed = bench::mediaBenchFolder() + "/raw-" + kind + ".enc";
            const QString rawFetched = bench::mediaBenchFolder() + "/raw-fetched-" + kind + ".enc";
            const QString rawOpened = bench::mediaBenchFolder() + "/raw-opened-" + kind;
            const QString rawObject = MessageService::storagePathFor(kind, a.id, QUuid::createUuid().toString(QUuid::WithoutBraces));
            const Pass rawSend = measured([&] {
                bench::rawGcmFile(true, plain, rawSealed, kRawKey);
                rawPost(http, rawSealed, rawObject, accessA);
            });
            const Pass rawReceive = measured([&] {
                rawGet(http, rawObject, rawFetched);
                bench::rawGcmFile(false, rawFetched, rawOpened, kRawKey);
            });
            if (sha256Of(rawOpened) != digest) ++failures;

            line("A sends " + kind + " (ours)", bytes, send);
            line("A sends " + kind + " (raw)", bytes, rawSend);
            line("B receives " + kind + " (ours)", bytes, receive);
            line("B receives " + kind + " (raw)", bytes, rawReceive);
            line("A re-uploads sealed " + kind + " (ours)", QFileInfo(fetched).size(), rewrap);
            std::printf("  %-34s send %.2f x   receive %.2f x   (raw seconds / ours)\n", qPrintable("  ratio " + kind),
                        rawSend.seconds / send.seconds, rawReceive.seconds / receive.seconds);
            std::printf("  %-34s send %.2f x   receive %.2f x   (our peak MB / raw)\n", "", send.peakMb / rawSend.peakMb,
                        receive.peakMb / rawReceive.peakMb);
            worstOurs = std::max({worstOurs, send.peakMb, receive.peakMb, rewrap.peakMb});
            for (const QString& f : {fetched, opened, rawSealed, rawFetched, rawOpened}) QFile::remove(f);
        }

        // 150 MB of each kind is refused before any upload, with the words the row keeps.
        for (const QString kind : {QStringLiteral("document"), QStringLiteral("video")}) {
            const qint64 bytes = 150 * media_size_limits::kMegabyte;
            const QString huge = bench::mediaBenchFolder() + "/huge-" + kind;
            QFile f(huge);
            f.open(QIODevice::WriteOnly | QIODevice::Truncate);
            f.resize(bytes);
            f.close();
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            MessageService::MediaMessageOptions options;
            options.providedMessageId = id;
            options.fileSizeBytes = bytes;
            bool sent = true;
            const Pass refused = measured([&] {
                sent = kind == u"video"
                           ? test::runTask(service.sendVideoMessage(std::nullopt, conversation, huge, options))
                           : test::runTask(service.sendDocumentMessage(std::nullopt, conversation, "huge.pdf", huge,
                                                                       "application/pdf", options));
            });
            const auto row = DatabaseService::instance().getMessageById(id);
            const QString reason = row ? row->uploadError.value_or(QString()) : QString();
            line("A's 150 MB " + kind + " refused", bytes, refused);
            std::printf("    sent=%s  upload_error=\"%s\"\n", sent ? "yes" : "no", qPrintable(reason));
            if (sent || reason != media_size_limits::refusalFor(kind, bytes).value_or(QString())) ++failures;
            QFile::remove(huge);
        }
        std::printf("  worst peak of ours: %.1f MB (goal: under 64 MB on each side)\n", worstOurs);
        if (worstOurs >= 64) ++failures;
        test::runTask(ChatSession::uninstall());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "media road failed: %s\n", e.what());
        return 1;
    }
    supabase::SupabaseClient::dispose();
    return failures == 0 ? 0 : 1;
}
