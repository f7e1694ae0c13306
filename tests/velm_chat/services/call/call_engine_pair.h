#pragma once

#include "velm_chat/services/call/call_service.h"
#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/gst_call_peer_connection.h"
#include "velm_chat/services/call/turn_credentials_service.h"

#include "tests/support/event_wait.h"
#include "tests/velm_chat/services/call/fake_call_transport.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QProcess>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velm::test {

// Two engines of two accounts with real media connections in one process; their inboxes
// are joined by hand: each broadcast to "call:" + id is delivered to that account's inbox.
// The calls table is one map both read. Media needs wall time (ICE, DTLS, RTP on
// GStreamer's threads), so this runs on the real clock.
class CallEnginePair {
public:
    struct Account {
        QString id;
        FakeCallTransport* transport = nullptr;
        std::unique_ptr<chat::CallSignalingService> signaling;
        std::unique_ptr<chat::CallService> engine;
        QList<chat::GstCallPeerConnection*> pcs;  // the engine owns them; the last is live
        int forwarded = 0;
    };

    CallEnginePair() {
        for (Account* a : {&alice, &bob}) setUp(*a, a == &alice ? "alice" : "bob");
    }
    ~CallEnginePair() {
        for (Account* a : {&alice, &bob}) a->engine.reset();
    }

    // Hands every new broadcast to the inbox it was sent to.
    void pump() {
        for (Account* from : {&alice, &bob}) {
            while (from->forwarded < from->transport->broadcasts.size()) {
                const auto [topic, payload] = from->transport->broadcasts.at(from->forwarded++);
                Account& to = topic == chat::CallSignalingService::inboxTopic(alice.id) ? alice : bob;
                to.transport->deliver(payload);
            }
        }
    }
    bool until(const std::function<bool()>& done, int maxMs) {
        return waitUntil(
            [&] {
                pump();
                return done();
            },
            maxMs);
    }
    static bool connected(const Account& a) {
        const auto& c = a.engine->currentCall();
        return c && c->state == chat::CallState::connected && !c->isReconnecting;
    }
    // Alice calls bob and bob answers; false unless both are connected in time.
    bool connectCall(QString* callId = nullptr) {
        PendingTask<chat::Call> placing(alice.engine->startCall("conv", "bob", "Bob", [] {}));
        if (!until([&] { return placing.done() && bob.engine->currentCall(); }, 8000)) return false;
        if (callId) *callId = placing.value().id;
        PendingTask<void> answering(bob.engine->answer());
        return until([&] { return answering.done() && connected(alice) && connected(bob); }, 10000);
    }
    // Two statistics samples on each side's live connection, the second with more audio.
    bool audioGrowsBothWays() {
        QList<qint64> aliceIn, bobIn;
        QObject scope;  // the counters' connections end with it
        QObject::connect(alice.pcs.last(), &chat::CallPeerConnection::audioBytesSampled, &scope,
                         [&](qint64 in, qint64) { aliceIn << in; });
        QObject::connect(bob.pcs.last(), &chat::CallPeerConnection::audioBytesSampled, &scope,
                         [&](qint64 in, qint64) { bobIn << in; });
        if (!until([&] { return aliceIn.size() >= 2 && bobIn.size() >= 2; }, 6000)) return false;
        return aliceIn.last() > aliceIn.first() && bobIn.last() > bobIn.first();
    }

