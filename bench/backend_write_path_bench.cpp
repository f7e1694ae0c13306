// The message insert between two friends through the devserver's REST path beside the same
// statements run straight in PostgreSQL, in one run against one local backend.
//
// REST: each client is a sender of its own, a friend of one receiver, posting the row the
// messaging service posts (ciphertext, nonce) to /rest/v1/messages over its own connection,
// on a thread of its own, one request after another: HTTP, the token's check, the statement, row security, the
// triggers and the change's fan-out to the receiver's realtime subscriber, which counts
// every row it gets.
// PostgreSQL: the same senders, each on a connection of its own as the REST login role,
// run what the devserver runs for that request: in one transaction the session check and
// the role and claims (set_config, as SET ROLE), then the insert statement the devserver's
// query builder makes for that body. The triggers, row security and the publication the
// subscriber reads are the same.
// At 1 and 20 clients; prints both rates, their ratio, latencies, the fan-out's arrivals,
// and the CPU each side spent per insert: the devserver's threads by their names and the
// PostgreSQL processes.
//
//   bench_backend_write_path_bench DEVBACKEND_DIR [seconds per run]
// DEVBACKEND_DIR: a running `scripts/devbackend start` folder (bench/backend_write_path.sh).
#include "backend/devserver/catalog.h"
#include "backend/devserver/pg_connection.h"
#include "backend/devserver/rest_query.h"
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
#include <QUuid>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace velm;
using bench::Account;
using bench::Http;

namespace {

constexpr qint64 kSetupTimeoutMs = 30000;
// A run ends when its last row reached the subscriber (or this long after it ended), so the
// next run starts with no fan-out left over and its CPU counts its own fan-out.
constexpr qint64 kFanOutMs = 180000;

struct Sender {
    Account account;
    QString conversation;
    QByteArray claims;
};

QJsonObject rowOf(const Sender& s) {
    static const QString cipher = QString::fromLatin1(QByteArray(40, 'x').toBase64());
    static const QString nonce = QString::fromLatin1(QByteArray(12, 'n').toBase64());
    return {{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
            {"conversation_id", s.conversation},
            {"sender_id", s.account.id},
            {"content", ""},
            {"encrypted_content", cipher},
            {"encryption_metadata", QJsonObject{{"iv", nonce}}},
            {"is_encrypted", true},
            {"message_type", "text"},
            {"status", "sent"}};
}

QByteArray claimsOf(const QString& token) {
    const QList<QByteArray> parts = token.toUtf8().split('.');
    if (parts.size() != 3) return {};
    const QByteArray json =
        QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QJsonDocument::fromJson(json).toJson(QJsonDocument::Compact);
}

// The fan-out's far end: the receiver's subscriber counts the rows it was sent.
struct Subscriber {
    QWebSocket socket;
    QUrl url;
    bool joined = false;
    int dropped = 0;  // times the server closed it; it joins again at once
    core::TimerHandle rejoin;
    std::set<QString> seen;
};

// CPU time (ticks) of a process's threads, by thread name, and of a set of processes.
std::map<QString, qint64> threadTicks(qint64 pid) {
    std::map<QString, qint64> out;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid + "/stat"));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        const int open = text.indexOf('('), close = text.lastIndexOf(')');
        const QString name = QString::fromUtf8(text.mid(open + 1, close - open - 1));
        const QList<QByteArray> f = text.mid(close + 2).split(' ');
        if (f.size() > 13) out[name] += f[11].toLongLong() + f[12].toLongLong();
    }
    return out;
}

// The cluster's own processes: its postmaster and the backends and workers it started.
qint64 postmasterPid = 0;

qint64 postgresTicks() {
    qint64 sum = 0;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat("/proc/" + pid + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (f.size() <= 14 || (pid.toLongLong() != postmasterPid && f[1].toLongLong() != postmasterPid)) continue;
        sum += f[11].toLongLong() + f[12].toLongLong();
        // Backends that ended (a run's own connections) left their time to the postmaster.
        if (pid.toLongLong() == postmasterPid) sum += f[13].toLongLong() + f[14].toLongLong();
    }
    return sum;
}

