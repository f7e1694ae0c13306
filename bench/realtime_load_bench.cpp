// Load run of the local backend's realtime service: 200 concurrent subscribers of one
// published table, rows committed by several accounts while one client drops
// mid-stream and the database restarts. Every live client must receive every committed
// row it may read, and still answer a heartbeat at the end. Prints the figures.
//
//   bench_realtime_load_bench DEVBACKEND_DIR [clients] [rows]
// DEVBACKEND_DIR: a running `scripts/devbackend start --extra-sql tests/backend/sql` folder
// (bench/realtime_load.sh starts one). Bounded: it gives up after kDeadlineMs.
#include "bench/devbackend_env.h"
#include "core/clock.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSet>
#include <QUrlQuery>
#include <QUuid>
#include <QWebSocket>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

using namespace velm;

namespace {

// Client i and row n are both assigned by index modulo this, so with the default 200 clients each
// account has 20 subscribers, and a row shared with the next account is expected at 40.
constexpr int kAccounts = 10;
// Bounds the write phase, counted from the start of the run clock, so sign-up and joining use part
// of it. Joining, settling and the final heartbeat have limits of their own.
constexpr qint64 kDeadlineMs = 120000;
// At the default 400 rows the writing takes at least 10 s, so the drop at 3 s and the restart at 5
// s both fall in the middle of it. A run of 100 rows starts its last insert after about 2.5 s,
// before either.
constexpr qint64 kWriteIntervalMs = 25;
constexpr qint64 kDropAtMs = 3000;
constexpr qint64 kRestartAtMs = 5000;
constexpr qint64 kSettleMs = 20000;
// Counts attempts for one row, the first included. With 200 ms between them, a row outlasts
// roughly 10 s of refused inserts before it is abandoned.
constexpr int kMaxInsertTries = 50;
constexpr qint64 kBeatMs = 20000;

struct Account {
    QString id;
    QString token;
};

// One subscriber and what it has seen. Once dropped is set, the client is left out of the
// heartbeats, the delivery checks and the totals.
struct Client {
    std::unique_ptr<QWebSocket> socket;
    int account = 0;
    bool joined = false;
    bool dropped = false;
    bool beatAnswered = false;
    QSet<qint64> received;
    int duplicates = 0;
};

// State shared by main and the network and timer callbacks, which hold it by reference, so it must
// outlive them. Everything runs on the one event loop, hence no locking.
struct Run {
    QString url;
    QByteArray anonKey;
    QString dir;
    std::vector<Account> accounts;
    // Held by pointer because the socket handlers keep a raw Client address, which must not change
    // when the vector grows.
    std::vector<std::unique_ptr<Client>> clients;
    QNetworkAccessManager nam;
    // The size of this map is the number of committed rows that ends the write phase.
    std::map<qint64, int> committedOwner;     // row id -> owning account
    // The expected result: lost rows and rows sent to a non-reader are both judged against this
    // map.
    std::map<qint64, QSet<int>> readers;      // row id -> accounts that may read it
    std::map<qint64, qint64> committedAtMs;   // row id -> when the insert was answered
    std::vector<qint64> latenciesMs;
    int rowsWanted = 0;
    int rowsStarted = 0;
    // Counts refused attempts, so one row can add many; rowsAbandoned counts rows.
    int insertFailures = 0;
    int rowsAbandoned = 0;
    // Stays -1 in the report if the restart never finished.
    qint64 restartMs = -1;
    QElapsedTimer clock;
};

// Sign-up passes no bearer and sends the apikey alone; inserts add the owning account's token.
QNetworkRequest request(const Run& run, const QString& path, const QString& bearer = {}) {
    QNetworkRequest r(QUrl(run.url + path));
    r.setRawHeader("apikey", run.anonKey);
    r.setRawHeader("Content-Type", "application/json");
    if (!bearer.isEmpty()) r.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    return r;
}

// Blocking helpers are fine here: this is a stand-alone load program, not library code.
QJsonObject postNow(Run& run, const QString& path, const QJsonObject& body) {
    std::unique_ptr<QNetworkReply> reply(run.nam.post(request(run, path), QJsonDocument(body).toJson()));
    while (!reply->isFinished()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    // A failed request or a body that is not JSON yields an empty object, which the caller notices
    // as an empty user id.
    return QJsonDocument::fromJson(reply->readAll()).object();
}

// Starts one insert and returns; the outcome is handled when the reply finishes. Owner, sharing
// and size follow from n alone, so a retry sends the same row. For n = 21 the owner is account 1,
// the second reader is account 2, and the body is repeated 800 times because 21 divides by 7.
void insertRow(Run& run, int n, int tries) {
    const int owner = n % kAccounts;
    // Every third row is shared with the next account, so it has two readers.
    QJsonObject row{{"body", QString("row %1 ").arg(n).repeated(n % 7 == 0 ? 800 : 1)}, {"topic", "load"}};
    if (n % 3 == 0) row.insert("shared_with", run.accounts[size_t((owner + 1) % kAccounts)].id);
    QNetworkRequest r = request(run, "/rest/v1/devserver_test_feed?select=id", run.accounts[size_t(owner)].token);
    // Makes the server return the inserted row, whose id is the only link between this insert and
    // the change messages.
    r.setRawHeader("Prefer", "return=representation");
    QNetworkReply* reply = run.nam.post(r, QJsonDocument(QJsonArray{row}).toJson(QJsonDocument::Compact));
    QObject::connect(reply, &QNetworkReply::finished, [&run, reply, n, tries, owner]() {
        reply->deleteLater();
        // Reads as 0 when no HTTP response arrived, as when the connection failed, so that case is
        // retried too.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 201) {
            const qint64 id = QJsonDocument::fromJson(reply->readAll()).array().at(0).toObject().value("id").toInteger();
            run.committedOwner[id] = owner;
            run.readers[id] = {owner};
            // Must repeat the condition and the neighbour used for shared_with above, or correct
            // deliveries would be counted as lost or foreign.
            if (n % 3 == 0) run.readers[id].insert((owner + 1) % kAccounts);
            run.committedAtMs[id] = run.clock.elapsed();
            return;
        }
        ++run.insertFailures;
        if (tries + 1 >= kMaxInsertTries) {
            ++run.rowsAbandoned;
            return;
        }
        // Not committed (the database is restarting): try again shortly.
        auto retry = std::make_shared<core::TimerHandle>();
        *retry = core::clock().singleShot(200, [&run, n, tries, retry]() { insertRow(run, n, tries + 1); });
    });
}

}  // namespace

