// Send-to-stored latency on loopback beside the backend's own insert-to-notify time, in one
// run against one local backend. Project: account A's messaging stack sends a text
// (local row, encryption, insert) and account B's stack, on a thread of its own, receives
// it on its realtime channel, decrypts and stores it; the time runs from the send call to
// B's stored row. Raw: account C posts a row of the same shape with one HTTP insert and a
// bare websocket subscriber of account D receives its change; the time runs from the
// request to the arrival. Samples alternate; prints median and p95 of both and their ratio.
//
//   bench_send_to_stored_bench DEVBACKEND_DIR [samples]
// DEVBACKEND_DIR: a running `scripts/devbackend start` folder (bench/send_to_stored.sh
// starts one).
#include "bench/devbackend_env.h"
#include "core/clock.h"
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/live_query.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/messaging/message_channels.h"
#include "velm_chat/services/messaging/messaging_stack.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QUuid>
#include <QWebSocket>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

using namespace velm;
using bench::Account;
using bench::Http;

namespace {

constexpr int kWarmUp = 10;
constexpr qint64 kSampleTimeoutMs = 10000;
constexpr qint64 kSetupTimeoutMs = 30000;
constexpr qint64 kBeatMs = 20000;

// When each sample was sent and stored, written by the two stack threads.
struct Timeline {
    std::mutex mutex;
    std::condition_variable storedChanged;
    std::map<int, qint64> sentAtNs;
    std::vector<qint64> storedAtNs;  // the k-th stored row of A's, in order
};

// One account's messaging stack on a thread of its own, over its own backend client.
class StackThread {
public:
    StackThread(Http& http, Account account, Timeline& timeline, const QElapsedTimer& clock)
        : url_(http.url), anonKey_(http.anonKey), account_(std::move(account)), timeline_(timeline), clock_(clock) {}

    // Signs in, publishes a key, brings the stack online and then serves until stop().
    void start(std::function<void(StackThread&)> online) {
        online_ = std::move(online);
        thread_.reset(QThread::create([this] { run(); }));
        thread_->start();
    }
    bool waitReady() {
        std::unique_lock lock(mutex_);
        return readyChanged_.wait_for(lock, std::chrono::milliseconds(kSetupTimeoutMs), [this] { return ready_ != 0; }) &&
               ready_ > 0;
    }
    void stop() {
        bool serving;
        {
            std::lock_guard lock(mutex_);
            serving = ready_ > 0;
        }
        if (serving) QMetaObject::invokeMethod(context_, [this] { loop_->quit(); }, Qt::QueuedConnection);
        if (thread_) thread_->wait();
    }
    // Runs on the stack's thread.
    void post(std::function<void()> work) { QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection); }

    chat::MessageService& service() { return *service_; }
    Timeline& timeline() { return timeline_; }
    qint64 now() const { return clock_.nsecsElapsed(); }
    // A new encryption service over this account's key.
    std::shared_ptr<chat::EncryptionService> keys() {
        return std::make_shared<chat::EncryptionService>(
            std::make_shared<chat::SupabaseEncryptionBackend>(chat::SupabaseEncryptionBackend::throughQueryService()),
            &keyStore_);
    }

    // Set on the stack's thread by the online step.
    QString conversation;
    std::shared_ptr<chat::LiveQuery<qint64>> storedWatch;

private:
    void run() {
        QObject context;
        QEventLoop loop;
        context_ = &context;
        loop_ = &loop;
        bool ok = false;
        try {
            supabase::SupabaseClientOptions options;
            options.secureStore = &sessionStore_;
            test::runTask(supabase::SupabaseClient::initialize(QUrl(url_), QString::fromUtf8(anonKey_), options));
            test::runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(account_.email, account_.password));
            test::runTask(chat::ChatSession::install(chat::AccountId(account_.id), chat::SessionOwner::host));
            chat::DatabaseService::instance().initializeCurrentUser(account_.email, std::nullopt, account_.id, account_.email);
            test::runTask(keys()->resolveIdentityState(account_.id));
            chat::MessagingStackParts parts;
            parts.service.currentUserId = [id = account_.id] { return std::optional<QString>(id); };
            parts.service.chatLibraryInitialized = [] { return true; };
            parts.service.encryption = [this] { return keys(); };
            parts.service.hasTransport = [] { return true; };
            parts.encryption = keys();
            service_ = chat::buildMessagingStack(chat::DatabaseService::instance(), std::move(parts));
            test::runTask(service_->initialize());
            QElapsedTimer waited;
            waited.start();
            auto joined = [this] {
                return service_->messagesChannel() && service_->messagesChannel()->isJoined() && service_->receiptsChannel() &&
                       service_->receiptsChannel()->isJoined();
            };
            while (!joined() && waited.elapsed() < kSetupTimeoutMs) {
                QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
            }
            if (joined() && online_) online_(*this);
            ok = joined();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "stack of %s failed to start: %s\n", qPrintable(account_.id), e.what());
        }
        {
            std::lock_guard lock(mutex_);
            ready_ = ok ? 1 : -1;
        }
        readyChanged_.notify_all();
        if (ok) loop.exec();
        storedWatch.reset();
        service_.reset();
        try {
            test::runTask(chat::ChatSession::uninstall());
        } catch (...) {
        }
        supabase::SupabaseClient::dispose();
        context_ = nullptr;
    }

    QString url_;
    QByteArray anonKey_;
    Account account_;
    Timeline& timeline_;
    const QElapsedTimer& clock_;
    platform::InMemorySecureStore sessionStore_;
    platform::InMemorySecureStore keyStore_;
    std::shared_ptr<chat::MessageService> service_;
    std::function<void(StackThread&)> online_;
    std::unique_ptr<QThread> thread_;
    QObject* context_ = nullptr;
    QEventLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable readyChanged_;
    int ready_ = 0;
};

