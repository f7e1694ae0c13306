/*
 * Drives the call screen, the banner and the placing of calls over a real CallService, and checks
 * the routes, status lines and snack bars that result. The peer's signals enter through a fake
 * transport, a fake peer connection reports on the media, and lambdas answer for the backend.
 * Delays and the running time follow a fake clock, so a test has to advance or flush it before it
 * looks at the outcome. The engine sits in a process-wide holder that the screens ask for it;
 * makeEngine() must run before ring(), which needs its transport, and the fixture disposes the
 * engine after each test.
 */
#include "velm_rodavuz/screens/calls/active_call_screen.h"

#include "velm_chat/providers/call_providers.h"
#include "velm_chat/services/call/call_service.h"
#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/turn_credentials_service.h"
#include "velm_rodavuz/screens/calls/active_call_banner.h"
#include "velm_rodavuz/screens/calls/call_placement.h"
#include "velm_rodavuz/screens/calls/call_route.h"
#include "velm_rodavuz/screens/calls/call_route_observer.h"
#include "velm_rodavuz/screens/calls/call_screen_texts.h"
#include "velm_rodavuz/screens/conversations/avatar_sheet_wiring.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_queries.h"
#include "velm_chat/database/chat_session.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include "tests/support/fake_clock.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "tests/support/task_runner.h"
#include "tests/velm_chat/services/call/fake_call_transport.h"
#include "tests/velm_chat/services/call/fake_peer_connection.h"

#include <QDateTime>

#include <stdexcept>

#include <gtest/gtest.h>

namespace velm::app {
namespace {

using chat::Call;
using chat::CallEndReason;
using chat::CallState;
namespace texts = call_screen_texts;

// The call screens over a real engine whose backend and media are fakes: the test makes
// the engine when it wants (late, on purpose) and plays the other party's signals.
class CallScreens : public ::testing::Test {
protected:
    CallScreens() {
        // A page under the call screens, so that closing one doesn't leave the navigator empty.
        navigator.push(QStringLiteral("home"));
        snackHost = [this]() -> SnackBarHost* { return &snacks; };
    }
    // The holder is one per process, so an engine left in it would reach into the next test. It is
    // disposed here, before the members go, because its lambdas point into this fixture; the extra
    // second lets timers still pending run out.
    ~CallScreens() override {
        test::runTask(chat::CallServiceHolder::instance().disposeGlobalCallService(), &time.clock);
        time.clock.advance(1000);
    }

    // Builds the engine through the holder and returns a reference to what the holder owns. The
    // factory leaves raw pointers in transport and pcs for the tests, good only while the engine's
    // side keeps those objects. With mediaFails, each connection is made with an initialization
    // error.
    chat::CallService& makeEngine(bool mediaFails = false) {
        chat::CallServiceHolder::Factory factory = [this, mediaFails]() {
            auto t = std::make_unique<test::FakeCallTransport>();
            transport = t.get();
            chat::CallServiceHolder::Parts parts;
            parts.signaling = std::make_unique<chat::CallSignalingService>(std::move(t));
            chat::CallBackend backend;
            backend.currentUserId = [] { return std::optional<QString>(QStringLiteral("me")); };
            backend.placeCall = [this](QString conversation, QString, QString) -> QCoro::Task<QString> {
                // Noted before the wait and before a refusal, so placedIn lists attempts and not
                // successes. The refusal flag is read up front too: changing it during the delay
                // doesn't affect this call. With no delay the task ends without suspending.
                placedIn << conversation;
                const bool refuse = placeRefused;
                if (placeDelayMs) co_await core::sleep(placeDelayMs);
                if (refuse) throw std::runtime_error("not_friends");
                co_return QStringLiteral("call-1");
            };
            backend.readCall = [this](QString id) -> QCoro::Task<std::optional<QJsonObject>> {
                co_return rows.contains(id) ? std::optional<QJsonObject>(rows.value(id)) : std::nullopt;
            };
            backend.updateCall = [](QString, QJsonObject) -> QCoro::Task<> { co_return; };
            backend.isCallsBlocked = [](QString) { return false; };
            auto turn = std::make_shared<chat::TurnCredentialsService>(
                []() -> QCoro::Task<QJsonArray> { co_return QJsonArray{}; }, std::nullopt);
            chat::CallPeerConnectionFactory peers = [this, mediaFails]() -> std::unique_ptr<chat::CallPeerConnection> {
                auto pc = std::make_unique<test::FakePeerConnection>();
                if (mediaFails) pc->initializeError = QStringLiteral("no microphone");
                pcs << pc.get();
                return pc;
            };
            // The engine gets a plain pointer to the signaling service owned by the same Parts, so
            // the two have to be handed over together.
            parts.engine = std::make_unique<chat::CallService>(parts.signaling.get(), backend, turn, peers);
            return parts;
        };
        chat::CallService* engine =
            test::runTask(chat::CallServiceHolder::instance().initializeGlobalCallService(factory), &time.clock);
        // transport is set inside the factory, so it can't be used before the initialization has
        // run; the flush then runs what joining queued.
        transport->join();
        time.clock.flush();
        return *engine;
    }