std::map<QString, qint64> ticksSince(const std::map<QString, qint64>& before, const std::map<QString, qint64>& after) {
    std::map<QString, qint64> spent;
    for (const auto& [name, ticks] : after) spent[name] = ticks - (before.count(name) ? before.at(name) : 0);
    return spent;
}

// The database's own counters: transactions, rows read and rows written.
struct DbCounters {
    qint64 commits = 0, returned = 0, fetched = 0, inserted = 0, updated = 0, deleted = 0;
};

DbCounters dbCounters(devserver::PgConnection& owner) {
    owner.exec("SELECT pg_stat_clear_snapshot()");
    const auto row = owner.exec("SELECT xact_commit, tup_returned, tup_fetched, tup_inserted, tup_updated, tup_deleted"
                                " FROM pg_stat_database WHERE datname = current_database()")
                         .rows.value(0);
    auto n = [&](int i) { return row.value(i).value_or("0").toLongLong(); };
    return {n(0), n(1), n(2), n(3), n(4), n(5)};
}

struct RunFigures {
    int clients = 0;
    qint64 inserts = 0;
    qint64 failures = 0;
    double seconds = 0;
    std::vector<qint64> latencyUs;
    qint64 fannedOut = 0;
    double fanOutSeconds = 0;  // from the start until the last row reached the subscriber
    std::map<QString, qint64> serverTicks;  // the devserver's threads
    DbCounters db;                          // over the run and its fan-out
    qint64 pgTicks = 0;
    double rate() const { return seconds > 0 ? double(inserts) / seconds : 0; }
    double pct(double p) const {
        if (latencyUs.empty()) return 0;
        std::vector<qint64> v = latencyUs;
        std::sort(v.begin(), v.end());
        return double(v[size_t(p * double(v.size() - 1))]) / 1000.0;
    }
};

void waitFor(const std::function<bool()>& done, qint64 ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
}

// What one client did in a run.
struct ClientWork {
    std::vector<qint64> latencyUs;
    std::vector<QString> ids;  // the rows it inserted
    qint64 failures = 0;
};

// A client's loop: it inserts one row after another while running holds, timing each by clock.
using Client = std::function<ClientWork(int k, const std::atomic<bool>& running, const QElapsedTimer& clock)>;

// One run: the clients on threads of their own for ms, then the wait for the fan-out of their
// rows; the CPU is counted over both.
RunFigures timedRun(int clients, qint64 ms, Subscriber& sub, qint64 devserverPid, const Client& client) {
    RunFigures f;
    f.clients = clients;
    std::atomic<bool> running{true};
    std::mutex guard;
    std::set<QString> mine;
    std::vector<std::thread> threads;
    QElapsedTimer clock;
    const auto serverBefore = threadTicks(devserverPid);
    const qint64 pgBefore = postgresTicks();
    clock.start();
    for (int k = 0; k < clients; ++k) {
        threads.emplace_back([&, k] {
            const ClientWork work = client(k, running, clock);
            std::lock_guard lock(guard);
            f.inserts += qint64(work.ids.size());
            f.failures += work.failures;
            f.latencyUs.insert(f.latencyUs.end(), work.latencyUs.begin(), work.latencyUs.end());
            mine.insert(work.ids.begin(), work.ids.end());
        });
    }
    waitFor([&] { return clock.elapsed() >= ms; }, ms + 1000);
    f.seconds = double(clock.nsecsElapsed()) / 1e9;
    running = false;
    for (auto& t : threads) t.join();
    waitFor([&] { return std::all_of(mine.begin(), mine.end(), [&](const QString& id) { return sub.seen.count(id); }); },
            kFanOutMs);
    f.fanOutSeconds = double(clock.nsecsElapsed()) / 1e9;
    f.pgTicks = postgresTicks() - pgBefore;
    f.serverTicks = ticksSince(serverBefore, threadTicks(devserverPid));
    f.fannedOut = std::count_if(mine.begin(), mine.end(), [&](const QString& id) { return sub.seen.count(id) > 0; });
    return f;
}

