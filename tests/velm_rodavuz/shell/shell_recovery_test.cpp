/*
 * Drives the shell through session recovery at start-up, after signed-out events and around the
 * user's own sign-out, and checks the move of legacy tokens into secure storage. Most cases put
 * tokens, preferences and the backend session in place, build the shell with make(), then move the
 * fake clock, so minutes of back-off cost no real waiting. Outcomes are read from what the fakes
 * recorded: refresh calls with their times, tokens sent to the backend, service calls and log
 * lines. State that start-up reads must be set before afterFirstFrame() runs.
 */
#include "tests/velm_rodavuz/shell/shell_fixture.h"

#include "platform/preferences.h"
#include "velm_rodavuz/services/token_migration.h"

#include <QDir>
#include <QFile>

namespace velm::test {
namespace {

// The recovery flag is set before make(), so the shell finds it already pending when it is built.
// refreshSucceeds stays false until a test turns it on, which lets a test choose the attempt that
// works.
class RecoveryTest : public ShellFixture {
protected:
    // Tokens stored, no backend session, nobody signed in, every refresh failing.
    void offlineWithTokens() {
        storeTokens(kUserA, "refresh-stored-token-0001");
        platform::Preferences::instance().setBool(QString::fromLatin1(app::kSessionRecoveryPending), true);
        refreshSucceeds = false;
        make();
    }
    // Keeps only refreshes asked for by the cold start, in recorded order. Refreshes from other
    // callers would otherwise fall between two attempts and spoil the gaps measured from
    // neighbouring entries.
    std::vector<qint64> coldStartTimes() const {
        std::vector<qint64> times;
        for (const RefreshCall& call : refreshes)
            if (call.caller == "cold_start_main") times.push_back(call.atMs);
        return times;
    }
};

TEST_F(RecoveryTest, RecoveryIsRetriedWithBackOffTenTimesThenTheLoginShows) {
    offlineWithTokens();
    // The task is started and not awaited: its retries wait on the fake clock, which moves only
    // when the test advances it.
    core::start(shell->afterFirstFrame(), "start-up");
    EXPECT_TRUE(shell->recoveryPending());
    // The waits add up to 2 + 4 + 8 + 16 + 6 × 30 = 210 seconds, so 300 seconds passes the last
    // retry and would also expose an eleventh one.
    fake.clock.advance(300 * 1000);

    const std::vector<qint64> times = coldStartTimes();
    ASSERT_EQ(times.size(), 11u);  // the start-up's own and ten retries
    std::vector<qint64> waits;
    for (std::size_t i = 1; i < times.size(); ++i) waits.push_back(times[i] - times[i - 1]);
    // The wait doubles from 2 seconds and is capped at 30: after 16 seconds the next would be 32,
    // so 30 is used from the fifth retry on.
    EXPECT_EQ(waits, (std::vector<qint64>{2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000, 30000}));
    EXPECT_FALSE(shell->recoveryPending());
    EXPECT_TRUE(hasTokens());  // kept for a later attempt
    EXPECT_TRUE(logs.contains("RECOVERY_RETRY: All 10 attempts failed — showing login"));
    EXPECT_FALSE(logs.contains("refresh-stored-token-0001"));
}

TEST_F(RecoveryTest, ARetryThatSucceedsStartsTheUserServices) {
    offlineWithTokens();
    core::start(shell->afterFirstFrame(), "start-up");
    // The first two waits, 2000 and 4000 ms, end exactly here. Refreshes start to succeed only
    // now, so the third retry, due 8000 ms later, is the one that signs in; the extra 300 ms lets
    // the services start.
    fake.clock.advance(6000);  // two failed retries
    refreshSucceeds = true;
    fake.clock.advance(8000 + 300);
    EXPECT_FALSE(shell->recoveryPending());
    ASSERT_TRUE(signIn.user);
    EXPECT_TRUE(log.calls.contains("msg1.initialize"));
    EXPECT_TRUE(shell->foregroundTimerActive());
    EXPECT_TRUE(logs.contains("RECOVERY_RETRY: SUCCESS on attempt 3"));
}

TEST_F(RecoveryTest, AFailingOrHangingStartUpStepStillSettlesTheFlag) {
    // Two rounds, one with a step that throws and one with a step that never returns. The flag has
    // to settle in both, or the page that waits on it would never move on.
    for (const bool hang : {false, true}) {
        SCOPED_TRACE(hang);
        signedInAtStart(kUserA);
        platform::Preferences::instance().setBool(QString::fromLatin1(app::kSessionRecoveryPending), true);
        // A fresh log drops the calls, held names and failing names left by the round before.
        log = CallLog();
        if (hang) {
            log.hold("registerTransferCallbacks");
        } else {
            log.failing.insert("initializeMessagingFacade");
        }
        make();
        core::start(shell->afterFirstFrame(), "start-up");
        // The hanging step is given up after kStartupStepLimitMs; the 300 ms on top is for the
        // steps that follow it.
        fake.clock.advance(app::ShellState::kStartupStepLimitMs + 300);
        EXPECT_FALSE(shell->recoveryPending());
        EXPECT_TRUE(shell->startupRecoveryDone());
        // The created services add up over both rounds, so the newest one is msg1 in the first and
        // msg2 in the second.
        EXPECT_TRUE(log.calls.contains(QStringLiteral("msg%1.initialize").arg(services.created.size())));
        // The held step is let go before the shell it belongs to is destroyed. In the failing
        // round nothing is held under this name.
        log.release("registerTransferCallbacks");
        shell.reset();
    }
}

TEST_F(RecoveryTest, TheUsersOwnSignOutIsNeverUndoneByARecovery) {
    signedInAtStart(kUserA);
    make();
    startUp();
    // The backend would accept a refresh here, so a recovery that was wrongly begun would succeed
    // and show up in the checks below.
    backend.onRefresh = [](const QString& token) { return sessionFor(kUserA, 6 * 3600, token + "-next"); };
    runTask(shell->signOutByUser(), &fake.clock);
    fake.clock.advance(60000);
    EXPECT_EQ(signIn.tokensAtSignOut, false);  // cleared before the backend was told
    EXPECT_TRUE(backend.refreshed.isEmpty());
    EXPECT_TRUE(refreshes.empty());
    EXPECT_FALSE(hasTokens());
    EXPECT_FALSE(backend.session);
    EXPECT_FALSE(shell->recoveryPending());
}

TEST_F(RecoveryTest, ASignedOutEventOfTheClientItselfIsRecoveredWithTheStoredToken) {
    signedInAtStart(kUserA);
    make();
    startUp();
    backend.onRefresh = [](const QString& token) { return sessionFor(kUserA, 6 * 3600, token + "-next"); };
    // The session goes without signOutByUser() being called, which is what separates this event
    // from the user's own sign-out.
    backend.session.reset();
    backend.emitState(supabase::AuthChangeEvent::signedOut);
    fake.clock.advance(100);
    EXPECT_EQ(backend.refreshed, (QStringList{"refresh-aaaaaaaa-0001"}));
    // The backend answers with a new refresh token, and that one has to replace the old one in the
    // store.
    EXPECT_EQ(runTask(chat::SecureTokenManager::readTokens())->refreshToken, "refresh-aaaaaaaa-0001-next");
    EXPECT_FALSE(logs.contains("refresh-aaaaaaaa-0001"));
}

TEST_F(RecoveryTest, OneStoredTokenGetsAtMostTwoRecoveryAttempts) {
    signedInAtStart(kUserA);
    make();
    startUp();
    backend.session.reset();
    // The first two events each send the stored token to the backend. The third is stopped by the
    // breaker, so the count of refreshes stays at two and the tokens are kept.
    for (int i = 0; i < 3; ++i) {
        backend.emitState(supabase::AuthChangeEvent::signedOut);
        fake.clock.advance(100);
    }
    EXPECT_EQ(backend.refreshed.size(), 2);
    EXPECT_TRUE(hasTokens());
    EXPECT_TRUE(logs.contains("AUTH RECOVERY: CIRCUIT BREAKER — already failed 3 times"));

    // A new session resets the breaker.
    backend.session = sessionFor(kUserA, 6 * 3600, "refresh-aaaaaaaa-0001");
    // The refresh token is the same text as before, so the third refresh below comes from the
    // reset by this event and not from a different refresh token.
    backend.emitState(supabase::AuthChangeEvent::tokenRefreshed);
    backend.session.reset();
    backend.emitState(supabase::AuthChangeEvent::signedOut);
    fake.clock.advance(100);
    EXPECT_EQ(backend.refreshed.size(), 3);
}

TEST_F(RecoveryTest, AnAlreadyUsedTokenMakesTheNextRecoveryWaitASecond) {
    storeTokens(kUserA, "refresh-stored-token-0001");
    platform::Preferences::instance().setBool("session_recovery_needed", true);
    platform::Preferences::instance().setString("session_recovery_error", "already_used");
    make();
    const qint64 start = fake.clock.nowMs();
    runTask(shell->afterFirstFrame(), &fake.clock, 100);
    const std::vector<RefreshCall> calls = refreshes;
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[1].caller, "unknown");
    // Both times are measured from the same start: the first refresh goes out within the first
    // second, and the second has to wait until at least 1000 ms have passed.
    EXPECT_GE(calls[1].atMs - start, 1000);
    EXPECT_LT(calls[0].atMs - start, 1000);
}

// The complete flag is set when there is nothing left to move, either because the write worked or
// because no legacy tokens existed. A failed write leaves the flag, the legacy keys and the backup
// file as they were, so a later run can try again.
TEST_F(RecoveryTest, TokenMigrationMovesLegacyTokensOnceAndOnlyAfterAGoodWrite) {
    struct Case {
        const char* name;
        bool legacy;
        bool secureFails;
        bool migrated;  // legacy keys gone, secure tokens written
        bool flagSet;
    };
    const Case cases[] = {
        {"legacy tokens", true, false, true, true},
        {"no legacy tokens", false, false, false, true},
        {"secure write fails", true, true, false, false},
    };
    platform::Preferences& p = platform::Preferences::instance();
    const QString backup = QDir(platform::AppFolders::instance().applicationSupport()).filePath("token_backup.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Preferences and secure tokens are emptied for each case, since a complete flag or tokens
        // left by the case before would change the result.
        prefs.sync.clear();
        runTask(chat::SecureTokenManager::clearTokens());
        // QFile creates the file but not its folder, so the folder has to exist before open().
        QDir().mkpath(QFileInfo(backup).path());
        QFile file(backup);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        if (c.legacy) {
            p.setString("user_jwt_token", jwtExpiringIn(3600, kUserA.toUtf8()));
            p.setString("user_refresh_token", "legacy-refresh-0001");
            p.setString("current_user_id", kUserA);
        }
        // The store fails only during the migration itself; the checks after it have to read the
        // store normally.
        store.setFailing(c.secureFails);
        runTask(app::TokenMigration::migrateIfNeeded());
        store.setFailing(false);
        EXPECT_EQ(p.getBool(app::TokenMigration::kCompleteFlag).value_or(false), c.flagSet);
        EXPECT_EQ(hasTokens(), c.migrated);
        EXPECT_EQ(p.getString("user_refresh_token").has_value(), c.legacy && !c.migrated);
        // The backup goes only together with a successful move. With no legacy tokens the flag is
        // set, yet the file stays.
        EXPECT_EQ(QFile::exists(backup), !c.migrated);
        if (c.migrated) {
            EXPECT_EQ(p.getString("current_user_id"), kUserA);
        }
    }
}

}  // namespace
}  // namespace velm::test