    // The peer rings this account.
    void ring(const QString& id = QStringLiteral("in-1")) {
        // The row goes in before the signals, so a readCall made while they are handled finds it.
        // It expires 60 seconds ahead by the fake clock, which limits how far a test may advance
        // while the call rings.
        rows.insert(id, QJsonObject{{"id", id},
                                    {"conversation_id", "conv"},
                                    {"caller_id", "peer"},
                                    {"callee_id", "me"},
                                    {"status", "ringing"},
                                    {"expires_at", QDateTime::fromMSecsSinceEpoch(core::clock().nowMs() + 60000)
                                                       .toUTC()
                                                       .toString(Qt::ISODateWithMs)}});
        deliver(chat::CallInviteSignal(id, "peer", "me", "Pat", std::nullopt, "conv", 1));
        deliver(chat::CallOfferSignal(id, "remote-offer"));
    }
    void deliver(const chat::CallSignal& signal) {
        // The signal goes in as JSON, so parsing it is exercised too; the flush runs the reaction
        // before the caller's next line.
        transport->deliver(signal.toJson());
        time.clock.flush();
    }
    // A call to Pat in the conversation "conv", placed from a screen of this navigator.
    CallPlacementRequest callPat() {
        CallPlacementRequest request;
        request.navigator = &navigator;
        request.snackBars = &snacks;
        request.conversationId = QStringLiteral("conv");
        request.peerId = QStringLiteral("peer");
        request.peerName = QStringLiteral("Pat");
        return request;
    }
    // Null unless a call screen is the topmost route. Minimising or ending takes the route away,
    // so ask again afterwards instead of keeping the old pointer.
    ActiveCallScreen* topScreen() const {
        if (navigator.routes().empty() || navigator.routes().back().name != activeCallRouteName()) return nullptr;
        return qobject_cast<ActiveCallScreen*>(navigator.routes().back().arguments.value("model").value<QObject*>());
    }
    chat::CallService& engine() const { return chat::CallServiceHolder::instance().callService(); }

