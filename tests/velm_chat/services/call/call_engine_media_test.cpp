#include "velm_chat/services/call/call_service.h"

#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/gst_call_peer_connection.h"
#include "velm_chat/services/call/turn_credentials_service.h"

#include "tests/support/event_wait.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/services/call/fake_call_transport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <memory>

using namespace velm;
using namespace velm::chat;
using velm::test::FakeCallTransport;
using velm::test::PendingTask;
using velm::test::waitUntil;

namespace {

// Set in the copy of the test binary that runs inside a network namespace of its own.
constexpr char kOwnNetworkEnv[] = "VELM_TEST_OWN_NETWORK";

// Runs "ip ARGS..." in the test's namespace; its output on failure.
std::optional<QString> ip(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("ip"), args);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        return QStringLiteral("ip ") + args.join(' ') + QStringLiteral(": ") + QString::fromLocal8Bit(p.readAllStandardError());
    }
    return std::nullopt;
}

// Puts both ends of a veth pair into the namespace, each with an IPv4 address of the net
// and no IPv6 link-local one, so the calls' host candidates are exactly those two.
std::optional<QString> useAddresses(const QString& net) {
    for (int end = 0; end < 2; ++end) {
        const QString dev = QStringLiteral("v%1").arg(end);
        if (auto e = ip({"addr", "flush", "dev", dev})) return e;
        if (auto e = ip({"addr", "add", net + QString::number(end + 1) + "/24", "dev", dev})) return e;
    }
    return std::nullopt;
}

std::optional<QString> makeNetwork() {
    for (const QStringList& args : {QStringList{"link", "set", "lo", "up"},
                                    QStringList{"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
                                    QStringList{"link", "set", "v0", "addrgenmode", "none"},
                                    QStringList{"link", "set", "v1", "addrgenmode", "none"},
                                    QStringList{"link", "set", "v0", "up"}, QStringList{"link", "set", "v1", "up"}}) {
        if (auto e = ip(args)) return e;
    }
    return useAddresses(QStringLiteral("10.92.0."));
}

// Runs the current test again in a user and network namespace of its own (unshare -rn):
// its outcome, or none when this machine gives no namespaces.
std::optional<std::pair<bool, QString>> runInOwnNetwork() {
    if (QStandardPaths::findExecutable("unshare").isEmpty() || QStandardPaths::findExecutable("ip").isEmpty()) return std::nullopt;
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {"-rn", "ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    if (!probe.waitForFinished(10000) || probe.exitCode() != 0) return std::nullopt;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(kOwnNetworkEnv, "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("unshare"), {"-rn", QCoreApplication::applicationFilePath(),
                                            QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name())});
    const bool finished = child.waitForFinished(120000);
    const QString out = QString::fromLocal8Bit(child.readAll());
    return std::pair{finished && child.exitCode() == 0 && out.contains("[  PASSED  ] 1 test."), out};
}

// Two engines of two accounts with real media connections in one process; their inboxes
// are joined by hand: each broadcast to "call:" + id is delivered to that account's inbox.
// The calls table is one map both read. Media needs wall time (ICE, DTLS, RTP on
// GStreamer's threads), so this test runs on the real clock and stays short.
class CallEngineMedia : public ::testing::Test {
protected:
    struct Account {
        QString id;
        FakeCallTransport* transport = nullptr;
        std::unique_ptr<CallSignalingService> signaling;
        std::unique_ptr<CallService> engine;
        QList<GstCallPeerConnection*> pcs;  // the engine owns them; the last is live
        int forwarded = 0;
    };

    CallEngineMedia() {
        for (Account* a : {&alice, &bob}) setUp(*a, a == &alice ? "alice" : "bob");
    }
    ~CallEngineMedia() override {
        for (Account* a : {&alice, &bob}) a->engine.reset();
    }

