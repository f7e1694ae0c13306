#pragma once

#include "core/async.h"
#include "supabase/auth_session.h"
#include "velm_chat/services/session/secure_token_manager.h"
#include "velm_chat/utils/auth_logger.h"
#include "velm_rodavuz/utils/logger.h"

#include <QJsonObject>
#include <QString>

#include <algorithm>

#include <qcoro/qcorotask.h>

// Small helpers shared by the root state's files: guarded steps and the session trail.
namespace velm::app::shell_steps {

enum class Severity { warning, error };

// Awaits the step; a failure is logged as prefix + error and answered false.
inline QCoro::Task<bool> attempt(QCoro::Task<> step, QString prefix, Severity severity = Severity::warning) {
    try {
        co_await std::move(step);
        co_return true;
    } catch (...) {
        const QString error = core::currentExceptionText();
        if (severity == Severity::error) {
            Logger::error(prefix + error);
        } else {
            Logger::warning(prefix + error);
        }
    }
    co_return false;
}

// As attempt, and gives up waiting after ms (the step goes on unwatched).
inline QCoro::Task<bool> bounded(QCoro::Task<> step, QString prefix, qint64 ms) {
    QCoro::Task<> limited = core::withTimeout(std::move(step), ms);
    co_return co_await attempt(std::move(limited), std::move(prefix), Severity::error);
}

// Starts a step nobody awaits; its failure is logged as prefix + error.
inline void fireAndForget(QCoro::Task<> step, QString prefix) {
    core::start(attempt(std::move(step), std::move(prefix)), QStringLiteral("shell"));
}

inline QString yesNo(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Whether the session's access token expires within the given minutes.
inline bool expiresWithin(const supabase::AuthSession& session, int minutes) {
    if (session.expiresAt > 0) return session.expiresAt * 1000 - core::clock().nowMs() <= qint64(minutes) * 60000;
    return chat::SecureTokenManager::isTokenExpiringSoon(session.accessToken, minutes);
}

// How many minutes before its expiry a token is renewed: the longest margin for a long-lived
// token, at most half the lifetime of a shorter one, so that each token is renewed once
// (a token of an hour with half an hour left) and not at every tick of the timer. The
// lifetime is the token's own ("exp" - "iat"), else the answer's expires_in; unknown keeps
// the longest margin.
inline int refreshMarginMinutes(const QString& accessToken, qint64 expiresInSeconds, int longestMinutes) {
    qint64 lifetime = 0;
    if (const std::optional<QJsonObject> claims = supabase::jwt::claims(accessToken)) {
        const qint64 exp = claims->value(QStringLiteral("exp")).toInteger();
        const qint64 iat = claims->value(QStringLiteral("iat")).toInteger();
        if (exp > 0 && iat > 0 && exp > iat) lifetime = exp - iat;
    }
    if (lifetime <= 0) lifetime = expiresInSeconds;
    if (lifetime <= 0) return longestMinutes;
    return int(std::clamp<qint64>(lifetime / 2 / 60, 1, longestMinutes));
}
inline int refreshMarginMinutes(const supabase::AuthSession& session, int longestMinutes) {
    return refreshMarginMinutes(session.accessToken, session.expiresIn, longestMinutes);
}

// Whether tokens are stored; a store that cannot be read now counts as holding them, so
// the recovery tries again instead of sending the user to the sign-in form.
inline QCoro::Task<bool> tokensMayExist() {
    try {
        const bool stored = co_await chat::SecureTokenManager::hasTokens();
        co_return stored;
    } catch (...) {
        Logger::error(QStringLiteral("RECOVERY: the stored tokens could not be read: ") + core::currentExceptionText());
    }
    co_return true;
}

// A line of the session trail (INFO, tag "AUTH").
inline void authLine(const QString& text) { chat::AuthLogger::trail(chat::AuthLogger::log(text)); }

}  // namespace velm::app::shell_steps