    test::FakeClockScope time;
    Navigator navigator;
    SnackBarHost snacks;
    std::function<SnackBarHost*()> snackHost;
    test::FakeCallTransport* transport = nullptr;
    QList<test::FakePeerConnection*> pcs;
    QMap<QString, QJsonObject> rows;
    qint64 placeDelayMs = 0;
    bool placeRefused = false;
    QStringList placedIn;  // the conversation of each placed call
};

// The hours appear from 3600 seconds on: 3599 is still 59:59, and 3600 is 01:00:00.
TEST(CallScreenTexts, DurationsStatusLinesAndSentences) {
    EXPECT_EQ(texts::formatCallDuration(5), "00:05");
    EXPECT_EQ(texts::formatCallDuration(59 * 60 + 59), "59:59");
    EXPECT_EQ(texts::formatCallDuration(3600), "01:00:00");

    Call call;
    call.peerName = QStringLiteral("Pat");
    call.direction = chat::CallDirection::outgoing;
    EXPECT_EQ(texts::callStatusLine(call, 0), QString::fromUtf8("Calling…"));
    call.peerRinging = true;
    EXPECT_EQ(texts::callStatusLine(call, 0), QString::fromUtf8("Ringing…"));
    call.state = CallState::connecting;
    call.isReconnecting = true;  // never reconnecting before it connected
    EXPECT_EQ(texts::callStatusLine(call, 0), QString::fromUtf8("Connecting…"));
    // The status line takes the elapsed seconds as an argument, so it matters here that
    // connectedAt is set and not to what.
    call.connectedAt = QDateTime::fromMSecsSinceEpoch(0);
    EXPECT_EQ(texts::callStatusLine(call, 0), QString::fromUtf8("Reconnecting…"));
    call.isReconnecting = false;
    call.state = CallState::connected;
    EXPECT_EQ(texts::callStatusLine(call, 65), "01:05");

    // Whether the call ever connected changes the sentence for iceFailed: lost if it had been up,
    // failed if not. The three hangups read alike, whoever hung up.
    const struct {
        CallEndReason reason;
        bool connected;
        const char* sentence;
    } ends[] = {
        {CallEndReason::iceFailed, true, "Connection lost"},   {CallEndReason::iceFailed, false, "Connection failed"},
        {CallEndReason::callerHangup, true, "Call ended"},     {CallEndReason::cancelled, false, "Call cancelled"},
        {CallEndReason::calleeHangup, false, "Call ended"},    {CallEndReason::remoteHangup, false, "Call ended"},
        {CallEndReason::declined, false, "Call declined"},     {CallEndReason::timeout, false, "No answer"},
        {CallEndReason::busy, false, "User is busy"},
        {CallEndReason::permissionDenied, false, "Microphone permission required"},
    };
    for (const auto& e : ends) {
        Call ended;
        ended.endReason = e.reason;
        if (e.connected) ended.connectedAt = QDateTime::fromMSecsSinceEpoch(0);
        EXPECT_EQ(texts::endOfCallSentence(ended), QString::fromUtf8(e.sentence)) << e.sentence;
    }
    EXPECT_FALSE(texts::endOfCallSentence(Call{}));

    // busy reads differently here than in the table above: as the end of a call it is the peer who
    // is busy, as an error on placing one it is this account. For unknown, the exception's own
    // message is shown.
    EXPECT_EQ(texts::friendlyCallError(chat::CallException(CallEndReason::busy, "x"), std::nullopt, "Pat"),
              "You're already on a call.");
    EXPECT_EQ(texts::friendlyCallError(chat::CallException(CallEndReason::blocked, "x"), QString("peer"), "Pat"),
              "Can't call Pat right now.");
    EXPECT_EQ(texts::friendlyCallError(chat::CallException(CallEndReason::unknown, "Network too slow"), std::nullopt, "Pat"),
              "Network too slow");
}

// The route observer and the banner exist before any engine; the engine comes two minutes
// later, and an incoming call still opens its screen, once.
TEST_F(CallScreens, AnIncomingCallOpensItsScreenWhenTheEngineCameLate) {
    // Both start without an engine and find it by themselves later; the test doesn't tell them
    // that it has come.
    CallRouteObserver observer(navigator, snackHost);
    ActiveCallBanner banner(navigator, snackHost);
    time.clock.advance(120000);
    makeEngine();
    EXPECT_TRUE(observer.attached());

    ring();
    ASSERT_NE(topScreen(), nullptr);
    ActiveCallScreen* screen = topScreen();
    EXPECT_EQ(screen->controls(), "incoming");
    EXPECT_EQ(screen->peerName(), "Pat");
    EXPECT_EQ(screen->statusLine(), "Incoming call");
    EXPECT_FALSE(banner.visible()) << "the call screen is open";

    screen->accept();
    time.clock.flush();
    EXPECT_EQ(engine().currentCall()->state, CallState::connecting);
    EXPECT_EQ(screen->controls(), "active");
    EXPECT_EQ(activeCallRouteCount(navigator), 1) << "the observer pushes once per call";

    // The test speaks for the media here: this signal makes the call connected and starts the
    // running time, so five seconds later the line reads 00:05.
    Q_EMIT pcs.last()->connectionStateChanged(chat::PeerConnectionState::connected);
    time.clock.flush();
    time.clock.advance(5000);
    EXPECT_EQ(screen->statusLine(), "00:05");

    // Minimised, the banner takes over with the running time; its tap reopens the screen.
    screen->minimize();
    EXPECT_EQ(activeCallRouteCount(navigator), 0);
    EXPECT_TRUE(banner.visible());
    EXPECT_EQ(banner.text(), QString::fromUtf8("Tap to return to call · Pat"));
    // The time goes on without the screen: 5 seconds before minimising and 1 after it give 00:06.
    time.clock.advance(1000);
    EXPECT_EQ(banner.statusLine(), "00:06");
    banner.tap();
    ASSERT_NE(topScreen(), nullptr);
    EXPECT_FALSE(banner.visible());

    // Mute twice: on, then off again, on the connection too.
    topScreen()->toggleMute();
    topScreen()->toggleMute();
    time.clock.flush();
    EXPECT_FALSE(chat::CallToggles::instance().muted());
    // Only the last two entries are compared, as the connection may have been told its mute state
    // before.
    EXPECT_EQ(pcs.last()->mutes.mid(pcs.last()->mutes.size() - 2), (QList<bool>{true, false}));

    topScreen()->endCall();
    time.clock.flush();
    EXPECT_EQ(topScreen(), nullptr) << "the ended call closes its screen";
    EXPECT_EQ(snacks.text(), "Call ended");
    time.clock.advance(1000);
    EXPECT_FALSE(banner.visible());
}

TEST_F(CallScreens, AScreenOpenedBeforeTheEngineFollowsItWhenItComes) {
    // Opened directly and not by the observer, since there is neither an engine nor a call that
    // could bring the screen up.
    const int handle = buildActiveCallRoute(navigator, &snacks);
    ActiveCallScreen* screen = topScreen();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->statusLine(), QString::fromUtf8("Connecting…"));
    time.clock.advance(60000);
    EXPECT_NE(topScreen(), nullptr) << "no deadline: it keeps waiting for the engine";
    makeEngine();
    EXPECT_EQ(topScreen(), nullptr) << "an engine without a call closes it";
    EXPECT_FALSE(snacks.visible());
    (void)handle;
}

// A call placed from a screen opens one call screen; End while "Calling…" closes it at once
// and hangs the call up when the placement lands, with no sentence.
TEST_F(CallScreens, EndDuringCallingClosesAndHangsUpThePlacedCall) {
    CallRouteObserver observer(navigator, snackHost);
    makeEngine();
    // The backend answers after two seconds of fake time, which leaves room to press End before
    // there is a call id. place() has returned by then; the rest of the placement runs on the
    // clock.
    placeDelayMs = 2000;
    const CallPlacementRequest request = callPat();
    EXPECT_EQ(call_placement::place(request), CallPlacementStart::started);
    time.clock.flush();
    ActiveCallScreen* screen = topScreen();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->controls(), "pending");
    EXPECT_EQ(screen->statusLine(), QString::fromUtf8("Calling…"));
    screen->endCall();
    EXPECT_EQ(activeCallRouteCount(navigator), 0);
    // 3000 goes past the delay of 2000, so the placement lands with its screen already gone and is
    // hung up; the second step leaves time for the work that follows the hangup.
    time.clock.advance(3000);
    time.clock.advance(1000);
    EXPECT_FALSE(engine().currentCall()) << "the placed call was hung up";
    EXPECT_TRUE(snacks.shown().isEmpty());
}