    Account alice, bob;
    QMap<QString, QJsonObject> rows;
    int placed = 0;

private:
    void setUp(Account& a, const QString& id) {
        a.id = id;
        auto t = std::make_unique<FakeCallTransport>();
        a.transport = t.get();
        a.signaling = std::make_unique<chat::CallSignalingService>(std::move(t));
        chat::CallBackend backend;
        backend.currentUserId = [id] { return std::optional<QString>(id); };
        backend.placeCall = [this, id](QString conversation, QString callee, QString) -> QCoro::Task<QString> {
            const QString callId = QString("call-%1").arg(++placed);
            rows[callId] = QJsonObject{{"id", callId},
                                       {"conversation_id", conversation},
                                       {"caller_id", id},
                                       {"callee_id", callee},
                                       {"status", "ringing"},
                                       {"expires_at", QDateTime::currentDateTimeUtc().addSecs(60).toString(Qt::ISODateWithMs)}};
            co_return callId;
        };
        backend.readCall = [this](QString callId) -> QCoro::Task<std::optional<QJsonObject>> {
            if (!rows.contains(callId)) co_return std::nullopt;
            co_return rows.value(callId);
        };
        backend.updateCall = [this](QString callId, QJsonObject columns) -> QCoro::Task<> {
            for (auto it = columns.begin(); it != columns.end(); ++it) rows[callId][it.key()] = it.value();
            co_return;
        };
        auto turn = std::make_shared<chat::TurnCredentialsService>(
            []() -> QCoro::Task<QJsonArray> { co_return QJsonArray{}; }, std::nullopt);
        Account* account = &a;
        a.engine = std::make_unique<chat::CallService>(a.signaling.get(), backend, turn, [account] {
            auto pc = std::make_unique<chat::GstCallPeerConnection>(chat::CallAudioDevices{"audiotestsrc", "fakesink"});
            account->pcs << pc.get();
            return std::unique_ptr<chat::CallPeerConnection>(std::move(pc));
        });
        PendingTask<void> init(a.engine->initialize());
        if (!init.wait(5000)) throw std::runtime_error("the call engine did not start");
        a.transport->join();
    }
};

// A network of its own for calls, inside a network namespace: a veth pair whose two ends
// carry the calls' media, each with one IPv4 address of the net and no IPv6 link-local
// one, so the calls' host candidates are exactly those two (loopback ones are never used).
struct CallNetwork {
    // Runs "ip ARGS..."; its error output on failure, else none (and its output in *out).
    static std::optional<QString> ip(const QStringList& args, QString* out = nullptr) {
        QProcess p;
        p.start(QStringLiteral("ip"), args);
        if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            return QStringLiteral("ip ") + args.join(' ') + QStringLiteral(": ") +
                QString::fromLocal8Bit(p.readAllStandardError());
        }
        if (out) *out = QString::fromLocal8Bit(p.readAllStandardOutput());
        return std::nullopt;
    }
    // Both ends' addresses replaced by net + "1" and net + "2" (net as "10.92.0."): the new
    // ones come first, then the old ones go, as a machine that joins a new network before it
    // leaves the old one. (A connection rebuilt while neither is there gathers no candidate
    // that can work: this ICE agent never gathers again.)
    static std::optional<QString> useAddresses(const QString& net) {
        QStringList keep;
        for (int end = 0; end < 2; ++end) {
            keep << net + QString::number(end + 1) + "/24";
            if (auto e = ip({"addr", "add", keep.last(), "dev", QStringLiteral("v%1").arg(end)})) return e;
        }
        for (int end = 0; end < 2; ++end) {
            const QString dev = QStringLiteral("v%1").arg(end);
            QString shown;
            if (auto e = ip({"-o", "-4", "addr", "show", "dev", dev}, &shown)) return e;
            for (const QString& line : shown.split('\n', Qt::SkipEmptyParts)) {
                const QStringList fields = line.simplified().split(' ');
                const int at = fields.indexOf(QStringLiteral("inet"));
                if (at < 0 || at + 1 >= fields.size() || keep.contains(fields.at(at + 1))) continue;
                if (auto e = ip({"addr", "del", fields.at(at + 1), "dev", dev})) return e;
            }
        }
        return std::nullopt;
    }
    static std::optional<QString> make() {
        for (const QStringList& args : {QStringList{"link", "set", "lo", "up"},
                                        QStringList{"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
                                        QStringList{"link", "set", "v0", "addrgenmode", "none"},
                                        QStringList{"link", "set", "v1", "addrgenmode", "none"},
                                        QStringList{"link", "set", "v0", "up"}, QStringList{"link", "set", "v1", "up"}}) {
            if (auto e = ip(args)) return e;
        }
        return useAddresses(QStringLiteral("10.92.0."));
    }
};

}  // namespace velm::test
