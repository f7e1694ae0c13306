// Two accounts' call engines in this process, each over its own backend client of the local
// backend (its realtime inbox, the calls table, call_signals), on the fake clock; bob's calls
// ring on the desktop's notifications of a notification service of the test's own on a
// private bus. Only the media is a stand-in.
#include "platform/desktop_call_screen.h"
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/backend/chat/placed_call.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_notification_daemon.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/services/call/fake_native_call_screen.h"
#include "tests/velm_chat/services/call/fake_peer_connection.h"
#include "velm_chat/providers/account_call_backend.h"
#include "velm_chat/services/call/call_platform_side.h"
#include "velm_chat/services/call/call_record_text.h"
#include "velm_chat/services/call/call_service.h"
#include "velm_chat/services/call/call_signal_transport.h"
#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/callkit_service.h"
#include "velm_chat/services/call/turn_credentials_service.h"
#include "velm_chat/services/media/microphone_busy.h"

#include <QDBusConnection>
#include <QDateTime>
#include <QJsonArray>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendClient;
using test::BackendUser;

namespace {

class CallRingOnDevserver : public ::testing::Test {
protected:
    struct Device {
        BackendUser user;
        platform::InMemorySecureStore store;
        std::unique_ptr<supabase::SupabaseClient> client;
        std::unique_ptr<chat::CallSignalingService> signaling;
        std::unique_ptr<chat::CallService> engine;
        std::unique_ptr<chat::CallPlatformSide> side;
        QList<QStringList> records;  // {call id, status, the history's text}
        std::optional<chat::Call> ended;
        bool joined = false;
    };

    CallRingOnDevserver() { core::Clock::install(&clock); }
    ~CallRingOnDevserver() override {
        for (Device* d : {&alice, &bob}) d->side.reset();
        for (Device* d : {&alice, &bob}) {
            if (d->engine) test::runTask(d->engine->dispose(), &clock, 10, 100000, 5);
        }
        desktop.reset();
        client.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("call-ring"));
        chat::voiceRecordingActiveNotifier().setCall(false);
        core::Clock::install(nullptr);
    }

    void start(Device& d, const BackendUser& user, platform::NativeCallScreen* screen) {
        d.user = user;
        supabase::SupabaseClientOptions options;
        options.secureStore = &d.store;
        d.client = std::make_unique<supabase::SupabaseClient>(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()),
                                                              options);
        test::runTask(d.client->auth().signInWithPassword(user.email, user.password), &clock, 10, 100000, 5);
        d.signaling = std::make_unique<chat::CallSignalingService>(chat::makeBackendCallSignalTransport(*d.client));
        QObject::connect(d.signaling.get(), &chat::CallSignalingService::onConnected, [&d](bool joined) { d.joined = joined; });
        chat::CallBackend calls = chat::accountCallBackend(*d.client);
        calls.microphoneAvailable = []() -> QCoro::Task<bool> { co_return true; };
        calls.backfillRecords = {};
        calls.bindRecords = [&d]() -> chat::CallBackend::RecordCall {
            return [&d](chat::Call call, QString status) -> QCoro::Task<> {
                const bool outgoing = call.direction == chat::CallDirection::outgoing;
                d.records << QStringList{
                    call.id, status,
                    chat::call_record_text::previewText(
                        outgoing, chat::call_record_text::durationSeconds(call.connectedAt, call.endedAt), status)};
                co_return;
            };
        };
        auto turn = std::make_shared<chat::TurnCredentialsService>(
            []() -> QCoro::Task<QJsonArray> { co_return QJsonArray{}; }, std::nullopt);
        d.engine = std::make_unique<chat::CallService>(d.signaling.get(), calls, turn, [] {
            return std::unique_ptr<chat::CallPeerConnection>(std::make_unique<test::FakePeerConnection>());
        });
        QObject::connect(d.engine.get(), &chat::CallService::callTornDown,
                         [&d](const chat::Call& call, bool) { d.ended = call; });
        test::runTask(d.engine->initialize(), &clock, 10, 100000, 5);
        ASSERT_TRUE(test::waitUntil([&d] { return d.joined; }, 20000)) << "the inbox did not join";
        chat::CallAdoptionBackend adoption;
        const auto readCall = calls.readCall;
        adoption.callStatus = [readCall](QString id) -> QCoro::Task<std::optional<QString>> {
            const std::optional<QJsonObject> row = co_await readCall(id);
            if (!row) co_return std::nullopt;
            co_return row->value("status").toString();
        };
        adoption.ringingCallFor = [](QString, QString) -> QCoro::Task<std::optional<QJsonObject>> { co_return std::nullopt; };
        adoption.profile = [](QString) -> QCoro::Task<std::optional<QJsonObject>> { co_return std::nullopt; };
        adoption.updateDevice = [](QString, QString, QJsonObject) -> QCoro::Task<> { co_return; };
        d.side = std::make_unique<chat::CallPlatformSide>(*d.engine, adoption, screen);
        test::runTask(d.side->start(), &clock, 10, 100000, 5);
    }

    // Lets the fake clock run by ms in small steps, the network answering in between.
    void pass(qint64 ms) {
        for (qint64 done = 0; done < ms; done += 250) {
            clock.advance(std::min<qint64>(250, ms - done));
            test::waitUntil([] { return false; }, 15);
        }
    }
    QJsonObject row(const BackendUser& as, const QString& callId) {
        const auto answer = backend.send("GET", "/rest/v1/calls?id=eq." + callId, {}, {}, as.accessToken);
        return answer.json.toArray().isEmpty() ? QJsonObject{} : answer.json.toArray()[0].toObject();
    }
    static bool ringing(const Device& d) {
        return d.engine->currentCall() && d.engine->currentCall()->state == chat::CallState::ringing;
    }

    test::TempDir dir;
    // The clock runs from now: the rows' times are the server's.
    test::FakeClock clock{QDateTime::currentMSecsSinceEpoch() * 1000};
    BackendClient backend;
    test::PrivateSessionBus bus;
    std::unique_ptr<QDBusConnection> client;
    std::unique_ptr<platform::DesktopCallScreen> desktop;
    test::FakeNativeCallScreen noNativeScreen;
    Device alice, bob;
};