// Minimised while "Calling…", the screen is gone when the backend refuses the call; its
// sentence still shows over the page beneath, once.
TEST_F(CallScreens, AMinimisedPlacementStillSaysWhyItFailed) {
    makeEngine();
    placeDelayMs = 2000;
    placeRefused = true;
    const CallPlacementRequest request = callPat();
    call_placement::place(request);
    time.clock.flush();
    // No observer exists in this test: the screen was opened by the placement itself.
    ASSERT_NE(topScreen(), nullptr);
    topScreen()->minimize();
    time.clock.advance(3000);
    // Comparing the whole list, and not just the current text, shows that the sentence came once.
    // The backend's not_friends is turned into words for the user.
    EXPECT_EQ(snacks.shown(), QStringList{"Can't call Pat right now."});
}

// When the media connection cannot start (no microphone), the placement stops before any
// screen opens and says so; nothing rings the other side.
TEST_F(CallScreens, AMediaConnectionThatCannotStartFailsThePlacementWithASentence) {
    makeEngine(true);
    const CallPlacementRequest request = callPat();
    call_placement::place(request);
    // No backend delay is set, so a short advance is enough for the placement to fail.
    time.clock.advance(100);
    EXPECT_EQ(activeCallRouteCount(navigator), 0);
    EXPECT_EQ(snacks.shown(), QStringList{"Could not start call. Please try again."});
    EXPECT_TRUE(transport->broadcasts.isEmpty());
}