// The devserver's REST path: each client, with its own connection, posts its next row when
// the last one answered.
RunFigures restRun(Http& http, const std::vector<Sender>& senders, int clients, qint64 ms, Subscriber& sub,
                   qint64 devserverPid) {
    std::vector<QNetworkRequest> requests;
    for (const Sender& s : senders) {
        QNetworkRequest request = http.request("/rest/v1/messages", s.account.token);
        request.setRawHeader("Prefer", "return=minimal");
        requests.push_back(request);
    }
    return timedRun(clients, ms, sub, devserverPid, [&](int k, const std::atomic<bool>& running, const QElapsedTimer& clock) {
        QNetworkAccessManager nam;
        ClientWork work;
        while (running.load()) {
            const QJsonObject row = rowOf(senders[size_t(k)]);
            const qint64 at = clock.nsecsElapsed();
            std::unique_ptr<QNetworkReply> reply(nam.post(requests[size_t(k)], QJsonDocument(row).toJson(QJsonDocument::Compact)));
            QEventLoop loop;
            QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
            if (!reply->isFinished()) loop.exec();
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 201) {
                work.latencyUs.push_back((clock.nsecsElapsed() - at) / 1000);
                work.ids.push_back(row.value("id").toString());
            } else {
                ++work.failures;
            }
        }
        return work;
    });
}

// The same statements straight in PostgreSQL, one connection per client.
RunFigures pgRun(const QByteArray& conninfo, const QByteArray& options, const devserver::Catalog& catalog,
                 const std::vector<Sender>& senders, int clients, qint64 ms, Subscriber& sub, qint64 devserverPid) {
    return timedRun(clients, ms, sub, devserverPid, [&](int k, const std::atomic<bool>& running, const QElapsedTimer& clock) {
        const Sender& s = senders[size_t(k)];
        const QByteArray session = QJsonDocument::fromJson(s.claims).object().value("session_id").toString().toUtf8();
        devserver::PgConnection db(conninfo, "authenticator", options);
        ClientWork work;
        while (running.load()) {
            const QJsonObject row = rowOf(s);
            const QJsonArray rows{row};
            const qint64 at = clock.nsecsElapsed();
            try {
                devserver::RestQuery query(catalog, "public", "messages", {});
                const devserver::SqlStatement statement = query.insert(
                    {QJsonDocument(rows).toJson(QJsonDocument::Compact), row.keys(), devserver::Conflict::Error, {}}, false);
                db.transaction([&] {
                    db.exec("SELECT public.require_live_device_session($5), set_config('role', $1, true),"
                            " set_config('request.jwt.claims', $2, true), set_config('request.method', $3, true),"
                            " set_config('request.path', $4, true)",
                            {QByteArray("authenticated"), s.claims, QByteArray("POST"), QByteArray("/rest/v1/messages"), session});
                    db.exec(statement.sql, statement.params);
                    return 0;
                });
                work.latencyUs.push_back((clock.nsecsElapsed() - at) / 1000);
                work.ids.push_back(row.value("id").toString());
            } catch (const devserver::PgError& e) {
                if (++work.failures == 1) {
                    std::fprintf(stderr, "insert failed: %s %s\n", qPrintable(e.sqlState), qPrintable(e.message));
                }
            }
        }
        return work;
    });
}