// Runs the phases in order: sign-up, join, writes with the drop and restart, settle, final
// heartbeat, report. Returns 0 on a pass, 1 on a failed run, sign-up or join, and 2 on bad usage
// or no running backend.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DEVBACKEND_DIR [clients] [rows]\n", argv[0]);
        return 2;
    }
    Run run;
    run.dir = QString::fromLocal8Bit(argv[1]);
    const int clientCount = argc > 2 ? std::atoi(argv[2]) : 200;
    run.rowsWanted = argc > 3 ? std::atoi(argv[3]) : 400;
    run.url = QString::fromUtf8(bench::readDevbackendEnv(run.dir, "SUPABASE_URL"));
    run.anonKey = bench::readDevbackendEnv(run.dir, "SUPABASE_ANON_KEY");
    if (run.url.isEmpty()) {
        std::fprintf(stderr, "no running devbackend in %s\n", argv[1]);
        return 2;
    }
    run.clock.start();

    for (int i = 0; i < kAccounts; ++i) {
        // The random part keeps names from colliding when runs repeat against the same backend.
        const QString name = "load_" + QUuid::createUuid().toString(QUuid::Id128).left(12);
        const QJsonObject o = postNow(run, "/auth/v1/signup",
                                      {{"email", name + "@velm.local"}, {"password", "pw-" + name}, {"data", QJsonObject{{"username", name}}}});
        run.accounts.push_back({o.value("user").toObject().value("id").toString(), o.value("access_token").toString()});
        if (run.accounts.back().id.isEmpty()) {
            std::fprintf(stderr, "sign-up failed\n");
            return 1;
        }
    }

    QUrl ws(run.url);
    ws.setScheme("ws");
    ws.setPath("/realtime/v1/websocket");
    ws.setQuery("apikey=" + QString::fromUtf8(run.anonKey) + "&vsn=1.0.0");
    for (int i = 0; i < clientCount; ++i) {
        auto c = std::make_unique<Client>();
        c->account = i % kAccounts;
        c->socket = std::make_unique<QWebSocket>();
        Client* raw = c.get();
        // The join can only be sent once the socket is open. Its access token ties the
        // subscription to the client's account, on which the per-account checks rest.
        QObject::connect(raw->socket.get(), &QWebSocket::connected, [raw, &run]() {
            const QJsonObject config{{"broadcast", QJsonObject{{"self", false}, {"ack", false}}},
                                     {"postgres_changes", QJsonArray{QJsonObject{{"event", "INSERT"}, {"schema", "public"},
                                                                                 {"table", "devserver_test_feed"}}}},
                                     {"private", false}};
            const QJsonObject join{{"topic", "realtime:load"}, {"event", "phx_join"}, {"ref", "1"}, {"join_ref", "1"},
                                   {"payload", QJsonObject{{"config", config}, {"access_token", run.accounts[size_t(raw->account)].token}}}};
            raw->socket->sendTextMessage(QString::fromUtf8(QJsonDocument(join).toJson(QJsonDocument::Compact)));
        });
        QObject::connect(raw->socket.get(), &QWebSocket::textMessageReceived, [raw, &run](const QString& text) {
            const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
            const QString event = m.value("event").toString();
            // The ref matches the one sent in the join. A reply with any other status leaves the
            // client unjoined, and the run stops at the join limit.
            if (event == "phx_reply" && m.value("ref") == "1") raw->joined = m.value("payload").toObject().value("status") == "ok";
            // Periodic heartbeats use the ref "hb", so an earlier answer cannot pass for the final
            // one.
            if (event == "phx_reply" && m.value("ref") == "beat") raw->beatAnswered = true;
            if (event != "postgres_changes") return;
            const qint64 id = m.value("payload").toObject().value("data").toObject().value("record").toObject().value("id").toInteger();
            // A repeat is counted here while the set keeps one copy, so the deliveries figure is
            // of distinct rows per client.
            if (raw->received.contains(id)) ++raw->duplicates;
            raw->received.insert(id);
            auto at = run.committedAtMs.find(id);
            // A change can arrive before the insert's own HTTP answer; it then has no commit time
            // and gives no latency sample, but still counts as received.
            if (at != run.committedAtMs.end()) run.latenciesMs.push_back(std::max<qint64>(0, run.clock.elapsed() - at->second));
        });
        raw->socket->open(ws);
        run.clients.push_back(std::move(c));
    }
    auto allJoined = [&]() {
        return std::all_of(run.clients.begin(), run.clients.end(), [](const auto& c) { return c->joined; });
    };
    while (!allJoined() && run.clock.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // The wait also ends on its time limit, so the condition is tested again.
    if (!allJoined()) {
        std::fprintf(stderr, "not every client joined\n");
        return 1;
    }
    const qint64 joinedAt = run.clock.elapsed();

    // Clients beat as the channel client does, so the server keeps them through a long run.
    core::TimerHandle beats = core::clock().repeating(kBeatMs, [&run]() {
        for (auto& c : run.clients) {
            if (!c->dropped) c->socket->sendTextMessage(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"hb"})");
        }
    });
    // The writers, the drop and the restart, on the clock.
    core::TimerHandle writer = core::clock().repeating(kWriteIntervalMs, [&run]() {
        // The counter advances once per row; retries run on their own timers with the same n.
        if (run.rowsStarted < run.rowsWanted) insertRow(run, run.rowsStarted++, 0);
    });
    core::TimerHandle drop = core::clock().singleShot(kDropAtMs, [&run]() {
        // Needs at least eight clients. Marked before the abort so that no later step sends to it
        // or waits for it. With 200 clients, account 7 keeps 19 live subscribers.
        run.clients[7]->dropped = true;
        run.clients[7]->socket->abort();
    });
    QProcess restart;
    QElapsedTimer restartTimer;
    core::TimerHandle restartAt = core::clock().singleShot(kRestartAtMs, [&]() {
        // Takes the first installed version directory by name, or 15 if none is found.
        const QString pgbin = QDir("/usr/lib/postgresql").entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name).value(0, "15");
        const QString pgCtl = "/usr/lib/postgresql/" + pgbin + "/bin/pg_ctl";
        // Fast mode disconnects sessions instead of waiting for them, and -w holds pg_ctl until
        // the server is up again, so the measured time covers the whole outage.
        QStringList args{"-D", QDir(run.dir).filePath("pgdata"), "-m", "fast", "-w", "restart"};
        restartTimer.start();
        // pg_ctl refuses to run as root, so a root run switches to the postgres user.
        if (geteuid() == 0) restart.start("runuser", QStringList{"-u", "postgres", "--", pgCtl} + args);
        else restart.start(pgCtl, args);
    });
    QObject::connect(&restart, &QProcess::finished, [&]() { run.restartMs = restartTimer.elapsed(); });

    // A row is settled once committed or abandoned: 398 committed and 2 abandoned complete a run
    // of 400.
    auto writesDone = [&]() {
        return run.rowsStarted >= run.rowsWanted &&
               int(run.committedOwner.size()) + run.rowsAbandoned >= run.rowsWanted;
    };
    while (!writesDone() && run.clock.elapsed() < kDeadlineMs) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    writer.cancel();
    const qint64 writesEndedAt = run.clock.elapsed();

    // Settle: wait until every live client has every row it may read, or the settle time ends.
    const auto& readers = run.readers;
    // Counts recorded rows that the client's account may read and the client has not received.
    // Rows whose insert was never confirmed are not expected.
    auto missingOf = [&](const Client& c) {
        int missing = 0;
        for (const auto& [id, accounts] : readers) {
            if (accounts.contains(c.account) && !c.received.contains(id)) ++missing;
        }
        return missing;
    };
    auto allDelivered = [&]() {
        return std::all_of(run.clients.begin(), run.clients.end(),
                           [&](const auto& c) { return c->dropped || missingOf(*c) == 0; });
    };
    while (!allDelivered() && run.clock.elapsed() - writesEndedAt < kSettleMs) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    const qint64 settledAt = run.clock.elapsed();

    for (auto& c : run.clients) {
        if (c->dropped) continue;
        c->socket->sendTextMessage(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"beat"})");
    }
    auto allBeat = [&]() {
        return std::all_of(run.clients.begin(), run.clients.end(), [](const auto& c) { return c->dropped || c->beatAnswered; });
    };
    const qint64 beatStart = run.clock.elapsed();
    while (!allBeat() && run.clock.elapsed() - beatStart < 10000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

    // Lost and foreign are summed per client, so one row missed by 20 clients adds 20.
    int lost = 0, foreign = 0, duplicates = 0, served = 0, live = 0;
    qint64 deliveries = 0;
    for (const auto& c : run.clients) {
        if (c->dropped) continue;
        ++live;
        lost += missingOf(*c);
        duplicates += c->duplicates;
        deliveries += c->received.size();
        if (c->beatAnswered) ++served;
        for (qint64 id : c->received) {
            auto it = readers.find(id);
            // An id without a readers entry is skipped, since its insert was never confirmed and
            // its permitted readers are unknown.
            if (it != readers.end() && !it->second.contains(c->account)) ++foreign;
        }
    }
    std::sort(run.latenciesMs.begin(), run.latenciesMs.end());
    // Needs the sorted list. The index is rounded down: with 10 samples, p95 gives 0.95 * 9 = 8.55
    // and takes index 8. Without samples it gives -1.
    auto pct = [&](double p) {
        return run.latenciesMs.empty() ? qint64(-1) : run.latenciesMs[size_t(p * double(run.latenciesMs.size() - 1))];
    };
    std::printf("realtime load run\n");
    std::printf("  clients                 %d (live at the end %d, dropped 1)\n", clientCount, live);
    std::printf("  accounts                %d\n", kAccounts);
    std::printf("  rows committed          %zu of %d (abandoned %d, refused attempts %d)\n", run.committedOwner.size(),
                run.rowsWanted, run.rowsAbandoned, run.insertFailures);
    std::printf("  joined in               %lld ms\n", static_cast<long long>(joinedAt));
    std::printf("  database restart        %lld ms\n", static_cast<long long>(run.restartMs));
    std::printf("  writes took             %lld ms\n", static_cast<long long>(writesEndedAt - joinedAt));
    std::printf("  settled after writes    %lld ms\n", static_cast<long long>(settledAt - writesEndedAt));
    std::printf("  deliveries              %lld (duplicates %d)\n", static_cast<long long>(deliveries), duplicates);
    std::printf("  latency ms p50/p95/p99/max  %lld / %lld / %lld / %lld\n", static_cast<long long>(pct(0.5)),
                static_cast<long long>(pct(0.95)), static_cast<long long>(pct(0.99)), static_cast<long long>(pct(1.0)));
    std::printf("  committed rows lost     %d\n", lost);
    std::printf("  rows to a non-reader    %d\n", foreign);
    std::printf("  live clients served     %d of %d\n", served, live);
    // Duplicates, refused attempts and latency are reported but do not decide the result.
    const bool ok = lost == 0 && foreign == 0 && served == live && run.rowsAbandoned == 0;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