TEST_F(CallScreens, CallsAreNotPlacedBeforeTheEngineOrDuringAnother) {
    const CallPlacementRequest request = callPat();
    // The request holds no engine, so the same one can be tried now and again after the engine has
    // come.
    EXPECT_EQ(call_placement::place(request), CallPlacementStart::notReady);
    EXPECT_EQ(snacks.text(), "Calling service is not ready yet.");
    makeEngine();
    // A call that only rings, not yet accepted, already counts as being on a call.
    ring();
    EXPECT_EQ(call_placement::place(request), CallPlacementStart::alreadyOnCall);
    EXPECT_EQ(snacks.text(), "You're already on a call.");
}

// The connected call as drawn: the other party, the running time and Mute, Speaker, End,
// light and dark (call-connected-*.png with VELM_SCREENSHOT_DIR).
TEST_F(CallScreens, DrawsAConnectedCallInBothThemes) {
    CallRouteObserver observer(navigator, snackHost);
    makeEngine();
    ring();
    ASSERT_NE(topScreen(), nullptr);
    topScreen()->accept();
    time.clock.flush();
    Q_EMIT pcs.last()->connectionStateChanged(chat::PeerConnectionState::connected);
    time.clock.flush();
    time.clock.advance(7000);
    topScreen()->toggleSpeaker();
    // The fake clock isn't advanced while drawing, so both themes show 00:07. Colours, engine and
    // window are new in each round, so nothing of the light view carries over into the dark one.
    for (const bool dark : {false, true}) {
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine qml;
        QQuickWindow window;
        const QVariantMap properties{{"model", QVariant::fromValue<QObject*>(topScreen())},
                                     {"colors", QVariant::fromValue<QObject*>(&colors)}};
        auto view = test::showThemedScreen(qml, window, test::themedScreenFrame("ActiveCallScreen", "model"), properties,
                                           QSize(480, 760));
        ASSERT_TRUE(view);
        auto* status = view->findChild<QQuickItem*>("callStatusLine");
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->property("text").toString(), "00:07");
        test::saveScreenshot(window, QStringLiteral("call-connected"), dark);
    }
    topScreen()->toggleSpeaker();
}

}  // namespace
}  // namespace velm::app

namespace velm::app {
namespace {

// A group's member sheet knows the member, not a conversation of the pair: its call goes
// through the pair's direct chat, as the chat header's does (the backend refuses any other).
TEST_F(CallScreens, AGroupMembersSheetCallsThroughThePairsDirectChat) {
    test::TempDir dirs;
    test::PreferencesScope prefs;
    // The session is installed after the temporary folder and the preferences scope and taken down
    // at the end of the body, so both outlast it. requireDb() below depends on it.
    test::runTask(chat::ChatSession::install(chat::AccountId(QStringLiteral("11111111-1111-4111-8111-111111111111")),
                                             chat::SessionOwner::host), &time.clock);
    // The direct chat with peer: the row through which a member's id leads to a conversation.
    auto direct = chat::ChatsCompanion::insert("22222222-2222-4222-8222-222222222222", "direct", chat::idListJson({"peer"}), "{}", "[]", "{}");
    direct.participantId = QStringLiteral("peer");
    chat::ChatSession::requireDb().createChat(direct);
    makeEngine();
    avatar_sheet_wiring::Hosts hosts;
    hosts.navigator = [this]() -> Navigator& { return navigator; };
    hosts.snackBars = [this]() -> SnackBarHost& { return snacks; };
    // Starts from empty actions, so a startCall that is set can only have come from
    // withProgramDoors.
    const ChatAvatarActionsSheet::Actions actions =
        avatar_sheet_wiring::withProgramDoors(ChatAvatarActionsSheet::Actions{}, std::move(hosts), {});
    ASSERT_TRUE(actions.startCall);

    ChatAvatarActionsSheet::Opening member;
    member.conversationId = QStringLiteral("peer");  // what the member list knows
    member.contactId = QStringLiteral("peer");
    member.displayName = QStringLiteral("Pat");
    member.fromGroupMember = true;
    actions.startCall(member);
    time.clock.advance(100);
    // The call was placed under the chat's own id and not under peer, which the sheet gave as its
    // conversation.
    EXPECT_EQ(placedIn, QStringList{"22222222-2222-4222-8222-222222222222"});
    ASSERT_TRUE(topScreen()) << "the call screen opened";
    // The call ends before the session goes, because the engine lives on until the fixture's
    // destructor, when the session is already uninstalled.
    test::runTask(engine().hangup(), &time.clock);
    time.clock.advance(1000);
    test::runTask(chat::ChatSession::uninstall(), &time.clock);
}

}  // namespace
}  // namespace velm::app
