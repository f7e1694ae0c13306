#include "tests/velm_chat/services/call/call_engine_pair.h"

#include "tests/support/event_wait.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <memory>

using namespace velm;
using namespace velm::chat;
using velm::test::CallNetwork;
using velm::test::PendingTask;
using velm::test::waitUntil;

namespace {

// Set in the copy of the test binary that runs inside a network namespace of its own.
constexpr char kOwnNetworkEnv[] = "VELM_TEST_OWN_NETWORK";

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

// Made before the engines, so that they start in the test's folders and log into its capture.
struct MediaTestPlace {
    test::TempDir dir;
    test::LogCapture logs;
};

// The pair of engines, with the test's log; see CallEnginePair.
class CallEngineMedia : public ::testing::Test, protected MediaTestPlace, public test::CallEnginePair {
protected:
    // Outside the namespace: this test again inside one of its own, its outcome as this one's.
    static void rerunInOwnNetwork() {
        const auto outcome = runInOwnNetwork();
        if (!outcome) GTEST_SKIP() << "no network namespaces on this machine";
        EXPECT_TRUE(outcome->first) << outcome->second.toStdString();
    }
    // Inside it: the network, and a connected call carrying audio both ways.
    void callInOwnNetwork(QString* callId) {
        const auto made = CallNetwork::make();
        ASSERT_FALSE(made) << made->toStdString();
        ASSERT_TRUE(connectCall(callId)) << logs.texts().join("\n").toStdString();
        ASSERT_TRUE(audioGrowsBothWays());
    }
    // Where the first line with the fragment stands in the log, -1 without one.
    qsizetype firstLineWith(const QString& fragment) {
        const QStringList texts = logs.texts();
        for (qsizetype i = 0; i < texts.size(); ++i) {
            if (texts.at(i).contains(fragment)) return i;
        }
        return -1;
    }
    // The caller rebuilds only once its restart's answer is in: an answer still on its way
    // would otherwise be taken for the rebuilt connection's and fail it.
    void expectRebuildAfterTheRestartsAnswer() {
        const qsizetype answered = firstLineWith(QStringLiteral("CALL: applied ICE-restart answer (mid-call)"));
        const qsizetype rebuilt = firstLineWith(QStringLiteral("CALL: Failed during restart — escalating to PC rebuild"));
        EXPECT_GE(answered, 0);
        EXPECT_LT(answered, rebuilt);
        EXPECT_EQ(logs.texts().filter("CALL: rebuilding peer connection (caller-side)").size(), 1) << "one rebuild did it";
    }
    // The ufrags the log names after the fragment, in order.
    QStringList ufragsLogged(const QString& fragment) {
        QStringList out;
        for (const QString& text : logs.texts()) {
            const int at = text.indexOf(fragment);
            if (at >= 0) out << text.mid(at + fragment.size()).chopped(1);
        }
        return out;
    }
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

// A connection that reports itself lost while its path still works: the caller restarts ICE
// with new credentials, the callee answers with new ones of its own, and both connections
// carry the call on, with no rebuild.
TEST_F(CallEngineMedia, AnIceRestartRenewsTheCredentialsAndKeepsBothConnections) {
    ASSERT_TRUE(connectCall()) << logs.texts().join("\n").toStdString();
    until([] { return false; }, CallService::kEarlyFailedIgnoreMs + 100);

    Q_EMIT alice.pcs.last()->connectionStateChanged(PeerConnectionState::disconnected);
    EXPECT_TRUE(alice.engine->currentCall()->isReconnecting);
    ASSERT_TRUE(until([&] { return logs.contains("CALL: sending ICE-restart offer") && connected(alice) && connected(bob); },
                      10000))
        << logs.texts().join("\n").toStdString();
    EXPECT_EQ(alice.pcs.size(), 1) << "no rebuild";
    EXPECT_EQ(bob.pcs.size(), 1);
    const QStringList first = ufragsLogged(QStringLiteral("WEBRTC: createOffer + setLocalDescription done (ufrag="));
    const QStringList restarted = ufragsLogged(QStringLiteral("WEBRTC: ICE restart offer created (ufrag="));
    ASSERT_EQ(first.size(), 1);
    ASSERT_EQ(restarted.size(), 1);
    EXPECT_NE(first.first(), restarted.first());
    EXPECT_TRUE(logs.contains("WEBRTC: the peer restarted ICE (ufrag=" + restarted.first() + ")"));
    EXPECT_TRUE(logs.contains("CALL: ICE reconnected — clearing reconnecting"));
    EXPECT_TRUE(audioGrowsBothWays());

    PendingTask<void> hangingUp(alice.engine->hangup());
    ASSERT_TRUE(until([&] { return hangingUp.done() && !alice.engine->currentCall() && !bob.engine->currentCall(); }, 5000));
}

// The path of a connected call goes away for real: both addresses it ran over are removed
// and others come (a network change). Each connection notices that the address it ran over
// is gone, the caller rebuilds it over the new addresses, and audio flows again both ways.
TEST_F(CallEngineMedia, ACallWhoseAddressesChangeRebuildsOverTheNewOnes) {
    if (!qEnvironmentVariableIsSet(kOwnNetworkEnv)) return rerunInOwnNetwork();
    QString callId;
    callInOwnNetwork(&callId);
    if (HasFatalFailure()) return;

    const QDateTime changedAt = QDateTime::currentDateTimeUtc();
    const auto changed = CallNetwork::useAddresses(QStringLiteral("10.92.1."));
    ASSERT_FALSE(changed) << changed->toStdString();
    ASSERT_TRUE(until([&] { return alice.pcs.size() == 2 && bob.pcs.size() == 2 && connected(alice) && connected(bob); },
                      40000))
        << logs.texts().join("\n").toStdString();
    // Each side sees its path's address go; the caller's restart has no address to run over
    // and fails at once, and the rebuild follows without waiting for the ceiling.
    EXPECT_TRUE(logs.contains("WEBRTC: the local address of the call's path is gone (a network change)"));
    EXPECT_TRUE(logs.contains("CALL: Failed during restart — escalating to PC rebuild immediately (attempt 1/3)"));
    EXPECT_TRUE(logs.contains("CALL: rebuilding peer connection (caller-side)"));
    EXPECT_FALSE(logs.contains("CALL: ICE-restart ceiling reached"));
    expectRebuildAfterTheRestartsAnswer();
    EXPECT_EQ(alice.engine->currentCall()->state, CallState::connected);
    EXPECT_TRUE(audioGrowsBothWays());

    PendingTask<void> hangingUp(alice.engine->hangup());
    ASSERT_TRUE(until([&] { return hangingUp.done() && !alice.engine->currentCall() && !bob.engine->currentCall(); }, 5000));
    // The row keeps the call's first connection: its length spans the recovery.
    const QJsonObject row = rows[callId];
    EXPECT_EQ(row["status"], "ended");
    EXPECT_EQ(row["end_reason"], "caller_hangup");
    const QDateTime connectedAt = QDateTime::fromString(row["connected_at"].toString(), Qt::ISODateWithMs);
    const QDateTime endedAt = QDateTime::fromString(row["ended_at"].toString(), Qt::ISODateWithMs);
    ASSERT_TRUE(connectedAt.isValid() && endedAt.isValid()) << QJsonDocument(row).toJson().toStdString();
    EXPECT_LT(connectedAt, changedAt);
    EXPECT_GT(endedAt, changedAt);
}

// The same change, but the callee's loss reaches the caller before the caller has looked at
// its own path: the restart it is asked for finds its address gone and fails at once, and
// the caller rebuilds instead of running ICE checks over the dead address first.
TEST_F(CallEngineMedia, ACallerAskedToRestartAfterItsAddressWentRebuildsAtOnce) {
    if (!qEnvironmentVariableIsSet(kOwnNetworkEnv)) return rerunInOwnNetwork();
    callInOwnNetwork(nullptr);
    if (HasFatalFailure()) return;

    const auto changed = CallNetwork::useAddresses(QStringLiteral("10.92.1."));
    ASSERT_FALSE(changed) << changed->toStdString();
    Q_EMIT bob.pcs.last()->connectionStateChanged(PeerConnectionState::failed);
    ASSERT_TRUE(until([&] { return alice.pcs.size() == 2 && bob.pcs.size() == 2 && connected(alice) && connected(bob); },
                      40000))
        << logs.texts().join("\n").toStdString();
    EXPECT_TRUE(logs.contains("CALL: peer requested ICE restart — driving it"));
    EXPECT_TRUE(logs.contains("WEBRTC: no local address left to restart ICE over — the connection stays failed"));
    EXPECT_TRUE(logs.contains("CALL: Failed during restart — escalating to PC rebuild immediately (attempt 1/3)"));
    EXPECT_EQ(logs.texts().filter("CALL: sending ICE-restart offer").size(), 1) << "no second restart over the dead path";
    expectRebuildAfterTheRestartsAnswer();
    EXPECT_TRUE(audioGrowsBothWays());
}

}  // namespace
