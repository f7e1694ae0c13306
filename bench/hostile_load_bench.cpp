// The local backend under a hostile load: many held realtime sockets, a flood of private
// joins on them and one account's many change-feed channels, while rows it subscribed to
// are written. Meanwhile another client sends plain GETs from a thread of its own and
// times each answer. Prints the figures.
//
//   bench_hostile_load_bench DEVBACKEND_DIR [held sockets] [private joins] [channels]
// DEVBACKEND_DIR: a running `scripts/devbackend start --extra-sql tests/backend/sql` folder
// (bench/hostile_load.sh starts one). Defaults: 1100 sockets, 10000 joins, 1000 channels.
#include "bench/devbackend_env.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <QWebSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kChannelsPerSocket = 100;
constexpr qint64 kLoadMs = 15000;
constexpr qint64 kRowEveryMs = 1000;  // each row fans out to every channel
constexpr int kGetEveryMs = 20;
constexpr int kJoinsPerTurn = 200;

struct Account {
    QString id;
    QString token;
};

struct Counts {
    int opened = 0;
    int joinedOk = 0;
    int refusedBusy = 0;
    int refusedOther = 0;
    long changes = 0;
};

// Blocking helpers are fine here: this is a stand-alone load program, not library code.
QJsonObject postNow(QNetworkAccessManager& nam, const QString& url, const QByteArray& key, const QString& path,
                    const QJsonObject& body, const QString& bearer = {}) {
    QNetworkRequest r(QUrl(url + path));
    r.setRawHeader("apikey", key);
    r.setRawHeader("Content-Type", "application/json");
    if (!bearer.isEmpty()) r.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    std::unique_ptr<QNetworkReply> reply(nam.post(r, QJsonDocument(body).toJson()));
    while (!reply->isFinished()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    return QJsonDocument::fromJson(reply->readAll()).object();
}

Account signUp(QNetworkAccessManager& nam, const QString& url, const QByteArray& key) {
    const QString name = "load_" + QUuid::createUuid().toString(QUuid::Id128).left(12);
    const QJsonObject answer = postNow(nam, url, key, "/auth/v1/signup",
                                       {{"email", name + "@velm.local"}, {"password", "pw-" + name + "-x"},
                                        {"data", QJsonObject{{"username", name}}}});
    return {answer.value("user").toObject().value("id").toString(), answer.value("access_token").toString()};
}

QString frame(const QString& topic, const QString& event, const QJsonObject& payload, int ref) {
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"topic", topic}, {"event", event}, {"payload", payload},
                                                       {"ref", QString::number(ref)}, {"join_ref", QString::number(ref)}})
                                 .toJson(QJsonDocument::Compact));
}