QCoro::Task<> sendTimed(chat::MessageService* service, QString conversation, QString text) {
    const bool ok = co_await service->sendMessage(std::move(text), std::move(conversation));
    if (!ok) std::fprintf(stderr, "a send failed\n");
}

struct Figures {
    qint64 medianUs = -1;
    qint64 p95Us = -1;
};

Figures figuresOf(std::vector<qint64> ns) {
    if (ns.empty()) return {};
    std::sort(ns.begin(), ns.end());
    auto at = [&](double p) { return ns[size_t(p * double(ns.size() - 1))] / 1000; };
    return {at(0.5), at(0.95)};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DEVBACKEND_DIR [samples]\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    const int samples = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    test::TempDir folders;
    test::PreferencesScope prefs;
    Http http;
    http.url = QString::fromUtf8(bench::readDevbackendEnv(dir, "SUPABASE_URL"));
    http.anonKey = bench::readDevbackendEnv(dir, "SUPABASE_ANON_KEY");
    if (http.url.isEmpty()) {
        std::fprintf(stderr, "no running devbackend in %s\n", argv[1]);
        return 2;
    }
    const Account a = http.signUp("lat_a"), b = http.signUp("lat_b"), c = http.signUp("lat_c"), d = http.signUp("lat_d");
    if (a.id.isEmpty() || b.id.isEmpty() || c.id.isEmpty() || d.id.isEmpty()) {
        std::fprintf(stderr, "sign-up failed\n");
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    Timeline timeline;

    // B counts A's stored rows as a screen watching the database would see them.
    StackThread receiver(http, b, timeline, clock);
    receiver.start([&a](StackThread& self) {
        const QString sender = a.id;
        self.storedWatch = chat::ChatSession::requireDb().watch<qint64>({QStringLiteral("messages")}, [sender](chat::ChatDatabase& db) {
            return db.select(QStringLiteral("SELECT COUNT(*) AS n FROM messages WHERE sender_id = ?"), {sender})
                .front()
                .value(QStringLiteral("n"))
                .toInteger();
        });
        StackThread* me = &self;
        QObject::connect(self.storedWatch.get(), &chat::LiveQueryBase::changed, [me] {
            const qint64 at = me->now();
            Timeline& t = me->timeline();
            {
                std::lock_guard lock(t.mutex);
                while (qint64(t.storedAtNs.size()) < me->storedWatch->value()) t.storedAtNs.push_back(at);
            }
            t.storedChanged.notify_all();
        });
    });
    if (!receiver.waitReady()) return 1;
    StackThread sender(http, a, timeline, clock);
    sender.start([&b](StackThread& self) {
        self.conversation = test::runTask(self.service().getOrCreateDirectConversation(b.id));
    });
    if (!sender.waitReady()) {
        receiver.stop();
        return 1;
    }

    // The raw pair: C's direct conversation with D and D's bare subscriber.
    const QString rawConversation =
        http.postNow("/rest/v1/rpc/get_or_create_direct_conversation", {{"user1_id", c.id}, {"user2_id", d.id}}, c.token)
            .toString();
    QWebSocket socket;
    bool rawJoined = false;
    std::map<QString, qint64> rawArrivedNs;
    QObject::connect(&socket, &QWebSocket::connected, [&]() {
        const QJsonObject config{{"broadcast", QJsonObject{{"self", false}, {"ack", false}}},
                                 {"postgres_changes", QJsonArray{QJsonObject{{"event", "INSERT"}, {"schema", "public"},
                                                                             {"table", "messages"}}}},
                                 {"private", false}};
        const QJsonObject join{{"topic", "realtime:raw"}, {"event", "phx_join"}, {"ref", "1"}, {"join_ref", "1"},
                               {"payload", QJsonObject{{"config", config}, {"access_token", d.token}}}};
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(join).toJson(QJsonDocument::Compact)));
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) {
        const qint64 at = clock.nsecsElapsed();
        const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString event = m.value("event").toString();
        if (event == "phx_reply" && m.value("ref") == "1") rawJoined = m.value("payload").toObject().value("status") == "ok";
        if (event != "postgres_changes") return;
        const QString id = m.value("payload").toObject().value("data").toObject().value("record").toObject().value("id").toString();
        rawArrivedNs.emplace(id, at);
    });
    QUrl ws(http.url);
    ws.setScheme("ws");
    ws.setPath("/realtime/v1/websocket");
    ws.setQuery("apikey=" + QString::fromUtf8(http.anonKey) + "&vsn=1.0.0");
    socket.open(ws);
    QElapsedTimer joinWait;
    joinWait.start();
    while (!rawJoined && joinWait.elapsed() < kSetupTimeoutMs) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    if (!rawJoined || rawConversation.isEmpty()) {
        std::fprintf(stderr, "the raw subscriber did not join\n");
        sender.stop();
        receiver.stop();
        return 1;
    }
    core::TimerHandle beats = core::clock().repeating(kBeatMs, [&socket]() {
        socket.sendTextMessage(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"hb"})");
    });

    // A row of the shape the messaging service inserts: ciphertext and its nonce only.
    const QByteArray cipher = QByteArray(40, 'x').toBase64();
    const QByteArray nonce = QByteArray(12, 'n').toBase64();
    std::vector<qint64> raw, project;
    int failures = 0;
    for (int i = 0; i < kWarmUp + samples; ++i) {
        // Raw: one insert, one notification.
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QJsonObject row{{"id", id},
                              {"conversation_id", rawConversation},
                              {"sender_id", c.id},
                              {"content", ""},
                              {"encrypted_content", QString::fromLatin1(cipher)},
                              {"encryption_metadata", QJsonObject{{"iv", QString::fromLatin1(nonce)}}},
                              {"is_encrypted", true},
                              {"message_type", "text"},
                              {"status", "sent"}};
        QNetworkRequest request = http.request("/rest/v1/messages", c.token);
        request.setRawHeader("Prefer", "return=minimal");
        const qint64 rawStart = clock.nsecsElapsed();
        std::unique_ptr<QNetworkReply> reply(http.nam.post(request, QJsonDocument(row).toJson(QJsonDocument::Compact)));
        QElapsedTimer waited;
        waited.start();
        while ((!rawArrivedNs.count(id) || !reply->isFinished()) && waited.elapsed() < kSampleTimeoutMs) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        }
        if (rawArrivedNs.count(id)) {
            if (i >= kWarmUp) raw.push_back(rawArrivedNs[id] - rawStart);
        } else {
            ++failures;
        }

        // Project: A's stack sends, B's stack stores.
        size_t storedBefore;
        {
            std::lock_guard lock(timeline.mutex);
            storedBefore = timeline.storedAtNs.size();
        }
        const QString text = QStringLiteral("hello %1").arg(i);
        sender.post([&sender, &timeline, i, text] {
            {
                std::lock_guard lock(timeline.mutex);
                timeline.sentAtNs[i] = sender.now();
            }
            core::start(sendTimed(&sender.service(), sender.conversation, text), QStringLiteral("bench send"));
        });
        std::unique_lock lock(timeline.mutex);
        const bool stored = timeline.storedChanged.wait_for(lock, std::chrono::milliseconds(kSampleTimeoutMs), [&] {
            return timeline.storedAtNs.size() > storedBefore && timeline.sentAtNs.count(i);
        });
        if (stored) {
            if (i >= kWarmUp) project.push_back(timeline.storedAtNs[storedBefore] - timeline.sentAtNs[i]);
        } else {
            ++failures;
        }
    }
    beats.cancel();
    socket.close();
    sender.stop();
    receiver.stop();

    const Figures p = figuresOf(project), r = figuresOf(raw);
    std::printf("send-to-stored latency on loopback (%d samples each, after %d warm-up)\n", samples, kWarmUp);
    std::printf("  project: A's stack sends -> B's stack stored   median %8.2f ms   p95 %8.2f ms\n", p.medianUs / 1000.0,
                p.p95Us / 1000.0);
    std::printf("  raw: one insert -> its notification         median %8.2f ms   p95 %8.2f ms\n", r.medianUs / 1000.0,
                r.p95Us / 1000.0);
    if (r.medianUs > 0 && r.p95Us > 0) {
        std::printf("  ratio project / raw                         median %8.2f x    p95 %8.2f x   (goal: median <= 3 x)\n",
                    double(p.medianUs) / double(r.medianUs), double(p.p95Us) / double(r.p95Us));
    }
    std::printf("  samples lost                                %d\n", failures);
    return failures == 0 ? 0 : 1;
}
