/*
 * Builds a shell over fakes and lets a test drive it by moving a clock. The constructor puts the
 * in-memory store, the binding and the network probe in their process-wide places; the test then
 * arranges who is signed in, calls make() and startUp(), and from there changes state and advances
 * time. The backend session, the sign-in state and the stored tokens are separate, so a test can
 * make them agree with signedInAtStart() and then change one alone. Token refreshes the shell asks
 * for arrive at refresh(), which logs them and either renews the backend session or fails.
 */
#pragma once

#include "platform/secure_store.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_connectivity.h"
#include "tests/support/jwt_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/qt_printers.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/shell/shell_fakes.h"
#include "velm_chat/services/network/network_health.h"
#include "velm_chat/services/session/secure_token_manager.h"
#include "velm_chat/services/sync/sync_prevention_manager.h"
#include "velm_rodavuz/main/persisted_session.h"
#include "velm_rodavuz/shell/shell_state.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <gtest/gtest.h>

#include <functional>

namespace velm::test {

// The two ids differ in their first eight characters, the part userFor() builds the names from, so
// the users stay distinct in those too.
inline const QString kUserA = QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001");
inline const QString kUserB = QStringLiteral("bbbbbbbb-0000-4000-8000-000000000002");

inline login::User userFor(const QString& id) {
    return login::User{id, id.left(8) + "@users.velm.chat", "user_" + id.left(8), "Name " + id.left(8), std::nullopt};
}

// lifetimeSeconds: how long the token lives in all (issued that long before its expiry);
// 0 for a token issued now.
inline supabase::AuthSession sessionFor(const QString& userId, qint64 expiresInSeconds, const QString& refresh,
                                        qint64 lifetimeSeconds = 0) {
    // Without a lifetime the token is issued now. For 179 minutes left of a week, exp is now +
    // 10740 s and iat is exp - 604800 s, which puts the issue 594060 s in the past.
    const qint64 lifetime = lifetimeSeconds > 0 ? lifetimeSeconds : expiresInSeconds;
    // Milliseconds are cut off, so the token can expire up to a second sooner than asked; checks
    // on exact times have to allow for that.
    const qint64 exp = core::clock().nowMs() / 1000 + expiresInSeconds;
    supabase::AuthSession s;
    s.accessToken = makeJwt({{"sub", userId}, {"exp", exp}, {"iat", exp - lifetime}});
    s.refreshToken = refresh;
    s.expiresAt = exp;
    // The whole lifetime, not the time left.
    s.expiresIn = lifetime;
    s.user.id = userId;
    return s;
}

// The backend client's session; a refresh answers onRefresh, or fails without one.
class FakeBackendSession final : public app::BackendSession {
public:
    std::optional<supabase::AuthSession> currentSession() const override { return session; }
    QCoro::Task<std::optional<supabase::AuthSession>> refreshSession(QString refreshToken) override {
        // Noted before the answer, so a refresh that fails is listed as well.
        refreshed << refreshToken;
        if (!onRefresh) throw std::runtime_error("AuthException: Invalid Refresh Token");
        // The answer replaces the session even when it is empty. No authStateChanged follows; a
        // test that needs the signal calls emitState().
        session = onRefresh(refreshToken);
        co_return session;
    }
    std::optional<supabase::AuthState> lastState() const override { return last; }
    void emitState(supabase::AuthChangeEvent event) {
        // Stored before the signal, so a slot that asks lastState() gets this event. The session
        // goes in as it is now, so change it before calling.
        last = supabase::AuthState{event, session};
        Q_EMIT authStateChanged(*last);
    }

    std::optional<supabase::AuthSession> session;
    std::function<std::optional<supabase::AuthSession>(const QString&)> onRefresh;
    std::optional<supabase::AuthState> last;
    QStringList refreshed;
};

// The shared sign-in state; a recheck adopts the backend client's user.
class FakeSignIn final : public app::SignInState {
public:
    explicit FakeSignIn(FakeBackendSession& backend) : backend_(backend) {}
    bool isAuthenticated() const override { return user.has_value(); }
    std::optional<login::User> currentUser() const override { return user; }
    QCoro::Task<> recheckAuthState() override {
        // A user who is already set stays, even if the backend session belongs to another one.
        if (!user && backend_.session) setUser(userFor(backend_.session->user.id));
        co_return;
    }
    QCoro::Task<> signOut() override {
        if (beforeSignOut) beforeSignOut();
        // Tells a test whether the stored tokens were still there when the sign-out came. It stays
        // unset until a sign-out gets this far.
        tokensAtSignOut = co_await chat::SecureTokenManager::hasTokens();
        if (keepsSession) co_return;
        // The session goes first, so the signedOut state carries none, and the user is cleared
        // last.
        backend_.session.reset();
        backend_.emitState(supabase::AuthChangeEvent::signedOut);
        setUser(std::nullopt);
    }
    void setUser(std::optional<login::User> next) {
        // The user is replaced before the signal, so a listener reading currentUser() sees the new
        // one. Setting an equal user emits nothing.
        std::optional<login::User> previous = std::exchange(user, next);
        if (previous != next) Q_EMIT userChanged(previous, next);
    }

