/*
 * Checks which services the shell starts and stops for an account, and in what order, by comparing
 * the fakes' shared call log with expected sequences. A change of user comes in through
 * signIn.setUser(), and advancing the fake clock lets the shell react to it. Many cases call
 * log.take() after start-up, which empties the log so that the next comparison sees only the later
 * calls. Message services are named by order of creation, msg1, msg2 and so on, which shows
 * whether a new one was made or the old one kept.
 */
#include "tests/velm_rodavuz/shell/shell_fixture.h"

#include "platform/preferences.h"

#include <QJsonArray>

namespace velm::test {
namespace {

using UserServicesTest = ShellFixture;

// The sequence expected for one account, with the service name and user id filled in: a first
// start uses msg1 and user A, a switch uses msg2 and user B. Tests compare the whole list, so a
// step added to or moved within the shell's start has to be changed here too.
QStringList startOrder(const QString& msg, const QString& userId) {
    return {msg + ".initialize",
            "armDeviceHeartbeat",  // an account signed in after the start gets its heartbeat too
            "ensureNoteToSelfChat " + userId,
            "initializeMessageRetry " + msg,
            "ensureBlockCache",
            "loadSupportUserId",
            "hydrateFriendships",
            "ensureFriendshipCache",
            "subscribeFriendships",
            msg + ".reconcileMessageStatuses",
            "resumeDeferredAutoDownloads",
            "initNotifications",
            "initializeAvatarSync",
            "scheduleGroupKeyCatchup " + userId,
            "initializeCallService",
            "avatarCursorSync",
            "subscribeProfileChanges"};
}

// The call service goes with the account: its call ends and its inbox closes before the
// account's session does.
const QStringList kStopOrder = {"stopPlayback",     "disposeCallService", "clearNotificationToken",
                                "dropNotifications", "msg1.dispose",      "resetBlockCache",
                                "resetFriendshipCache", "clearBadge",     "clearAvatarCache"};

// The first sync of a sign-in runs behind the routing's key check: the user's sync is held
// before the message service starts, until the check decides; a decision stands for the
// sign-in, and a sign-out's reset makes the next sign-in wait for its own check.
TEST_F(UserServicesTest, TheFirstSyncOfASignInWaitsForItsKeyCheck) {
    using chat::SyncPreventionManager;
    // The manager keeps its state in static members, so decisions from an earlier test would still
    // count without this reset.
    SyncPreventionManager::reset();
    signedInAtStart(kUserA);
    make();
    // Holding the service's start freezes the sign-in at that point, so the block can be observed
    // while the first sync is still ahead.
    log.hold("msg1.initialize");
    startUp();
    ASSERT_TRUE(log.calls.contains("msg1.initialize"));
    EXPECT_TRUE(SyncPreventionManager::isSyncBlockedForUser(kUserA)) << "the first sync ran before the key check";
    SyncPreventionManager::unblockSyncForUser(kUserA);  // the check: this device holds the key
    log.release("msg1.initialize");
    fake.clock.advance(300);
    // Asking for a hold again within the same sign-in has no effect, because the check was already
    // decided by the unblock above.
    SyncPreventionManager::holdSyncUntilKeysChecked(kUserA);
    EXPECT_FALSE(SyncPreventionManager::isSyncBlockedForUser(kUserA)) << "a decided check holds nothing more";
    // Forgetting the decisions, as a sign-out does, is what lets the next hold block the same user
    // again.
    SyncPreventionManager::forgetKeyChecks();
    SyncPreventionManager::holdSyncUntilKeysChecked(kUserA);
    EXPECT_TRUE(SyncPreventionManager::isSyncBlockedForUser(kUserA));
}

TEST_F(UserServicesTest, ASignedInStartRunsTheStartUpStepsThenTheUserServicesInOrder) {
    signedInAtStart(kUserA);
    platform::Preferences::instance().setBool(QString::fromLatin1(app::kSessionRecoveryPending), true);
    make();
    startUp();

    QStringList expected = {"settleOwedDeviceRevokes", "registerTransferCallbacks", "initializeMediaPaths",
                            "initializeMessagingFacade", "runSessionMaintenance", "startStatusRetryQueue"};
    // The start-up steps come first and the user services follow without a gap, so one list covers
    // both and any extra call between them fails the comparison.
    expected += startOrder("msg1", kUserA);
    EXPECT_EQ(log.take(), expected);
    EXPECT_FALSE(shell->recoveryPending());
    EXPECT_TRUE(shell->startupRecoveryDone());
    EXPECT_TRUE(shell->foregroundTimerActive());
    EXPECT_TRUE(refreshes.empty());  // a session valid for hours needs no refresh
}

// The user's sign-out ends the call while the backend still takes the account's writes;
// when the backend keeps the session, the call service comes back.
TEST_F(UserServicesTest, TheUsersSignOutEndsTheCallBeforeTheBackendForgetsTheAccount) {
    // Both rounds must end the call before the sign-out reaches the backend. They differ in
    // whether the call service is started again afterwards.
    for (const bool keepsSession : {false, true}) {
        SCOPED_TRACE(keepsSession ? "the backend keeps the session" : "signed out");
        signedInAtStart(kUserA);
        make();
        startUp();
        // Drops the start-up calls, among them the first initializeCallService, so that the one
        // looked for below can only come from after the sign-out began.
        log.take();
        signIn.keepsSession = keepsSession;
        // Writes the backend's sign-out into the same log as the service calls, which makes their
        // positions comparable.
        signIn.beforeSignOut = [this] { log.calls << "signIn.signOut"; };
        runTask(shell->signOutByUser(), &fake.clock);
        const QStringList calls = log.take();
        // indexOf() gives -1 for a missing call, and -1 would pass the less-than check below, so
        // presence is checked first.
        ASSERT_GE(calls.indexOf("disposeCallService"), 0) << calls.join(", ").toStdString();
        EXPECT_LT(calls.indexOf("disposeCallService"), calls.indexOf("signIn.signOut"));
        // When the session is gone there is no such call, lastIndexOf() gives -1 and the
        // comparison is false, matching keepsSession. When it is kept, the restart has to stand
        // after the sign-out.
        EXPECT_EQ(calls.lastIndexOf("initializeCallService") > calls.indexOf("signIn.signOut"), keepsSession);
        shell.reset();
    }
}

TEST_F(UserServicesTest, PendingConversationsAreOneResyncAndTheKeyGoesFirst) {
    signedInAtStart(kUserA);
    platform::Preferences::instance().update("pending_sync_conversations", [](const auto&) {
        return QJsonValue(QJsonArray{"c1", "c2", "c3"});
    });
    // The 3 in the call's name is the number of conversations handed over in one resync. The call
    // is made to fail so that the check at the end shows the key is gone even then.
    log.failing.insert("resyncPendingConversations 3 msg1");
    make();
    startUp();
    const QStringList calls = log.take();
    ASSERT_GE(calls.indexOf("resyncPendingConversations 3 msg1"), 0);
    EXPECT_EQ(calls.indexOf("resyncPendingConversations 3 msg1"), calls.indexOf("initializeMessageRetry msg1") + 1);
    EXPECT_EQ(calls.count("resyncPendingConversations 3 msg1"), 1);
    // The function hands the value back unchanged, so update() serves as a read here; an empty
    // result means the key no longer exists.
    EXPECT_FALSE(platform::Preferences::instance().update("pending_sync_conversations", [](const auto& v) { return v; }));
}

TEST_F(UserServicesTest, ConcurrentStartsRunEachGuardedGroupOnce) {
    signedInAtStart(kUserA);
    make();
    // The first start is kept inside msg1.initialize while the second arrives, so the two really
    // overlap instead of running one after the other.
    log.hold("msg1.initialize");
    core::start(shell->initUserServices(), "first");
    core::start(shell->initUserServices(), "second");
    log.release("msg1.initialize");
    fake.clock.advance(300);
    const QStringList calls = log.take();
    // The second start joins the work under way: no second message service is created, and the
    // guarded steps below are logged once.
    EXPECT_EQ(services.created.size(), 1u);
    EXPECT_EQ(calls.count("startStatusRetryQueue"), 1);
    EXPECT_EQ(calls.count("msg1.initialize"), 1);
    EXPECT_EQ(calls.count("initNotifications"), 1);
    // Avatar sync, the group-key catch-up and the call service run on every call.
    EXPECT_EQ(calls.count("initializeAvatarSync"), 2);
    EXPECT_EQ(calls.count("initializeCallService"), 2);
}

TEST_F(UserServicesTest, AFailedMessageServiceStartIsTriedAgainByTheNextStart) {
    signedInAtStart(kUserA);
    make();
    log.failing.insert("msg1.initialize");
    // The failure reaches the caller, and the guard must not remember the failed start as done.
    // The second call then creates a new service, msg2, rather than reusing the one that failed.
    EXPECT_THROW(runTask(shell->initUserServices(), &fake.clock), std::runtime_error);
    runTask(shell->initUserServices(), &fake.clock);
    EXPECT_EQ(services.created.size(), 2u);
    EXPECT_TRUE(log.take().contains("msg2.initialize"));
}

TEST_F(UserServicesTest, SignOutStopsTheServicesInOrderAndForgetsTheAccount) {
    signedInAtStart(kUserA);
    make();
    startUp();
    log.take();

    // The user disappears from the sign-in state directly, without signOutByUser(), so the
    // services are stopped by the shell's reaction to that change alone.
    signIn.setUser(std::nullopt);
    fake.clock.advance(300);

    QStringList expected = kStopOrder;
    // The conversation lists are reloaded only after every stop step, when the old account's
    // services are gone.
    expected << "reloadConversationLists";
    EXPECT_EQ(log.take(), expected);
    EXPECT_EQ(binding.calls, (QStringList{"clear", "uninstall"}));
    EXPECT_TRUE(services.created[0]->disposed);
    EXPECT_FALSE(shell->foregroundTimerActive());
    EXPECT_FALSE(hasTokens());
    EXPECT_FALSE(platform::Preferences::instance().getString("current_username"));

    // The next sign-in gets services of its own.
    backend.session = sessionFor(kUserA, 6 * 3600, "refresh-again-0001");
    // Signing in the same user again must not revive the disposed msg1: a second service is
    // created, and the notifications start anew.
    signIn.setUser(userFor(kUserA));
    fake.clock.advance(400);
    const QStringList again = log.take();
    EXPECT_TRUE(again.contains("msg2.initialize"));
    EXPECT_TRUE(again.contains("initNotifications"));
    EXPECT_FALSE(again.contains("startStatusRetryQueue"));  // the queue outlives a sign-out
}

TEST_F(UserServicesTest, AnAccountSwitchStopsEveryServiceOfTheOldAccountBeforeStartingTheNew) {
    signedInAtStart(kUserA);
    make();
    startUp();
    log.take();
    binding.calls.clear();

    // The session is changed before the user, so the shell finds B's tokens when it reacts to the
    // new user and stores them under B.
    backend.session = sessionFor(kUserB, 6 * 3600, "refresh-bbbbbbbb-0001");
    signIn.setUser(userFor(kUserB));
    fake.clock.advance(400);

    QStringList expected = kStopOrder;
    expected << "reloadConversationLists";
    expected += startOrder("msg2", kUserB);
    // On a switch the session maintenance runs right after the call service, while at a start it
    // comes before the user services. indexOf() finds the new account's entry, because the stop
    // list holds disposeCallService and not this name.
    expected.insert(expected.indexOf("initializeCallService") + 1, "runSessionMaintenance");
    EXPECT_EQ(log.take(), expected);
    EXPECT_TRUE(services.created[0]->disposed);
    EXPECT_FALSE(services.created[1]->disposed);
    // A switch writes and installs the new binding over the old one; the clear and uninstall of a
    // plain sign-out do not happen.
    EXPECT_EQ(binding.calls, (QStringList{"write " + kUserB, "install " + kUserB}));
    EXPECT_EQ(platform::Preferences::instance().getString("current_username"), userFor(kUserB).username);
    EXPECT_EQ(runTask(chat::SecureTokenManager::readTokens())->userId, kUserB);
    EXPECT_TRUE(shell->foregroundTimerActive());
}

TEST_F(UserServicesTest, TokensOfAnotherAccountAreStoredUnderTheirOwnSubject) {
    make();
    // The session's token names B while the sign-in state says A.
    backend.session = sessionFor(kUserB, 6 * 3600, "refresh-bbbbbbbb-0001");
    // The subject inside the token decides where it is stored, not the signed-in user. Here B's
    // token is filed under B and the difference is logged.
    signIn.setUser(userFor(kUserA));
    fake.clock.advance(1000);
    const auto stored = runTask(chat::SecureTokenManager::readTokens());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->userId, kUserB);
    EXPECT_TRUE(logs.contains("TOKEN MISMATCH: Token belongs to " + kUserB + " but storing for " + kUserA));
}

TEST_F(UserServicesTest, OnlyTokensThatDifferFromTheSessionAreWritten) {
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same);
        backend.session = sessionFor(kUserA, 6 * 3600, "refresh-aaaaaaaa-0001");
        // In the second round only the access token differs: it has the same subject but expires
        // in 60 seconds instead of 6 hours. The refresh token is equal in both rounds.
        const QString access = same ? backend.session->accessToken : jwtExpiringIn(60, kUserA.toUtf8());
        ASSERT_TRUE(runTask(chat::SecureTokenManager::writeTokens(access, backend.session->refreshToken, kUserA)));
        const int version = runTask(chat::SecureTokenManager::getCurrentVersion());
        make();
        signIn.setUser(userFor(kUserA));
        fake.clock.advance(300);
        // The store's version goes up by one with a write, so an unchanged number shows that equal
        // tokens were left alone.
        EXPECT_EQ(runTask(chat::SecureTokenManager::getCurrentVersion()), same ? version : version + 1);
        shell.reset();
        // Cleared for the next round, so that setUser() is again a change from nobody to A.
        signIn.user.reset();
    }
}

TEST_F(UserServicesTest, DisposeStopsTimersAndDisposesTheServices) {
    signedInAtStart(kUserA);
    make();
    startUp();
    log.take();
    shell->dispose();
    // A minute on the fake clock gives a timer left running the chance to fire and add calls or
    // refreshes to the records.
    fake.clock.advance(60000);
    // The status retry queue, which keeps running through a sign-out, ends here together with the
    // shell.
    EXPECT_EQ(log.take(), (QStringList{"msg1.dispose", "disposeStatusRetryQueue"}));
    EXPECT_TRUE(refreshes.empty());
}

}  // namespace
}  // namespace velm::test
