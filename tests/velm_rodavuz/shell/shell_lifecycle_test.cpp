/*
 * Checks what the shell does when the program is paused, resumed or left running, and how window
 * changes turn into those states. The fixture-based tests start a signed-in shell, or a signed-out
 * one, empty the call log, change the lifecycle state and then advance the fake clock to compare
 * the calls, refreshes and log lines that follow. Timing is part of what they check: the resume
 * chain within milliseconds, a follow-up sync after five seconds, a token check on a thirty-second
 * timer. The last two tests use WindowLifecycle without a shell, first with given window states
 * and then with real windows.
 */
#include "tests/velm_rodavuz/shell/shell_fixture.h"

#include "velm_chat/services/data/active_chat_manager.h"

#include <QCoreApplication>
#include <QWindow>

namespace velm::test {
namespace {

using app::AppLifecycleState;

class LifecycleTest : public ShellFixture {
protected:
    // The log is emptied at the end, so a test sees just the calls its own steps cause.
    void signedInAndRunning() {
        signedInAtStart(kUserA);
        make();
        startUp();
        log.take();
    }
    void pause() { shell->didChangeAppLifecycleState(AppLifecycleState::paused); }
    void resume() { shell->didChangeAppLifecycleState(AppLifecycleState::resumed); }
    // The chat manager is one instance for the whole process, so a chat pushed by a test would
    // otherwise still be active in the next one.
    ~LifecycleTest() override { chat::ActiveChatManager::instance().popActive("chat-1"); }
};

TEST_F(LifecycleTest, PauseSuspendsAndResumeRunsTheChainInOrderThenTheFollowUp) {
    signedInAndRunning();
    chat::ActiveChatManager::instance().pushActive("chat-1");
    pause();
    // Read without moving the clock: the suspend has to happen within the state change itself.
    EXPECT_EQ(log.take(), (QStringList{"msg1.suspendForBackground"}));
    EXPECT_FALSE(shell->foregroundTimerActive());
    EXPECT_FALSE(shell->isInForeground());

    fake.clock.advance(60000);
    resume();
    fake.clock.advance(10);
    // The whole list is compared, so an added, missing or moved call fails the test. The entries
    // with chat-1 are there because that chat was made active above.
    EXPECT_EQ(log.take(), (QStringList{"msg1.resumeFromBackground",
                                       "reloadChatStreams",
                                       "triggerNotificationRefresh",
                                       "processStatusRetryQueueOnForeground",
                                       "sweepRetention",
                                       "subscribeFriendships",
                                       "syncBadge",
                                       "callServiceOnAppResumed",
                                       "clearNotificationsForConversation chat-1",
                                       "msg1.debugStatus",
                                       "msg1.processStatusRetryQueueImmediately",
                                       "msg1.requestSync",
                                       "msg1.drainBgFailedInserts",
                                       "msg1.reconcileMessageStatuses",
                                       "avatarCursorSync",
                                       "subscribeProfileChanges",
                                       "recoverStaleDownloadRows",
                                       "resumeDeferredAutoDownloads",
                                       "msg1.processFailedReactionIngestQueue",
                                       "refreshGroupHeader chat-1",
                                       "refreshOpenChat chat-1",
                                       "processFailedMessagesOnReconnect"}));
    EXPECT_TRUE(shell->foregroundTimerActive());
    // 10 + 4980 ms is 4990 ms after the resume, still too early for the follow-up; the next 20 ms
    // carry the clock past 5000.
    fake.clock.advance(4980);
    EXPECT_TRUE(log.take().isEmpty());
    fake.clock.advance(20);
    EXPECT_EQ(log.take(), (QStringList{"msg1.requestSync", "refreshOpenChat chat-1"}));
}

TEST_F(LifecycleTest, AFailingStepOfTheSyncChainSkipsOnlyTheRestOfThatChain) {
    signedInAndRunning();
    // One failure sits inside the sync chain and the other is a step outside it, so both kinds of
    // recovery are seen in one resume.
    log.failing.insert("msg1.processStatusRetryQueueImmediately");
    log.failing.insert("syncBadge");
    pause();
    resume();
    // Long enough for the chain but well short of the five-second follow-up, whose own
    // msg1.requestSync would spoil the check that the sync was skipped.
    fake.clock.advance(10);
    const QStringList calls = log.take();
    EXPECT_FALSE(calls.contains("msg1.requestSync"));
    // This call comes after the skipped part in the resume order, and the next one ends that
    // order, so the resume went on to its end.
    EXPECT_TRUE(calls.contains("msg1.reconcileMessageStatuses"));
    EXPECT_TRUE(calls.contains("processFailedMessagesOnReconnect"));
    EXPECT_TRUE(logs.contains("❌ Resume sync chain failed: "));
    EXPECT_TRUE(logs.contains("Resume: BadgeService.sync skipped: "));
}

TEST_F(LifecycleTest, ResumeWhileSignedOutStopsAtTheAuthenticationGate) {
    make();
    startUp();
    log.take();
    pause();
    resume();
    // Past the five seconds, so the list also shows that no follow-up sync was planned. The pause
    // leaves no entry either.
    fake.clock.advance(6000);
    EXPECT_EQ(log.take(), (QStringList{"reloadChatStreams", "triggerNotificationRefresh"}));
    EXPECT_FALSE(shell->foregroundTimerActive());
}

TEST_F(LifecycleTest, APauseDuringTheChainCancelsTheFollowUpSync) {
    signedInAndRunning();
    pause();
    resume();
    fake.clock.advance(1000);
    // Drops the calls of the resume chain, which have run by now; what remains to be seen is the
    // second pause and whatever comes after it.
    log.take();
    pause();
    // Brings the clock to 11 s after the resume, well beyond the time of the follow-up, which
    // would show as msg1.requestSync.
    fake.clock.advance(10000);
    EXPECT_EQ(log.take(), (QStringList{"msg1.suspendForBackground"}));
}

TEST_F(LifecycleTest, TheForegroundTimerRefreshesOnlyWithinThreeHoursOfExpiry) {
    struct Case {
        qint64 expiresInMinutes;
        bool refreshed;
    };
    // One minute to either side of the 180-minute limit.
    for (const Case c : {Case{179, true}, Case{181, false}}) {
        SCOPED_TRACE(c.expiresInMinutes);
        // The list belongs to the fixture and outlives the shell, so the calls of the previous
        // case have to go.
        refreshes.clear();
        signedInAtStart(kUserA);
        make();
        startUp();
        // Set after the start-up, so that it meets the timer and not the start-up's own checks.
        // The week-long lifetime keeps the limit at the full three hours; for a short-lived token
        // half the lifetime counts instead.
        backend.session = sessionFor(kUserA, c.expiresInMinutes * 60, "refresh-aaaaaaaa-0002", 7 * 24 * 3600);
        const qint64 started = fake.clock.nowMs();
        // A success would put in a six-hour session, which is outside the limit, and the second
        // refresh expected below would not come.
        refreshSucceeds = false;  // keep the session as it is
        // One timer period, so exactly one tick falls into it wherever the timer stood when the
        // session was set.
        fake.clock.advance(30000);
        if (c.refreshed) {
            ASSERT_EQ(refreshes.size(), 1u);
            EXPECT_EQ(refreshes[0].caller, "foreground_timer");
            EXPECT_EQ(refreshes[0].bufferMinutes, 180);
            EXPECT_EQ(refreshes[0].userId, kUserA);
            EXPECT_LE(refreshes[0].atMs - started, 30000);
            fake.clock.advance(30000);
            EXPECT_EQ(refreshes.size(), 2u);  // a failed refresh keeps the timer running
        } else {
            // After 30 s there are still 180.5 minutes left. The further minute below brings it to
            // 179.5, inside the limit.
            EXPECT_TRUE(refreshes.empty());
            // Two ticks later the token is within the three hours.
            fake.clock.advance(60000);
            EXPECT_FALSE(refreshes.empty());
        }
        // The old shell and its timer go before the next case makes another, and refreshes succeed
        // again for the next start-up.
        shell.reset();
        refreshSucceeds = true;
    }
}

// A token shorter-lived than the three hours is renewed once per lifetime, with half of it
// left, and not at every tick (the backend's tokens live an hour).
TEST_F(LifecycleTest, AShortLivedTokenIsRenewedOncePerLifetime) {
    struct Case {
        qint64 lifetimeSeconds;
        std::size_t renewalsInThreeHours;
    };
    // Three hours are 10800 s, divided by half the lifetime: 10800 / 1800 = 6, 10800 / 3600 = 3
    // and 10800 / 300 = 36.
    for (const Case c : {Case{3600, 6}, Case{2 * 3600, 3}, Case{600, 36}}) {
        SCOPED_TRACE(c.lifetimeSeconds);
        refreshes.clear();
        signedInAtStart(kUserA);
        // Renewed sessions get the same lifetime as the first one, so the rhythm stays even over
        // the three hours.
        renewedLifetimeSeconds = c.lifetimeSeconds;
        make();
        startUp();
        backend.session = sessionFor(kUserA, c.lifetimeSeconds, "refresh-aaaaaaaa-0002");
        const qint64 started = fake.clock.nowMs();
        // Runs 361 times: 360 ticks make three hours, and one more leaves room for a last renewal
        // that falls up to a tick late.
        for (int tick = 0; tick <= 3 * 120; ++tick) fake.clock.advance(30000);
        EXPECT_EQ(refreshes.size(), c.renewalsInThreeHours);
        // The first renewal is measured from the moment the session was set, the others from the
        // one before.
        qint64 previous = started;
        for (const RefreshCall& r : refreshes) {
            // Half the lifetime in minutes: 3600 s gives 30, 7200 s gives 60 and 600 s gives 5.
            EXPECT_EQ(r.bufferMinutes, int(c.lifetimeSeconds / 120));
            // Each renewal comes half a lifetime after the one before, within a tick (the
            // expiry is kept in whole seconds).
            EXPECT_GE(r.atMs - previous, c.lifetimeSeconds * 500 - 1000);
            // Seconds times 500 is half the lifetime in milliseconds. For an hour that is 1800000,
            // so the gap may lie between 1799000 and 1830000.
            EXPECT_LE(r.atMs - previous, c.lifetimeSeconds * 500 + 30000);
            previous = r.atMs;
        }
        shell.reset();
        renewedLifetimeSeconds = 6 * 3600;
    }
}

TEST_F(LifecycleTest, TokensRefreshedElsewhereAreAdoptedOnResume) {
    signedInAndRunning();
    pause();
    // Lets the work of the pause finish before the stored tokens are changed under it.
    fake.clock.flush();
    // Another process renews the tokens while this one is in the background.
    storeTokens(kUserA, "refresh-elsewhere-0002");
    struct Case {
        qint64 sessionExpiresIn;
        bool setsSession;
    };
    // The stored tokens differ from the session in both cases. With a minute left the stored ones
    // are taken up; with six hours left the session is good enough and no refresh is made.
    for (const Case c : {Case{60, true}, Case{6 * 3600, false}}) {
        SCOPED_TRACE(c.sessionExpiresIn);
        backend.session = sessionFor(kUserA, c.sessionExpiresIn, "refresh-old-0001");
        backend.refreshed.clear();
        // The new token is built from the one that was spent, so the result shows which token the
        // shell used.
        backend.onRefresh = [](const QString& token) { return sessionFor(kUserA, 6 * 3600, token + "-next"); };
        resume();
        fake.clock.advance(100);
        if (c.setsSession) {
            // The stored token is the one spent, not the refresh-old-0001 of the session, and the
            // answer is written back to the store.
            EXPECT_EQ(backend.refreshed, (QStringList{"refresh-elsewhere-0002"}));
            EXPECT_EQ(runTask(chat::SecureTokenManager::readTokens())->refreshToken, "refresh-elsewhere-0002-next");
        } else {
            EXPECT_TRUE(backend.refreshed.isEmpty());
        }
        pause();
        fake.clock.flush();
        // A token from elsewhere again, so the next case also starts with a store that doesn't
        // match its session.
        storeTokens(kUserA, "refresh-elsewhere-0003");
    }
}

TEST_F(LifecycleTest, WithoutASessionResumeRestoresItFromTheStoredTokens) {
    signedInAndRunning();
    pause();
    // The stored tokens and the signed-in user stay; just the backend client has lost its session.
    backend.session.reset();
    backend.onRefresh = [](const QString& token) { return sessionFor(kUserA, 6 * 3600, token + "-next"); };
    resume();
    fake.clock.advance(100);
    EXPECT_EQ(backend.refreshed, (QStringList{"refresh-aaaaaaaa-0001"}));
    ASSERT_TRUE(backend.session);
    EXPECT_EQ(runTask(chat::SecureTokenManager::readTokens())->refreshToken, "refresh-aaaaaaaa-0001-next");
    // The renewed token begins with the same text, so this one check covers both the old and the
    // new token.
    EXPECT_FALSE(logs.contains("refresh-aaaaaaaa-0001"));  // tokens appear only as fingerprints
}

// A refresh that answers no session is a failure: nothing says it was restored, and the
// stored tokens stay as they were.
TEST_F(LifecycleTest, ARefreshWithoutASessionIsReportedAsAFailure) {
    signedInAndRunning();
    pause();
    backend.session.reset();
    // An empty answer and no exception: the failure has to be noticed from the value itself.
    backend.onRefresh = [](const QString&) { return std::optional<supabase::AuthSession>(); };
    resume();
    fake.clock.advance(100);
    EXPECT_EQ(backend.refreshed, (QStringList{"refresh-aaaaaaaa-0001"}));
    EXPECT_FALSE(logs.contains("session restored successfully"));
    EXPECT_TRUE(logs.contains("Failed to set Supabase session"));
    // Nothing replaces the old token, since there is no new one to put in its place.
    EXPECT_EQ(runTask(chat::SecureTokenManager::readTokens())->refreshToken, "refresh-aaaaaaaa-0001");
}

// The window as the desktop's user handles it: focus lost, minimised, restored. The
// program keeps receiving throughout, and the open chat counts as seen exactly while the
// window is active again.
TEST_F(LifecycleTest, AnUnfocusedOrMinimisedWindowKeepsReceivingAndFocusMakesItActive) {
    signedInAndRunning();
    app::WindowLifecycle lifecycle;
    // Joins the window states to the shell, as the tests above do by hand. The connection ends
    // with lifecycle, which is destroyed before the shell.
    QObject::connect(&lifecycle, &app::WindowLifecycle::stateChanged,
                     [this](AppLifecycleState s) { shell->didChangeAppLifecycleState(s); });
    chat::ActiveChatManager& chats = chat::ActiveChatManager::instance();
    chats.pushActive("chat-1");
    lifecycle.update(QWindow::Windowed, false);
    EXPECT_FALSE(chats.windowActive());
    lifecycle.update(QWindow::Minimized, false);
    fake.clock.advance(60000);
    // Taking the log here also empties it, so the check after the focus returns can't be met by an
    // earlier call.
    EXPECT_FALSE(log.take().contains("msg1.suspendForBackground"));
    EXPECT_TRUE(shell->isInForeground());
    // The chat is still on the active stack, but with the window inactive it doesn't count as
    // seen.
    EXPECT_FALSE(chats.visibleChatId());

    lifecycle.update(QWindow::Windowed, true);
    fake.clock.advance(10);
    EXPECT_TRUE(chats.windowActive());
    EXPECT_EQ(chats.visibleChatId(), std::optional<QString>("chat-1"));
    EXPECT_TRUE(log.take().contains("clearNotificationsForConversation chat-1")) << "the resume chain ran";
    // The chat manager outlasts this test. Setting the flag again leaves it active for the next
    // one even if a check above has failed.
    chats.setWindowActive(true);
}

// The desktop window's lifecycle: shown and active is resumed, every time the focus comes
// back; losing the focus, minimising or hiding is inactive, never a pause that would stop
// the program's receiving. Minimised or hidden is the background, told once each way.
TEST(WindowLifecycleTest, WindowChangesBecomeLifecycleStates) {
    // A window state to report and the signals expected from that one update; an empty list means
    // nothing may be told.
    struct Step {
        QWindow::Visibility visibility;
        bool active;
        std::vector<AppLifecycleState> told;
        std::vector<bool> background;
    };
    // The rows build on each other, from a start that counts as resumed and not in the background.
    // Going from minimised to a window without focus tells the end of the background but no new
    // state, as it was inactive already. The last row shows that minimised wins over an active
    // flag that is still true.
    const std::vector<Step> steps = {
        {QWindow::Windowed, false, {AppLifecycleState::inactive}, {}},
        {QWindow::Windowed, true, {AppLifecycleState::resumed}, {}},
        {QWindow::Maximized, true, {}, {}},
        {QWindow::Minimized, false, {AppLifecycleState::inactive}, {true}},
        {QWindow::Windowed, false, {}, {false}},
        {QWindow::Maximized, true, {AppLifecycleState::resumed}, {}},
        {QWindow::Hidden, false, {AppLifecycleState::inactive}, {true}},
        {QWindow::Hidden, false, {}, {}},
        {QWindow::Minimized, false, {}, {}},
        {QWindow::FullScreen, true, {AppLifecycleState::resumed}, {false}},
        {QWindow::Minimized, true, {AppLifecycleState::inactive}, {true}},
    };
    // One object for all the rows, since what is told depends on the state the row before left
    // behind.
    app::WindowLifecycle lifecycle;
    std::vector<AppLifecycleState> told;
    std::vector<bool> background;
    QObject::connect(&lifecycle, &app::WindowLifecycle::stateChanged, [&](AppLifecycleState s) { told.push_back(s); });
    QObject::connect(&lifecycle, &app::WindowLifecycle::backgroundChanged, [&](bool b) { background.push_back(b); });
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        // Emptied before each update, so a row is compared with its own signals alone.
        told.clear();
        background.clear();
        lifecycle.update(steps[i].visibility, steps[i].active);
        EXPECT_EQ(told, steps[i].told);
        EXPECT_EQ(background, steps[i].background);
    }
}

// A window just shown is focused by the window manager a moment later: that first focus
// is the program opening, not a return to it, so no resume chain (the chat list read again)
// runs before the first frame. Focus changes after it are told as before.
TEST(WindowLifecycleTest, AnOpeningWindowsFirstFocusIsNoReturn) {
    // Activation is asked of the window system and comes later, so events are processed until the
    // window is active, for at most 100 rounds. The assertion leaves just this lambda; the test
    // itself goes on to its own checks.
    const auto focus = [](QWindow& window) {
        window.requestActivate();
        for (int i = 0; i < 100 && !window.isActive(); ++i) QCoreApplication::processEvents();
        ASSERT_TRUE(window.isActive());
    };
    QWindow main;
    QWindow other;
    app::WindowLifecycle lifecycle;
    std::vector<AppLifecycleState> told;
    QObject::connect(&lifecycle, &app::WindowLifecycle::stateChanged, [&](AppLifecycleState s) { told.push_back(s); });
    main.show();
    // Watched after show() but before the focus has come, which is the situation of a program
    // opening.
    lifecycle.watch(&main);
    // The test rests on this: if the window were active already, its first focus would not be seen
    // by the watcher.
    ASSERT_FALSE(main.isActive());
    focus(main);
    EXPECT_EQ(told, std::vector<AppLifecycleState>{});
    // The state is resumed although no signal announced it.
    EXPECT_EQ(lifecycle.state(), AppLifecycleState::resumed);

    // A second window, which is not watched, takes the focus away; for the watched one that is an
    // ordinary loss of focus.
    other.show();
    focus(other);
    EXPECT_EQ(told, std::vector<AppLifecycleState>{AppLifecycleState::inactive});
    // This time the focus does come back after a loss, so it is told as a return.
    focus(main);
    EXPECT_EQ(told, (std::vector<AppLifecycleState>{AppLifecycleState::inactive, AppLifecycleState::resumed}));
}

}  // namespace
}  // namespace velm::test
