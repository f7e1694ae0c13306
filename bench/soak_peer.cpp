// One account of the soak (bench/soak): the chat library's messaging stack signed in to the
// local backend, headless, with the services the program runs over it: the messaging stack
// with the program's inbound hooks (media auto-download through the download manager), the
// failed-message retry, the file secure store and the account's own database and media
// folders (the folders come from HOME / XDG_*, set per account by the soak script). It sends
// texts (alternating the chats it is given), and pictures and voice notes at the periods
// asked, and after a lost connection does what the program's reconnect does: the status
// retry queue, a new initialize (with its catch-up sync) and the failed-message pass. The
// failed-message passes run where the program runs them: at the start, once the stuck time
// passed, after each reconnect, and once at the end of the run.
//
//   bench_soak_peer STATE_DIR
// STATE_DIR/peer.json: {"url", "anon", "id", "email", "password", "name", "chats": [ids],
// "peers": {direct chat id: peer id}, "text_per_s", "picture_every_s", "voice_every_s"}; a send
// into a direct chat names its peer, as the chat screen opened on the contact does. The soak
// script writes these files:
//   STATE_DIR/quiet   stop sending (the settle before the count)
//   STATE_DIR/report  write STATE_DIR/report.json (every row of the account's database, with
//                     the SHA-256 of each media file, and the catch-up's cursor) and exit
// Each second it writes STATE_DIR/status.json: its own rows not yet on the server and the
// rows it holds.
#include "core/async.h"
#include "core/clock.h"
#include "supabase/supabase_client.h"
#include "tests/support/task_runner.h"
#include "velm_chat/config/chat_library_state.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/inbound/received_media_services.h"
#include "velm_chat/services/messaging/message_channels.h"
#include "velm_chat/services/messaging/message_retry_service.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/messaging/messaging_stack.h"
#include "velm_chat/services/sync/sync_cursor.h"
#include "velm_chat/services/transfer/background_download_manager.h"
#include "velm_chat/services/transfer/media_auto_download_prefs.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/transfer/transfer_callbacks.h"
#include "velm_chat/services/transfer/transfer_facility.h"
#include "platform/secure_store.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUuid>

#include <csignal>
#include <cstdio>
#include <memory>

using namespace velm;

