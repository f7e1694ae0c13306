#pragma once

#include "core/async.h"
#include "supabase/auth_session.h"
#include "velm_chat/services/secure_token_manager.h"
#include "velm_chat/utils/auth_logger.h"
#include "velm_rodavuz/utils/logger.h"

#include <QString>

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