    std::optional<login::User> user;
    std::optional<bool> tokensAtSignOut;
    std::function<void()> beforeSignOut;
    bool keepsSession = false;  // the backend refuses to end the session

private:
    FakeBackendSession& backend_;
};

struct RefreshCall {
    QString userId;
    int bufferMinutes;
    QString caller;
    qint64 atMs;
};

// The root state's working half over recording services, the fake clock, in-memory
// preferences and secure store.
class ShellFixture : public ::testing::Test {
protected:
    ShellFixture() {
        platform::SecureStore::install(&store);
        app::SessionController::setBindingForTesting(&binding);
        // The probe reads reachable when it is called, so a test can cut the connection midway.
        chat::NetworkHealth::configure([this]() { return probeAnswer(); }, std::nullopt);
    }
    ~ShellFixture() override {
        // The shell goes first: it holds pointers to members of this fixture, and the process-wide
        // fakes below should still be in place while it is torn down.
        shell.reset();
        // A sign-in holds its user's sync until a key check this fixture does not run.
        chat::SyncPreventionManager::reset();
        chat::NetworkHealth::reset();
        app::SessionController::setBindingForTesting(nullptr);
        platform::SecureStore::install(nullptr);
    }

    QCoro::Task<bool> probeAnswer() { co_return reachable; }

    // Separate from the constructor so that a test can set the push source, the user and the
    // session beforehand. A test that makes several shells resets the old one first.
    void make() {
        app::ShellDependencies deps;
        deps.backend = &backend;
        deps.signIn = &signIn;
        deps.services = &services;
        deps.pushSource = pushSource;
        deps.refreshTokens = [this](QString userId, int buffer, QString caller) {
            return refresh(std::move(userId), buffer, std::move(caller));
        };
        shell = std::make_unique<app::ShellState>(std::move(deps));
    }

    QCoro::Task<chat::TokenRefreshResult> refresh(QString userId, int buffer, QString caller) {
        refreshes.push_back({userId, buffer, caller, fake.clock.nowMs()});
        // A failure leaves the session alone, so the same token goes on running down.
        if (!refreshSucceeds) co_return chat::TokenRefreshResult::failed(QStringLiteral("SocketException: offline"));
        // An empty user id counts as kUserA. The renewed session is not written to the token
        // store.
        backend.session = sessionFor(userId.isEmpty() ? kUserA : userId, renewedLifetimeSeconds, "refresh-renewed-0001");
        co_return chat::TokenRefreshResult::succeeded(backend.session->accessToken, backend.session->refreshToken, false);
    }

    void storeTokens(const QString& userId, const QString& refreshToken) {
        // The access token is good for six hours whatever the backend session says; tests tell
        // stored tokens apart by their refresh token.
        const QString access = jwtExpiringIn(6 * 3600, userId.toUtf8());
        ASSERT_TRUE(runTask(chat::SecureTokenManager::writeTokens(access, refreshToken, userId)));
    }
    bool hasTokens() { return runTask(chat::SecureTokenManager::hasTokens()); }

    // A user signed in at start, with a valid session and stored tokens.
    void signedInAtStart(const QString& userId) {
        backend.session = sessionFor(userId, 6 * 3600, "refresh-" + userId.left(8) + "-0001");
        // Assigned directly and not through setUser(), so no userChanged is emitted: the user is
        // simply there when the shell is made.
        signIn.user = userFor(userId);
        storeTokens(userId, backend.session->refreshToken);
    }

    // The after-first-frame start-up, then the 250 ms avatar catch-up.
    void startUp() {
        // The start-up is launched without being awaited; moving the clock is what carries it
        // through its timers.
        core::start(shell->afterFirstFrame(), QStringLiteral("test start-up"));
        fake.clock.advance(300);
    }

    TempDir dir;
    LogCapture logs;
    PreferencesScope prefs;
    platform::InMemorySecureStore store;
    FakeClockScope fake;
    FakeConnectivity connectivity{QStringList{QStringLiteral("wifi")}};
    RecordingBinding binding;
    FakeBackendSession backend;
    // Declaration order counts: signIn refers to backend and services refers to log, so the
    // referred-to member comes first and is destroyed later.
    FakeSignIn signIn{backend};
    CallLog log;
    RecordingServices services{log};
    std::vector<RefreshCall> refreshes;
    bool refreshSucceeds = true;
    // Lifetime refresh() gives the sessions it renews, read at each renewal.
    qint64 renewedLifetimeSeconds = 6 * 3600;
    bool reachable = true;
    // Given to the shell when set before make().
    chat::PushSource* pushSource = nullptr;
    std::unique_ptr<app::ShellState> shell;
};

}  // namespace velm::test
