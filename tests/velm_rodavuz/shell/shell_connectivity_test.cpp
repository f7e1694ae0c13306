#include "tests/velm_rodavuz/shell/shell_fixture.h"

#include "platform/preferences.h"

namespace velm::test {
namespace {

const QStringList kWifi{"wifi"};
// Differs from plain wifi without a loss of connection, so changing between the two is a report
// while the network stays up.
const QStringList kWifiAndEthernet{"wifi", "ethernet"};
const QStringList kNone{"none"};

class ConnectivityTest : public ShellFixture {
protected:
    // Brings the shell past its first frame with the first account signed in. The 300 ms let the
    // calls of the start run, and the last line discards them so that a test begins with an empty
    // log.
    void signedInAndRunning() {
        signedInAtStart(kUserA);
        make();
        shell->initState(frames);
        frames.frameDrawn();
        fake.clock.advance(300);
        log.take();
    }
    app::FrameScheduler frames;
};

TEST_F(ConnectivityTest, ComingBackOnlineResumesAt900MsReconnectsAt1sAndRecoversSoftlyAt4s) {
    signedInAndRunning();
    connectivity.deliver(kNone);
    connectivity.deliver(kWifi);
    // Stopping 1 ms early pins the delay exactly. The steps add up to 899, 900, 1000, 3999 and
    // 4000 ms after the return.
    fake.clock.advance(899);
    EXPECT_TRUE(log.take().isEmpty());
    fake.clock.advance(1);
    EXPECT_EQ(log.take(), (QStringList{"resumeDeferredAutoDownloads"}));
    fake.clock.advance(100);
    // The order counts: the retry queue and the restart of the service come before the failed
    // messages are sent again.
    EXPECT_EQ(log.take(), (QStringList{"msg1.debugStatus", "msg1.processStatusRetryQueueImmediately", "msg1.initialize",
                                       "processFailedMessagesOnReconnect", "resumeDeferredAutoDownloads",
                                       "ensureBlockCache forced", "ensureFriendshipCache forced"}));
    fake.clock.advance(2999);
    EXPECT_TRUE(log.take().isEmpty());
    fake.clock.advance(1);
    EXPECT_EQ(log.take(), (QStringList{"msg1.quickRefreshSubscription", "msg1.requestSync"}));
}

TEST_F(ConnectivityTest, ReportsWithoutALossOfConnectionRunNoReconnectChain) {
    signedInAndRunning();
    connectivity.deliver(kWifiAndEthernet);
    connectivity.deliver(kWifiAndEthernet);  // the same list again is no report
    // Five seconds pass the latest of the delays, so a reconnect chain would have shown up in the
    // list.
    fake.clock.advance(5000);
    EXPECT_EQ(log.take(), (QStringList{"resumeDeferredAutoDownloads", "msg1.quickRefreshSubscription", "msg1.requestSync"}));
}

TEST_F(ConnectivityTest, FlappingWithinASecondRunsOneReconnectChain) {
    signedInAndRunning();
    connectivity.deliver(kNone);
    connectivity.deliver(kWifi);
    // The second loss falls before the first chain is due at 1000 ms. The time that follows covers
    // that moment and also 1000 ms after the second return.
    fake.clock.advance(500);
    connectivity.deliver(kNone);
    connectivity.deliver(kWifi);
    fake.clock.advance(5000);
    EXPECT_EQ(log.take().count("msg1.initialize"), 1);
}

TEST_F(ConnectivityTest, TheSoftRecoveryIsThrottledTo120sAnd300s) {
    struct Case {
        qint64 gapMs;
        QStringList second;
    };
    // Below 120 s neither call repeats, at 130 s only the subscription is refreshed, and past 300
    // s the sync runs too.
    const Case cases[] = {
        {60000, {}},
        {130000, {"msg1.quickRefreshSubscription"}},
        {310000, {"msg1.quickRefreshSubscription", "msg1.requestSync"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gapMs);
        signedInAndRunning();
        connectivity.deliver(kWifiAndEthernet);
        fake.clock.advance(4000);
        log.take();
        // The first recovery ran 4 s after its report and the second will do the same, so the
        // recoveries lie exactly gapMs apart: for 130000 the clock moves 126000 here.
        fake.clock.advance(c.gapMs - 4000);
        connectivity.deliver(kWifi);
        fake.clock.advance(4000);
        QStringList calls = log.take();
        // Resuming downloads is not throttled, so it is taken out before the comparison.
        calls.removeAll("resumeDeferredAutoDownloads");
        QStringList expected = c.second;
        // Each round creates another message service without clearing the list, so the second
        // round expects msg2 where the table says msg1.
        expected.replaceInStrings("msg1", "msg" + QString::number(services.created.size()));
        EXPECT_EQ(calls, expected);
        shell.reset();
        connectivity.deliver(kNone);
    }
}

TEST_F(ConnectivityTest, AnUnreachableBackendOrAPauseSkipsTheSoftRecovery) {
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused);
        signedInAndRunning();
        // One obstacle per round: first the backend is unreachable and the app runs, then the
        // backend answers and the app is paused.
        reachable = paused;
        connectivity.deliver(kWifiAndEthernet);
        // The pause comes after the report, while the recovery is still waiting for its 4 s.
        if (paused) shell->didChangeAppLifecycleState(app::AppLifecycleState::paused);
        fake.clock.advance(5000);
        QStringList calls = log.take();
        EXPECT_FALSE(calls.contains("msg1.quickRefreshSubscription"));
        EXPECT_FALSE(calls.contains("msg1.requestSync"));
        shell.reset();
        // Delivered with no shell left to hear it. It makes the next round's first list a change
        // again, since an equal one would be no report.
        connectivity.deliver(kNone);
        reachable = true;
    }
}

// The backend stops answering while the network stays up: no connectivity report comes,
// yet what failed meanwhile goes out once the backend answers again; only then, and once.
TEST_F(ConnectivityTest, TheBackendAnsweringAgainResendsFailedMessagesOnce) {
    signedInAndRunning();
    // The health state is shared by the process, so a success first sets a known starting point
    // whatever ran before.
    chat::NetworkHealth::recordHostSuccess();
    fake.clock.advance(10);
    log.take();
    reachable = false;
    chat::NetworkHealth::recordHostFailure(QStringLiteral("insert_text_message: SocketException: refused"));
    chat::NetworkHealth::recordHostFailure(QStringLiteral("insert_text_message: SocketException: refused"));
    fake.clock.advance(10);
    ASSERT_FALSE(chat::NetworkHealth::isReachable().value());
    EXPECT_FALSE(log.take().contains("processFailedMessagesOnReconnect"));

    reachable = true;
    chat::NetworkHealth::recordHostSuccess();
    // The second success finds the backend already reachable. The resend follows the change of
    // state and not each success, hence a count of one.
    chat::NetworkHealth::recordHostSuccess();
    fake.clock.advance(10);
    EXPECT_EQ(log.take().count("processFailedMessagesOnReconnect"), 1);
}

TEST_F(ConnectivityTest, APendingRecoveryIsRetriedOnlineOnlyAfterTheStartUpRecovery) {
    storeTokens(kUserA, "refresh-stored-token-0001");
    platform::Preferences::instance().setBool(QString::fromLatin1(app::kSessionRecoveryPending), true);
    // The attempt at the start fails, which leaves the recovery pending for the later report.
    refreshSucceeds = false;
    make();
    shell->initState(frames);
    connectivity.deliver(kWifiAndEthernet);  // before the first frame: the start-up path owns it
    fake.clock.advance(10);
    EXPECT_TRUE(refreshes.empty());

    frames.frameDrawn();
    fake.clock.advance(10);
    const std::size_t atStart = refreshes.size();
    refreshSucceeds = true;
    // No loss came before this report; a changed list with the network up is enough to retry.
    connectivity.deliver(kWifi);
    fake.clock.advance(10);
    EXPECT_GT(refreshes.size(), atStart);
    EXPECT_FALSE(shell->recoveryPending());
    EXPECT_TRUE(signIn.user);
    EXPECT_TRUE(log.calls.contains("msg1.initialize"));
}

// The reconnect chain waits on the old account's service; the account signs out or changes
// meanwhile: the disposed service is not started again and nothing more of the chain runs,
// and the next account's own reconnect goes ahead.
TEST_F(ConnectivityTest, AReconnectChainOutlivedByItsAccountStopsAtItsNextStep) {
    struct Case {
        const char* name;
        const char* heldAt;
        bool nextAccount;
    };
    const Case cases[] = {
        {"sign-out at the retry queue", "msg1.processStatusRetryQueueImmediately", false},
        {"switch at the retry queue", "msg1.processStatusRetryQueueImmediately", true},
        {"switch at the restart", "msg1.initialize", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the numbering afresh, so the old account's service is msg1 in each round and the
        // next account's is msg2.
        services.created.clear();
        signedInAndRunning();
        log.hold(c.heldAt);
        connectivity.deliver(kNone);
        connectivity.deliver(kWifi);
        fake.clock.advance(1000);
        // Taking the log here also removes the held call itself, so in the last case
        // msg1.initialize is missing below unless it is called a second time.
        ASSERT_TRUE(log.take().contains(c.heldAt));
        if (c.nextAccount) {
            // The next account's session is in place before the sign-in is announced, so whatever
            // reacts to the change finds it.
            backend.session = sessionFor(kUserB, 6 * 3600, "refresh-bbbbbbbb-0001");
            signIn.setUser(userFor(kUserB));
        } else {
            signIn.setUser(std::nullopt);
        }
        // Lets the change of account settle and discards its calls, so that what follows the
        // release comes from the old chain.
        fake.clock.advance(400);
        log.take();
        log.release(c.heldAt);
        fake.clock.advance(100);
        const QStringList after = log.take();
        EXPECT_FALSE(after.contains("msg1.initialize")) << after.join(", ").toStdString();
        EXPECT_FALSE(after.contains("processFailedMessagesOnReconnect")) << after.join(", ").toStdString();
        EXPECT_FALSE(after.contains("ensureBlockCache forced")) << after.join(", ").toStdString();
        if (c.nextAccount) {
            connectivity.deliver(kNone);
            connectivity.deliver(kWifi);
            fake.clock.advance(1000);
            EXPECT_TRUE(log.take().contains("msg2.initialize")) << "the next account's reconnect runs";
        }
        // The shell goes before the holds are cleared, and the last reports leave the source
        // online, so the next round's loss is a change again.
        shell.reset();
        log.held.clear();
        connectivity.deliver(kNone);
        connectivity.deliver(kWifi);
    }
}

}  // namespace
}  // namespace velm::test