namespace {

constexpr qint64 kWatchMs = 1000;
constexpr int kMaxInFlight = 40;
constexpr int kMediaBytes = 240 * 1024 + 13;

struct Peer {
    QString state;
    QJsonObject config;
    QString id;
    QStringList chats;
    QHash<QString, QString> peers;
    int run = 0;
    qint64 next = 0;
    int inFlight = 0;
    bool reconnecting = false;
    bool quiet = false;
    qint64 offlineSinceMs = -1;
    std::shared_ptr<chat::MessageService> service;
};

QString fileIn(const Peer& p, const QString& name) { return QDir(p.state).filePath(name); }

// The run number grows at each start, so a text's key "<who>|<chat>|<run>|<n>" is unique and
// its order within a sender and chat is (run, n).
int nextRun(const Peer& p) {
    QFile f(fileIn(p, "runs"));
    int run = 0;
    if (f.open(QIODevice::ReadOnly)) run = f.readAll().trimmed().toInt();
    f.close();
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(QByteArray::number(run + 1));
    return run + 1;
}

std::optional<QString> peerIn(const Peer& p, const QString& chatId) {
    const auto it = p.peers.constFind(chatId);
    if (it == p.peers.constEnd()) return std::nullopt;
    return *it;
}

QCoro::Task<> sendText(Peer* p, std::shared_ptr<chat::MessageService> service, QString chatId, QString text) {
    ++p->inFlight;
    chat::MessageService::SendOptions options;
    options.recipientId = peerIn(*p, chatId);
    co_await service->sendMessage(std::move(text), std::move(chatId), std::move(options));
    --p->inFlight;
}

QString mediaFile(const Peer& p, const QString& name) {
    QByteArray data(kMediaBytes, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(data.data()), kMediaBytes / 4);
    const QString path = QDir(QDir(p.state).filePath("outbox")).filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(data);
    return path;
}

QCoro::Task<> sendPicture(std::shared_ptr<chat::MessageService> service, QString chatId, QString path,
                          std::optional<QString> peer) {
    chat::MessageService::MediaMessageOptions options;
    options.recipientId = peer;
    co_await service->sendImageMessage(std::nullopt, std::move(chatId), std::move(path), options);
}

QCoro::Task<> sendVoice(std::shared_ptr<chat::MessageService> service, QString chatId, QString path,
                        std::optional<QString> peer) {
    const QList<double> waveform{0.1, 0.6, 0.3, 0.8};
    chat::MessageService::MediaMessageOptions options;
    options.recipientId = peer;
    co_await service->sendVoiceMessage(std::move(chatId), std::chrono::microseconds(4'000'000), std::move(path), waveform,
                                       options);
}

// The program's reconnect once the backend answers again: the status retry queue, a new
// initialize with its catch-up sync, then the failed-message pass.
QCoro::Task<> reconnect(Peer* p, std::shared_ptr<chat::MessageService> service) {
    p->reconnecting = true;
    bool reachable = false;
    try {
        const supabase::HttpResponse answer = co_await supabase::SupabaseClient::instance().auth().health(2000);
        reachable = answer.status > 0;
    } catch (...) {
    }
    if (!reachable) {
        p->reconnecting = false;
        co_return;
    }
    std::fprintf(stderr, "soak peer %s: reconnecting\n", qPrintable(p->id));
    try {
        co_await service->processStatusRetryQueueImmediately();
        co_await service->initialize();
        co_await chat::MessageRetryService::instance().processFailedMessagesOnReconnect();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak peer %s: reconnect failed: %s\n", qPrintable(p->id), e.what());
    }
    p->reconnecting = false;
}

QCoro::Task<> retryPass() { co_await chat::MessageRetryService::instance().processFailedMessagesOnReconnect(); }

bool joined(const chat::MessageService& s) {
    return s.messagesChannel() && s.messagesChannel()->isJoined() && s.receiptsChannel() && s.receiptsChannel()->isJoined();
}

QString sha256Of(const QString& path) {
    QFile f(path);
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return QString::fromLatin1(hash.result().toHex());
}

void writeReport(const Peer& p) {
    QJsonArray rows;
    const auto found = chat::ChatSession::requireDb().select(
        QStringLiteral("SELECT rowid, id, conversation_id, sender_id, type, content, status, sequence_number, created_at, "
                       "media_path, download_status, upload_status FROM messages ORDER BY conversation_id, "
                       "sequence_number, rowid"));
    auto text = [](const auto& v) { return v.isNull() ? QString() : v.toText(); };
    for (const auto& r : found) {
        const QString media = text(r.value(QStringLiteral("media_path")));
        QJsonObject o{{"id", text(r.value(QStringLiteral("id")))},
                      {"chat", text(r.value(QStringLiteral("conversation_id")))},
                      {"sender", text(r.value(QStringLiteral("sender_id")))},
                      {"type", text(r.value(QStringLiteral("type")))},
                      {"content", text(r.value(QStringLiteral("content")))},
                      {"status", text(r.value(QStringLiteral("status")))},
                      {"download", text(r.value(QStringLiteral("download_status")))},
                      {"upload", text(r.value(QStringLiteral("upload_status")))},
                      {"rowid", r.value(QStringLiteral("rowid")).toInteger()}};
        if (!media.isEmpty()) o.insert("sha256", sha256Of(chat::MediaPathResolver::resolve(media)));
        rows.append(o);
    }
    QFile out(fileIn(p, "report.json.part"));
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        const chat::SyncCursor cursor = chat::readSyncCursor(p.id);
        out.write(QJsonDocument(QJsonObject{{"id", p.id},
                                            {"rows", rows},
                                            {"cursor", cursor.lowerBound},
                                            {"cursor_id", cursor.idBound.value_or(QString())}})
                      .toJson(QJsonDocument::Compact));
        out.close();
        QFile::remove(fileIn(p, "report.json"));
        QFile::rename(fileIn(p, "report.json.part"), fileIn(p, "report.json"));
    }
}