// On the desktop an unanswered call rings for as long as its caller rings: past a phone
// screen's 30 s, until the caller's 45 s. Then it is a missed call on both sides: the row
// "missed", "No answer" in the caller's records, "Missed voice call" in the callee's and
// the missed-call notice in the ring's place.
TEST_F(CallRingOnDevserver, AnUnansweredCallRingsUntilTheCallersLimitAndIsMissedOnBothSides) {
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    test::FakeNotificationDaemon daemon(bus.address());
    ASSERT_TRUE(daemon.started());
    client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus.address(), QStringLiteral("call-ring")));
    desktop = std::make_unique<platform::DesktopCallScreen>(*client, QStringLiteral("velm chat"),
                                                            platform::DesktopCallScreen::Hooks{});
    noNativeScreen.failing = true;
    const BackendUser a = backend.signUp("RgA");
    const BackendUser b = backend.signUp("RgB");
    const QString conversation = test::befriend(backend, a, b);
    start(alice, a, &noNativeScreen);
    start(bob, b, desktop.get());

    test::PendingTask<chat::Call> placing(alice.engine->startCall(conversation, b.id, "B", {}));
    ASSERT_TRUE(test::waitUntil([&] { return placing.done(); }, 20000));
    const QString callId = placing.value().id;
    ASSERT_TRUE(test::waitUntil([&] { return ringing(bob); }, 20000)) << "the invite did not ring";
    ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 1; }));
    EXPECT_EQ(daemon.notified[0].body, "Incoming voice call");

    pass(chat::CallKitService::kRingDurationMs + 2000);
    EXPECT_TRUE(ringing(bob)) << "no time limit of the callee's own";
    EXPECT_TRUE(ringing(alice));
    EXPECT_EQ(row(b, callId)["status"], "ringing");

    pass(chat::CallService::kRingingLimitMs - chat::CallKitService::kRingDurationMs);
    ASSERT_TRUE(test::waitUntil([&] { return alice.ended && bob.ended; }, 20000)) << "the caller's limit ended nothing";
    EXPECT_EQ(alice.ended->endReason, chat::CallEndReason::timeout);
    ASSERT_TRUE(test::waitUntil([&] { return row(a, callId)["status"] == "missed"; }, 20000));
    EXPECT_EQ(row(b, callId)["end_reason"], "timeout");
    ASSERT_TRUE(test::waitUntil([&] { return !alice.records.isEmpty() && !bob.records.isEmpty(); }, 20000));
    EXPECT_EQ(alice.records, (QList<QStringList>{{callId, "missed", "No answer"}}));
    EXPECT_EQ(bob.records, (QList<QStringList>{{callId, "missed", "Missed voice call"}}));
    ASSERT_TRUE(test::waitUntil([&] { return daemon.notified.size() == 2; }));
    EXPECT_EQ(daemon.notified[1].body, "Missed voice call");
    EXPECT_EQ(daemon.notified[1].replacesId, daemon.notified[0].id) << "in the ring's place";
}

}  // namespace