// One plain GET over a fresh connection, blocking; the milliseconds it took, or -1.
double timedGet(quint16 port, const QByteArray& request) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::send(fd, request.constData(), size_t(request.size()), 0) == request.size();
    QByteArray answer;
    char buffer[4096];
    while (ok) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, n);
    }
    ::close(fd);
    if (!answer.startsWith("HTTP/1.1 200")) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DEVBACKEND_DIR [held sockets] [private joins] [channels]\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    const int heldWanted = argc > 2 ? std::atoi(argv[2]) : 1100;
    const int joinsWanted = argc > 3 ? std::atoi(argv[3]) : 10000;
    const int channelsWanted = argc > 4 ? std::atoi(argv[4]) : 1000;
    const QString url = QString::fromUtf8(velm::bench::readDevbackendEnv(dir, "SUPABASE_URL"));
    const QByteArray key = velm::bench::readDevbackendEnv(dir, "SUPABASE_ANON_KEY");
    if (url.isEmpty() || key.isEmpty()) {
        std::fprintf(stderr, "no running local backend in %s\n", qPrintable(dir));
        return 2;
    }
    QNetworkAccessManager nam;
    const Account subscriber = signUp(nam, url, key), reader = signUp(nam, url, key);
    if (subscriber.id.isEmpty() || reader.id.isEmpty()) {
        std::fprintf(stderr, "sign-up failed\n");
        return 1;
    }

    // The held sockets; the first of them carry the change-feed channels.
    QUrl ws(url);
    ws.setScheme("ws");
    ws.setPath("/realtime/v1/websocket");
    QUrlQuery query;
    query.addQueryItem("apikey", QString::fromUtf8(key));
    query.addQueryItem("vsn", "1.0.0");
    ws.setQuery(query);
    Counts counts;
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < heldWanted; ++i) {
        auto socket = std::make_unique<QWebSocket>();
        QWebSocket* raw = socket.get();
        QObject::connect(raw, &QWebSocket::connected, [&counts] { ++counts.opened; });
        QObject::connect(raw, &QWebSocket::textMessageReceived, [&counts](const QString& text) {
            if (text.contains(QLatin1String("\"postgres_changes\",\"payload\"")) ||
                text.contains(QLatin1String("\"event\":\"postgres_changes\""))) {
                ++counts.changes;
                return;
            }
            if (!text.contains(QLatin1String("phx_reply"))) return;
            if (text.contains(QLatin1String("\"status\":\"ok\""))) ++counts.joinedOk;
            else if (text.contains(QLatin1String("Too many joins"))) ++counts.refusedBusy;
            else ++counts.refusedOther;
        });
        raw->open(ws);
        sockets.push_back(std::move(socket));
        if (i % 50 == 49) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    while (counts.opened < heldWanted && clock.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const qint64 openedMs = clock.elapsed();

    int ref = 0;
    const int feedSockets = std::min<int>(int(sockets.size()), (channelsWanted + kChannelsPerSocket - 1) / kChannelsPerSocket);
    for (int c = 0; c < channelsWanted; ++c) {
        const QJsonObject config{{"postgres_changes", QJsonArray{QJsonObject{{"event", "*"}, {"schema", "public"},
                                                                             {"table", "devserver_test_feed"}}}}};
        sockets[size_t(c % feedSockets)]->sendTextMessage(
            frame("realtime:feed-" + QString::number(c), "phx_join", {{"config", config}, {"access_token", subscriber.token}}, ++ref));
    }
    while (counts.joinedOk + counts.refusedOther < channelsWanted && clock.elapsed() < openedMs + 30000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    const int channelsOk = counts.joinedOk;
    counts = Counts{counts.opened, 0, 0, 0, 0};

    // The other client's plain GETs, timed from a thread of its own.
    const QByteArray get = "GET /rest/v1/profiles?select=id&id=eq." + reader.id.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "apikey: " + key + "\r\nAuthorization: Bearer " + reader.token.toUtf8() + "\r\nConnection: close\r\n\r\n";
    const quint16 port = quint16(QUrl(url).port());
    std::atomic<bool> stop{false};
    std::vector<double> latencies;
    int failedGets = 0;
    std::thread getter([&] {
        while (!stop) {
            const double ms = timedGet(port, get);
            if (ms < 0) ++failedGets;
            else latencies.push_back(ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(kGetEveryMs));
        }
    });

    // The flood: private joins spread over the held sockets (the first of each socket's
    // readable by the subscriber), a slice each turn of the loop so that the rows the
    // channels subscribed to are written meanwhile, every kRowEveryMs.
    const qint64 loadStart = clock.elapsed();
    const int perSocket = (joinsWanted + int(sockets.size()) - feedSockets - 1) / std::max(1, int(sockets.size()) - feedSockets);
    int sent = 0;
    size_t s = size_t(feedSockets);
    int j = 0;
    qint64 joinsSentMs = -1;
    int rows = 0;
    qint64 nextRow = loadStart;
    while (clock.elapsed() < loadStart + kLoadMs) {
        for (int n = 0; n < kJoinsPerTurn && sent < joinsWanted && s < sockets.size(); ++n, ++sent) {
            const QString topic = j == 0 ? "provision:" + subscriber.id : "provision:other-" + QString::number(sent);
            sockets[s]->sendTextMessage(frame("realtime:" + topic, "phx_join",
                                              {{"config", QJsonObject{{"private", true}}}, {"access_token", subscriber.token}},
                                              ++ref));
            if (++j == perSocket) {
                j = 0;
                ++s;
            }
        }
        if (joinsSentMs < 0 && (sent >= joinsWanted || s >= sockets.size())) joinsSentMs = clock.elapsed() - loadStart;
        if (clock.elapsed() >= nextRow) {
            nextRow += kRowEveryMs;
            ++rows;
            QNetworkRequest r(QUrl(url + "/rest/v1/devserver_test_feed"));
            r.setRawHeader("apikey", key);
            r.setRawHeader("Content-Type", "application/json");
            r.setRawHeader("Authorization", "Bearer " + subscriber.token.toUtf8());
            QNetworkReply* reply = nam.post(r, QJsonDocument(QJsonObject{{"body", "load"}}).toJson(QJsonDocument::Compact));
            QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
        }
        QCoreApplication::processEvents(joinsSentMs < 0 ? QEventLoop::AllEvents : QEventLoop::WaitForMoreEvents, 10);
    }
    stop = true;
    getter.join();

    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) { return latencies.empty() ? -1.0 : latencies[size_t(q * double(latencies.size() - 1))]; };
    std::printf("held sockets: %d of %d open (%lld ms)\n", counts.opened, heldWanted, static_cast<long long>(openedMs));
    std::printf("change-feed channels: %d of %d joined\n", channelsOk, channelsWanted);
    std::printf("private joins sent: %d (in %lld ms); answered ok %d, refused busy %d, refused otherwise %d\n", sent,
                static_cast<long long>(joinsSentMs), counts.joinedOk, counts.refusedBusy, counts.refusedOther);
    std::printf("rows written: %d; changes delivered: %ld\n", rows, counts.changes);
    std::printf("plain GETs by another client: %zu answered, %d failed; ms p50 %.1f, p99 %.1f, max %.1f\n",
                latencies.size(), failedGets, at(0.5), at(0.99), latencies.empty() ? -1.0 : latencies.back());
    return 0;
}