    void setUp(Account& a, const QString& id) {
        a.id = id;
        auto t = std::make_unique<FakeCallTransport>();
        a.transport = t.get();
        a.signaling = std::make_unique<CallSignalingService>(std::move(t));
        CallBackend backend;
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
        auto turn = std::make_shared<TurnCredentialsService>(
            []() -> QCoro::Task<QJsonArray> { co_return QJsonArray{}; }, std::nullopt);
        Account* account = &a;
        a.engine = std::make_unique<CallService>(a.signaling.get(), backend, turn, [account] {
            auto pc = std::make_unique<GstCallPeerConnection>(CallAudioDevices{"audiotestsrc", "fakesink"});
            account->pcs << pc.get();
            return std::unique_ptr<CallPeerConnection>(std::move(pc));
        });
        PendingTask<void> init(a.engine->initialize());
        EXPECT_TRUE(init.wait(5000));
        a.transport->join();
    }

    // Hands every new broadcast to the inbox it was sent to.
    void pump() {
        for (Account* from : {&alice, &bob}) {
            while (from->forwarded < from->transport->broadcasts.size()) {
                const auto [topic, payload] = from->transport->broadcasts.at(from->forwarded++);
                Account& to = topic == CallSignalingService::inboxTopic(alice.id) ? alice : bob;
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
        return c && c->state == CallState::connected && !c->isReconnecting;
    }

    test::TempDir dir;
    test::LogCapture logs;
    Account alice, bob;
    QMap<QString, QJsonObject> rows;
    int placed = 0;
};

TEST_F(CallEngineMedia, ACallConnectsOverRealMediaRebuildsOnceWhenLostAndEndsOnBothSides) {
    PendingTask<Call> placing(alice.engine->startCall("conv", "bob", "Bob", [] {}));
    ASSERT_TRUE(until([&] { return placing.done() && bob.engine->currentCall(); }, 8000))
        << logs.texts().join("\n").toStdString();
    const QString callId = placing.value().id;
    EXPECT_EQ(bob.engine->currentCall()->state, CallState::ringing);
    EXPECT_EQ(bob.engine->currentCall()->id, callId);

    PendingTask<void> answering(bob.engine->answer());
    ASSERT_TRUE(until([&] { return answering.done() && connected(alice) && connected(bob); }, 10000))
        << logs.texts().join("\n").toStdString();
    answering.value();
    EXPECT_EQ(rows[callId]["status"], "connected");

    // A failure within 2 s of ICE checking counts as an early one and is ignored.
    until([] { return false; }, CallService::kEarlyFailedIgnoreMs + 100);
    // The caller's connection fails twice while its restart is out: it is rebuilt at once,
    // the callee rebuilds its own on the rebuild offer, and the call comes back.
    ASSERT_EQ(alice.pcs.size(), 1);
    Q_EMIT alice.pcs.last()->connectionStateChanged(PeerConnectionState::failed);
    EXPECT_TRUE(alice.engine->currentCall()->isReconnecting);
    Q_EMIT alice.pcs.last()->connectionStateChanged(PeerConnectionState::failed);
    ASSERT_TRUE(until([&] { return alice.pcs.size() == 2 && bob.pcs.size() == 2 && connected(alice) && connected(bob); }, 10000))
        << logs.texts().join("\n").toStdString();
    EXPECT_EQ(alice.engine->currentCall()->state, CallState::connected);
    EXPECT_EQ(bob.engine->currentCall()->state, CallState::connected);
    EXPECT_EQ(alice.engine->currentCall()->id, callId);
    // Audio flows again both ways over the rebuilt connections: two samples, 2 s apart.
    QList<qint64> aliceIn, bobIn;
    QObject::connect(alice.pcs.last(), &CallPeerConnection::audioBytesSampled, [&](qint64 in, qint64) { aliceIn << in; });
    QObject::connect(bob.pcs.last(), &CallPeerConnection::audioBytesSampled, [&](qint64 in, qint64) { bobIn << in; });
    ASSERT_TRUE(until([&] { return aliceIn.size() >= 2 && bobIn.size() >= 2; }, 6000));
    EXPECT_GT(aliceIn.last(), aliceIn.first());
    EXPECT_GT(bobIn.last(), bobIn.first());

    PendingTask<void> hangingUp(alice.engine->hangup());
    ASSERT_TRUE(until([&] { return hangingUp.done() && !alice.engine->currentCall() && !bob.engine->currentCall(); }, 5000));
    EXPECT_EQ(rows[callId]["status"], "ended");
    EXPECT_EQ(rows[callId]["end_reason"], "caller_hangup");
}

// The path of a connected call goes away for real: both addresses it ran over are removed
// and others come (a network change). The connection notices that no audio arrives, the
// caller rebuilds it over the new addresses, and audio flows again both ways.
TEST_F(CallEngineMedia, ACallWhoseAddressesChangeRebuildsOverTheNewOnes) {
    if (!qEnvironmentVariableIsSet(kOwnNetworkEnv)) {
        const auto outcome = runInOwnNetwork();
        if (!outcome) GTEST_SKIP() << "no network namespaces on this machine";
        EXPECT_TRUE(outcome->first) << outcome->second.toStdString();
        return;
    }
    const auto made = makeNetwork();
    ASSERT_FALSE(made) << made->toStdString();

    PendingTask<Call> placing(alice.engine->startCall("conv", "bob", "Bob", [] {}));
    ASSERT_TRUE(until([&] { return placing.done() && bob.engine->currentCall(); }, 8000))
        << logs.texts().join("\n").toStdString();
    PendingTask<void> answering(bob.engine->answer());
    ASSERT_TRUE(until([&] { return answering.done() && connected(alice) && connected(bob); }, 10000))
        << logs.texts().join("\n").toStdString();
    auto audioGrowsBothWays = [&] {
        QList<qint64> aliceIn, bobIn;
        QObject scope;  // the counters' connections end with it
        QObject::connect(alice.pcs.last(), &CallPeerConnection::audioBytesSampled, &scope, [&](qint64 in, qint64) { aliceIn << in; });
        QObject::connect(bob.pcs.last(), &CallPeerConnection::audioBytesSampled, &scope, [&](qint64 in, qint64) { bobIn << in; });
        if (!until([&] { return aliceIn.size() >= 2 && bobIn.size() >= 2; }, 6000)) return false;
        return aliceIn.last() > aliceIn.first() && bobIn.last() > bobIn.first();
    };
    ASSERT_TRUE(audioGrowsBothWays());

    const auto changed = useAddresses(QStringLiteral("10.92.1."));
    ASSERT_FALSE(changed) << changed->toStdString();
    ASSERT_TRUE(until([&] { return alice.pcs.size() == 2 && bob.pcs.size() == 2 && connected(alice) && connected(bob); },
                      40000))
        << logs.texts().join("\n").toStdString();
    EXPECT_TRUE(logs.contains("WEBRTC: no audio received for 4 s on a connected path"));
    EXPECT_TRUE(logs.contains("CALL: rebuilding peer connection (caller-side)"));
    EXPECT_EQ(alice.engine->currentCall()->state, CallState::connected);
    EXPECT_TRUE(audioGrowsBothWays());

    PendingTask<void> hangingUp(alice.engine->hangup());
    ASSERT_TRUE(until([&] { return hangingUp.done() && !alice.engine->currentCall() && !bob.engine->currentCall(); }, 5000));
    // The row keeps the call's first connection: its length spans the recovery.
    const QJsonObject row = rows[placing.value().id];
    EXPECT_EQ(row["status"], "ended");
    EXPECT_EQ(row["end_reason"], "caller_hangup");
    const QDateTime connectedAt = QDateTime::fromString(row["connected_at"].toString(), Qt::ISODateWithMs);
    const QDateTime endedAt = QDateTime::fromString(row["ended_at"].toString(), Qt::ISODateWithMs);
    ASSERT_TRUE(connectedAt.isValid() && endedAt.isValid()) << QJsonDocument(row).toJson().toStdString();
    EXPECT_GT(connectedAt.secsTo(endedAt), 10);
}

}  // namespace
