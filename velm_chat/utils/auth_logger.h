#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class AuthException;
}

namespace velm::chat {

// What the session trail reads of the backend client's current auth session.
struct AuthSessionSnapshot {
    QString accessToken;
    std::optional<QString> refreshToken;
    QString userId;
    std::optional<QString> email;
};

// The trail of the sign-in session: every line is an info line tagged "AUTH" that goes
// straight to the log store. A token appears only as its fingerprint (tokenHash), a JWT
// only by its claims. The operations complete once their lines are queued.
class AuthLogger {
public:
    // The backend client's current session (none when signed out). An empty slot means
    // the client is not initialised yet; the provider may throw.
    using SessionProvider = std::function<std::optional<AuthSessionSnapshot>()>;
    // The names of the platform's active connection kinds ("wifi", "ethernet", "none", ...).
    using ConnectivityProvider = std::function<QStringList()>;

    static void setSessionProvider(SessionProvider provider);
    static void setConnectivityProvider(ConnectivityProvider provider);

    static QCoro::Task<> log(QString message);
    // Starts a trail line without waiting for it; what escapes is logged. Lines are queued
    // at once, and a started line keeps its temporaries out of a co_await expression
    // (the GCC 12 workaround, core/async.h).
    static void trail(QCoro::Task<> line);
    // "null/short" below 12 characters, else a one-way fingerprint of the whole token.
    static QString tokenHash(const std::optional<QString>& token);
    static QCoro::Task<> logSetSession(std::optional<QString> refreshToken, int tokenVersion);
    static QCoro::Task<> logLock(QString event, QString holder);
    static QCoro::Task<> logLifecycle(QString event);
    static QCoro::Task<> logRefresh(QString caller, std::optional<QString> newRefreshToken, int newVersion,
                                    std::optional<QString> oldRefreshToken, int oldVersion);
    // authError, when the failure was the backend client's authentication error, adds
    // the detail line; it is read before the call returns.
    static QCoro::Task<> logError(QString context, QString error, QString stackTrace,
                                  const supabase::AuthException* authError = nullptr);
    static QCoro::Task<> logSessionState(QString label);
    static QCoro::Task<> logJwtInfo(QString token, QString label);
    static QCoro::Task<> logNetworkState(QString label);
    static QCoro::Task<> dumpDiagnostics(QString reason);
    static QCoro::Task<> logSignOutDetected(QString trigger);
    // eventName is the auth-state event's name ("signedIn", "signedOut", "tokenRefreshed", ...).
    static QCoro::Task<> logAuthEvent(QString eventName, std::optional<AuthSessionSnapshot> session);

private:
    static void write(const QString& line);
    static void writeSessionState(const QString& label);
    static void writeJwtInfo(const QString& token, const QString& label);
    static void writeNetworkState(const QString& label);
    static void writeSignOutDetected(const QString& trigger);
};

}  // namespace velm::chat