void print(const char* side, const RunFigures& f) {
    const double tick = 1e6 / double(sysconf(_SC_CLK_TCK));  // µs per tick
    std::printf("  %-10s %2d clients: %8.1f inserts/s  (%lld in %.1f s, %lld failed)  p50 %7.2f ms  p99 %7.2f ms  "
                "fanned out %lld\n",
                side, f.clients, f.rate(), (long long)f.inserts, f.seconds, (long long)f.failures, f.pct(0.5), f.pct(0.99),
                (long long)f.fannedOut);
    if (f.inserts == 0) return;
    std::printf("             fan-out: the last row reached the subscriber %.1f s after the start (%.0f rows/s)\n",
                f.fanOutSeconds, double(f.fannedOut) / f.fanOutSeconds);
    std::printf("             CPU per insert, its fan-out included: PostgreSQL %.0f µs;", double(f.pgTicks) * tick / double(f.inserts));
    qint64 total = 0;
    for (const auto& [name, ticks] : f.serverTicks) total += ticks;
    std::printf(" devserver %.0f µs (", double(total) * tick / double(f.inserts));
    bool first = true;
    for (const auto& [name, ticks] : f.serverTicks) {
        if (ticks * 50 < total || ticks == 0) continue;
        std::printf("%s%s %.0f", first ? "" : ", ", qPrintable(name), double(ticks) * tick / double(f.inserts));
        first = false;
    }
    std::printf(")\n");
    const double n = double(f.inserts);
    std::printf("             per insert in the database: %.2f commits, %.1f rows read (%.1f fetched), %.2f inserted, "
                "%.2f updated, %.2f deleted\n",
                double(f.db.commits) / n, double(f.db.returned) / n, double(f.db.fetched) / n, double(f.db.inserted) / n,
                double(f.db.updated) / n, double(f.db.deleted) / n);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DEVBACKEND_DIR [seconds per run]\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    const qint64 ms = (argc > 2 ? std::max(1, std::atoi(argv[2])) : 15) * 1000LL;
    Http http;
    http.url = QString::fromUtf8(bench::readDevbackendEnv(dir, "SUPABASE_URL"));
    http.anonKey = bench::readDevbackendEnv(dir, "SUPABASE_ANON_KEY");
    QFile conninfoFile(QDir(dir).filePath("conninfo")), pidFile(QDir(dir).filePath("devserver.pid"));
    if (http.url.isEmpty() || !conninfoFile.open(QIODevice::ReadOnly) || !pidFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "no running devbackend in %s\n", argv[1]);
        return 2;
    }
    const QByteArray conninfo = conninfoFile.readAll().trimmed();
    const qint64 devserverPid = pidFile.readAll().trimmed().toLongLong();
    QFile postmaster(QDir(dir).filePath("pgdata/postmaster.pid"));
    if (postmaster.open(QIODevice::ReadOnly)) postmasterPid = postmaster.readLine().trimmed().toLongLong();
    QByteArray storageUrl = (http.url + "/storage/v1").toUtf8();
    const QByteArray options = "-c app.storage_url=" + storageUrl;

    constexpr int kClients = 20;
    const Account receiver = http.signUp("wp_recv");
    std::vector<Sender> senders;
    for (int k = 0; k < kClients; ++k) {
        Sender s{http.signUp("wp_send"), {}, {}};
        http.postNow("/rest/v1/rpc/send_friend_request_with_intro", {{"p_target", receiver.id}}, s.account.token);
        http.postNow("/rest/v1/rpc/accept_friend_request", {{"p_other", s.account.id}}, receiver.token);
        s.conversation = http.postNow("/rest/v1/rpc/get_or_create_direct_conversation",
                                      {{"user1_id", s.account.id}, {"user2_id", receiver.id}}, s.account.token)
                             .toString();
        s.claims = claimsOf(s.account.token);
        if (s.account.id.isEmpty() || s.conversation.isEmpty() || s.claims.isEmpty()) {
            std::fprintf(stderr, "set-up of sender %d failed\n", k);
            return 1;
        }
        senders.push_back(std::move(s));
    }

    Subscriber sub;
    QObject::connect(&sub.socket, &QWebSocket::connected, [&] {
        const QJsonObject config{{"broadcast", QJsonObject{{"self", false}, {"ack", false}}},
                                 {"postgres_changes", QJsonArray{QJsonObject{{"event", "INSERT"}, {"schema", "public"},
                                                                             {"table", "messages"}}}},
                                 {"private", false}};
        const QJsonObject join{{"topic", "realtime:inbox"}, {"event", "phx_join"}, {"ref", "1"}, {"join_ref", "1"},
                               {"payload", QJsonObject{{"config", config}, {"access_token", receiver.token}}}};
        sub.socket.sendTextMessage(QString::fromUtf8(QJsonDocument(join).toJson(QJsonDocument::Compact)));
    });
    QObject::connect(&sub.socket, &QWebSocket::textMessageReceived, [&](const QString& text) {
        const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString event = m.value("event").toString();
        if (event == "phx_reply" && m.value("ref") == "1") sub.joined = m.value("payload").toObject().value("status") == "ok";
        if (event != "postgres_changes") return;
        sub.seen.insert(m.value("payload").toObject().value("data").toObject().value("record").toObject().value("id").toString());
    });
    QObject::connect(&sub.socket, &QWebSocket::disconnected, [&] {
        if (!sub.joined) return;
        sub.joined = false;
        ++sub.dropped;
        std::fprintf(stderr, "the subscriber was closed (%d: %s); joining again\n", int(sub.socket.closeCode()),
                     qPrintable(sub.socket.closeReason()));
        sub.rejoin = core::clock().singleShot(100, [&] { sub.socket.open(sub.url); });
    });
    sub.url = QUrl(http.url);
    sub.url.setScheme("ws");
    sub.url.setPath("/realtime/v1/websocket");
    sub.url.setQuery("apikey=" + QString::fromUtf8(http.anonKey) + "&vsn=1.0.0");
    sub.socket.open(sub.url);
    waitFor([&] { return sub.joined; }, kSetupTimeoutMs);
    if (!sub.joined) {
        std::fprintf(stderr, "the subscriber did not join\n");
        return 1;
    }
    core::TimerHandle beats = core::clock().repeating(20000, [&] {
        sub.socket.sendTextMessage(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"hb"})");
    });

    devserver::PgConnection owner(conninfo);
    devserver::Catalog catalog;
    catalog.load(owner, {"public", "nursery"});

    // A short warm-up of each side, then 1 and 20 clients, the two sides one after the other.
    pgRun(conninfo, options, catalog, senders, kClients, 1000, sub, devserverPid);
    restRun(http, senders, kClients, 1000, sub, devserverPid);
    std::printf("message insert between friends, one realtime subscriber (%lld s a run)\n", (long long)(ms / 1000));
    bool goal = true;
    for (const int clients : {1, kClients}) {
        auto counted = [&](auto run) {
            const DbCounters before = dbCounters(owner);
            RunFigures f = run();
            // The backends report their counters within a second of going idle.
            waitFor([] { return false; }, 1500);
            const DbCounters after = dbCounters(owner);
            f.db = {after.commits - before.commits, after.returned - before.returned, after.fetched - before.fetched,
                    after.inserted - before.inserted, after.updated - before.updated, after.deleted - before.deleted};
            return f;
        };
        const RunFigures pg = counted([&] { return pgRun(conninfo, options, catalog, senders, clients, ms, sub, devserverPid); });
        const RunFigures rest = counted([&] { return restRun(http, senders, clients, ms, sub, devserverPid); });
        print("PostgreSQL", pg);
        print("devserver", rest);
        if (sub.dropped) std::printf("  the server closed the subscriber %d times so far (it joined again each time)\n", sub.dropped);
        const double ratio = pg.rate() > 0 ? rest.rate() / pg.rate() : 0;
        std::printf("  ratio devserver / PostgreSQL at %d clients: %.0f %%%s\n", clients, ratio * 100,
                    clients == kClients ? "   (goal: at least 50 %)" : "");
        if (clients == kClients) goal = ratio >= 0.5;
        if (rest.fannedOut != rest.inserts || pg.fannedOut != pg.inserts) {
            std::printf("  rows not fanned out: devserver %lld, PostgreSQL %lld\n", (long long)(rest.inserts - rest.fannedOut),
                        (long long)(pg.inserts - pg.fannedOut));
        }
    }
    beats.cancel();
    sub.socket.close();
    return goal ? 0 : 1;
}