void writeStatus(const Peer& p) {
    auto& db = chat::ChatSession::requireDb();
    const qint64 unsent =
        db.select(QStringLiteral("SELECT COUNT(*) AS n FROM messages WHERE sender_id = ? AND status IN ('sending', 'failed')"),
                  {p.id})
            .front()
            .value(QStringLiteral("n"))
            .toInteger();
    const qint64 held = db.select(QStringLiteral("SELECT COUNT(*) AS n FROM messages")).front().value(QStringLiteral("n")).toInteger();
    QFile out(fileIn(p, "status.json.part"));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    out.write(QJsonDocument(QJsonObject{{"unsent", unsent}, {"held", held}}).toJson(QJsonDocument::Compact));
    out.close();
    QFile::remove(fileIn(p, "status.json"));
    QFile::rename(fileIn(p, "status.json.part"), fileIn(p, "status.json"));
}

void onSignal(int) { QCoreApplication::quit(); }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s STATE_DIR\n", argv[0]);
        return 2;
    }
    std::signal(SIGTERM, onSignal);
    Peer p;
    p.state = QString::fromLocal8Bit(argv[1]);
    QFile configFile(fileIn(p, "peer.json"));
    if (!configFile.open(QIODevice::ReadOnly)) return 2;
    p.config = QJsonDocument::fromJson(configFile.readAll()).object();
    p.id = p.config.value("id").toString();
    for (const auto& c : p.config.value("chats").toArray()) p.chats << c.toString();
    const QJsonObject peers = p.config.value("peers").toObject();
    for (auto it = peers.begin(); it != peers.end(); ++it) p.peers.insert(it.key(), it.value().toString());
    p.run = nextRun(p);
    const QString url = p.config.value("url").toString();

    try {
        chat::VelmChatConfig config;
        config.supabase = chat::SupabaseConfig{url, p.config.value("anon").toString()};
        chat::ChatLibraryState::setConfig(config);
        // The session lives in the account's secure store file: a start after a kill is
        // signed in already, as the program's is.
        test::runTask(supabase::SupabaseClient::initialize(QUrl(url), p.config.value("anon").toString(), {}));
        auto& auth = supabase::SupabaseClient::instance().auth();
        if (!auth.currentSession()) {
            test::runTask(auth.signInWithPassword(p.config.value("email").toString(), p.config.value("password").toString()));
        }
        test::runTask(chat::ChatSession::install(chat::AccountId(p.id), chat::SessionOwner::host));
        chat::DatabaseService::instance().initializeCurrentUser(p.config.value("name").toString(), std::nullopt, p.id,
                                                                p.config.value("name").toString());
        test::runTask(chat::MediaPathResolver::initialize());
        chat::MediaAutoDownloadPrefs::write(chat::MediaAutoDownloadNetwork::wifiAndMobile);
        chat::EncryptionService keys(
            std::make_shared<chat::SupabaseEncryptionBackend>(chat::SupabaseEncryptionBackend::throughQueryService()));
        test::runTask(keys.resolveIdentityState(p.id));

        chat::BackgroundDownloadManager::installServices(std::make_shared<chat::ReceivedMediaServices>(
            std::make_shared<chat::SupabaseEncryptionBackend>(chat::SupabaseEncryptionBackend::throughQueryService())));
        chat::background_callbacks::registerCallbacks();
        test::runTask(chat::BackgroundDownloadManager::instance().initialize());

        chat::MessagingStackParts parts;
        parts.service.currentUserId = [id = p.id] { return std::optional<QString>(id); };
        parts.service.chatLibraryInitialized = [] { return true; };
        parts.service.hasTransport = [] { return true; };
        parts.hooks = chat::programInboundHooks();
        parts.hooks.showGroupedNotification = [](chat::IncomingNotification) { return std::optional<QString>(); };
        p.service = chat::buildMessagingStack(chat::DatabaseService::instance(), std::move(parts));
        test::runTask(p.service->initialize());
        chat::MessageRetryService::instance().initialize(p.service);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak peer %s failed to start: %s\n", qPrintable(p.id), e.what());
        return 1;
    }
    std::fprintf(stderr, "soak peer %s: run %d started\n", qPrintable(p.id), p.run);
    core::start(retryPass(), QStringLiteral("soak retry at start"));

    const double perSecond = p.config.value("text_per_s").toDouble();
    core::TimerHandle texts;
    if (perSecond > 0 && !p.chats.isEmpty()) {
        texts = core::clock().repeating(qint64(1000.0 / perSecond), [&p] {
            if (p.quiet || p.inFlight >= kMaxInFlight) return;
            const QString chatId = p.chats[int(p.next % p.chats.size())];
            const QString text = QStringLiteral("soak|%1|%2|%3|%4").arg(p.id, chatId).arg(p.run).arg(p.next++);
            core::start(sendText(&p, p.service, chatId, text), QStringLiteral("soak text"));
        });
    }
    int pictures = 0, voices = 0;
    core::TimerHandle picturesTimer, voicesTimer;
    if (const int every = p.config.value("picture_every_s").toInt(); every > 0 && !p.chats.isEmpty()) {
        picturesTimer = core::clock().repeating(every * 1000LL, [&p, &pictures] {
            if (p.quiet) return;
            const QString chatId = p.chats[pictures++ % p.chats.size()];
            const QString path = mediaFile(p, QStringLiteral("picture_%1_%2.jpg").arg(p.run).arg(pictures));
            core::start(sendPicture(p.service, chatId, path, peerIn(p, chatId)), QStringLiteral("soak picture"));
        });
    }
    if (const int every = p.config.value("voice_every_s").toInt(); every > 0 && !p.chats.isEmpty()) {
        voicesTimer = core::clock().repeating(every * 1000LL, [&p, &voices] {
            if (p.quiet) return;
            const QString chatId = p.chats[voices++ % p.chats.size()];
            const QString path = mediaFile(p, QStringLiteral("voice_%1_%2.m4a").arg(p.run).arg(voices));
            core::start(sendVoice(p.service, chatId, path, peerIn(p, chatId)), QStringLiteral("soak voice"));
        });
    }
    // As the program's shell: a retry pass at the start and one once a row saved just before
    // the last quit counts as stuck; the others follow a reconnect.
    core::TimerHandle retryAfterStuck = core::clock().singleShot(chat::MessageRetryService::kStuckAfterMs + 1000, [] {
        core::start(retryPass(), QStringLiteral("soak retry after the stuck time"));
    });
    core::TimerHandle watch = core::clock().repeating(kWatchMs, [&p] {
        const bool quiet = QFile::exists(fileIn(p, "quiet"));
        // The end of the run stands for the user coming back to the program: one pass sends
        // what the last reconnect left.
        if (quiet && !p.quiet) core::start(retryPass(), QStringLiteral("soak retry at the end"));
        p.quiet = quiet;
        if (QFile::exists(fileIn(p, "report"))) {
            writeReport(p);
            QCoreApplication::quit();
            return;
        }
        if (p.quiet) writeStatus(p);
        const qint64 now = core::clock().nowMs();
        if (joined(*p.service)) {
            p.offlineSinceMs = -1;
            return;
        }
        if (p.offlineSinceMs < 0) p.offlineSinceMs = now;
        // The program notices the connection back within a few seconds; so does this.
        if (!p.reconnecting && now - p.offlineSinceMs >= 3000) {
            p.offlineSinceMs = now;
            core::start(reconnect(&p, p.service), QStringLiteral("soak reconnect"));
        }
    });
    const int rc = app.exec();
    texts.cancel();
    picturesTimer.cancel();
    voicesTimer.cancel();
    retryAfterStuck.cancel();
    watch.cancel();
    p.service->dispose();
    return rc;
}
