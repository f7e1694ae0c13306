/*
 * Runs backend calls with a time-out, retries, a session refresh and a circuit breaker. run()
 * fails fast when there is no transport or the circuit is open; otherwise it awaits the operation,
 * turns an exception into a Failure, passes it through classify(), which may refresh the session
 * or rewrite the failure as plain text, and lets shouldRetry() decide on another attempt. Only the
 * final failure of a call can count against the host, while a success clears the count and closes
 * the circuit. The count, the circuit, the refresh lock and the hooks live in State, one per
 * thread context.
 */
#include "velm_chat/services/network/supabase_query_service.h"

#include "core/async.h"
#include "core/thread_context.h"
#include "supabase/errors.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/network/network_health.h"
#include "velm_chat/services/session/device_removal.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_chat/services/session/token_refresh_service.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/plain_exception.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

namespace velm::chat {

namespace {

struct State {
    // Counts failed calls, not attempts: a call that uses up three attempts adds one.
    int hostFailures = 0;
    // Monotonic, so a wall clock set back cannot hold the circuit open.
    std::optional<qint64> openedAtMs;
    // Lets one session refresh run at a time in this context.
    core::AsyncMutex refreshMutex;
    SupabaseQueryService::CurrentUserIdSource currentUserId;
    SupabaseQueryService::TokenRefresher refresher;
};

State& state() { return core::ThreadContext::local<State>(); }

// Rounds down to whole seconds, so 1500 ms reads "1s" in logs and error texts.
QString seconds(std::chrono::milliseconds timeout) {
    return QString::number(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + QLatin1Char('s');
}

}  // namespace

// One failure taken apart once, so the rules below read fields instead of rethrowing.
struct SupabaseQueryService::Failure {
    enum class Kind { Timeout, Socket, Backend, Other, NotException };
    Kind kind = Kind::Other;
    QString message;  // the backend error's or time-out's message
    QString code;     // the backend error's code
    QString text;     // the text form
    // Kept so that run() can rethrow the original object with its type intact.
    std::exception_ptr error;

    bool isException() const { return kind != Kind::NotException; }

    static Failure of(std::exception_ptr error) {
        Failure f;
        f.error = error;
        // std::logic_error derives from std::exception, so its handler has to come first;
        // otherwise a programming error would be treated as a failed call and not reach the
        // caller. An ordinary std::exception leaves kind at Other.
        try {
            std::rethrow_exception(error);
        } catch (const supabase::TimeoutException& e) {
            f.kind = Kind::Timeout;
            f.message = e.message();
            f.text = e.toString();
        } catch (const supabase::SocketException& e) {
            f.kind = Kind::Socket;
            f.message = e.message();
            f.text = e.toString();
        } catch (const supabase::PostgrestException& e) {
            f.kind = Kind::Backend;
            f.message = e.message();
            f.code = e.code();
            f.text = e.toString();
        } catch (const std::logic_error&) {
            // A programming error (StateError, a bad argument) is no failure of the call.
            f.kind = Kind::NotException;
        } catch (const std::exception& e) {
            f.text = QString::fromUtf8(e.what());
        } catch (...) {
            f.kind = Kind::NotException;
        }
        return f;
    }

    // The result no longer carries the backend's code, so later rules go by its text.
    static Failure plain(const QString& message) { return of(std::make_exception_ptr(PlainException(message))); }
};

// With no source set, the user id comes from SupabaseAuthProvider::signedInUserId().
void SupabaseQueryService::setCurrentUserIdSource(CurrentUserIdSource source) {
    state().currentUserId = std::move(source);
}

void SupabaseQueryService::setTokenRefresher(TokenRefresher refresher) { state().refresher = std::move(refresher); }

// Drops the hooks together with the failure count and the circuit, so hooks must be set again
// afterwards.
void SupabaseQueryService::reset() { core::ThreadContext::reset<State>(); }

qint64 SupabaseQueryService::backoffDelayMs(int failedAttempt, double random01) {
    // Attempts count from 1, so the first wait is already twice kBaseDelayMs and the second four
    // times. The exponent stops growing at 31.
    const double exponential = double(kBaseDelayMs) * std::pow(2.0, std::min(failedAttempt, 31));
    // Maps random01 from 0..1 to a factor between 1 - kJitterFactor and 1 + kJitterFactor; 0.5
    // leaves the delay unchanged.
    const double jittered = exponential * (1.0 + kJitterFactor * (2.0 * random01 - 1.0));
    // The cap is applied after the jitter, so the result does not exceed kMaxDelayMs.
    return qint64(std::min(jittered, double(kMaxDelayMs)));
}

QCoro::Task<SupabaseQueryService::Outcome> SupabaseQueryService::run(QString label, BoxedOperation attempt,
                                                                      int attempts,
                                                                      std::chrono::milliseconds timeout) {
    // Neither of the two early returns calls the operation or changes the failure count.
    if (!NetworkHealth::hasTransport()) {
        Logger::info(QStringLiteral("📴 OFFLINE: fast-failing ") + label + QStringLiteral(" (no network transport)"));
        co_return Outcome{nullptr, QStringLiteral("offline (no network transport)")};
    }
    if (circuitIsOpen()) {
        Logger::info(QStringLiteral("🔌 CIRCUIT OPEN: fast-failing ") + label + QStringLiteral(" (host unreachable)"));
        co_return Outcome{nullptr, QStringLiteral("offline (circuit open: host unreachable)")};
    }
    const QString attemptsText = QString::number(attempts);
    Logger::info(QStringLiteral("QUERY START: ") + label + QStringLiteral(" (timeout: ") + seconds(timeout) +
                 QStringLiteral(", retries: ") + attemptsText + QLatin1Char(')'));

    Failure last;
    // The limit is tested after an attempt, so the operation runs at least once even if attempts
    // is 0. With attempts at 3 there are at most two waits.
    for (int n = 1;; ++n) {
        if (n > 1) {
            Logger::info(QStringLiteral("RETRY: Attempt ") + QString::number(n) + QLatin1Char('/') + attemptsText +
                         QStringLiteral(" for ") + label);
        }
        // Carries the exception out of the handlers, because co_await is not allowed inside a
        // catch block and classify() has to be awaited.
        std::exception_ptr thrown;
        try {
            // Calls the operation anew for each attempt, since a finished task cannot be run
            // again.
            QCoro::Task<Boxed> task = attempt();
            Boxed value = co_await core::withTimeout(std::move(task), timeout.count());
            Logger::info(QStringLiteral("QUERY SUCCESS: ") + label + QStringLiteral(" (attempt ") + QString::number(n) +
                         QLatin1Char(')'));
            recordHostSuccess();
            co_return Outcome{std::move(value), {}};
        } catch (const core::TimeoutError&) {
            // Translated to the backend library's time-out type, which Failure::of() recognises as
            // Kind::Timeout.
            thrown = std::make_exception_ptr(
                supabase::TimeoutException(QStringLiteral("Query timeout after ") + seconds(timeout)));
        } catch (...) {
            thrown = std::current_exception();
        }
        // Also runs after the last attempt, so a 401 there still renews the session, to the
        // benefit of later calls.
        last = co_await classify(label, Failure::of(thrown));
        if (n >= attempts || !last.isException() || !shouldRetry(last)) break;
        Logger::warning(QStringLiteral("RETRY: ") + label + QStringLiteral(" failed, retrying... (") + last.text +
                        QLatin1Char(')'));
        co_await core::sleep(backoffDelayMs(n, QRandomGenerator::global()->generateDouble()));
    }

    // Failures still of this kind are 500, 502 and 503, a 401 or 403 whose refresh worked, and
    // unique violations. Those classify() rewrote as plain text go on to the host check below.
    if (last.kind == Failure::Kind::Backend) {
        recordHostSuccess();  // the host answered
        // Rethrown so that the caller can catch the typed error; the host success is recorded
        // first because this leaves the function.
        if (supabase::PostgrestException::isUniqueViolationCode(last.code)) std::rethrow_exception(last.error);
    } else if (!last.isException()) {
        std::rethrow_exception(last.error);
    } else if (isHostShapedFailure(last)) {
        recordHostFailure(label, last.text);
    }
    Logger::error(QStringLiteral("QUERY FAILED: ") + label + QStringLiteral(" - All ") + attemptsText +
                  QStringLiteral(" retries failed: ") + last.text);
    co_return Outcome{nullptr, last.text};
}

// Logs a failure by kind and returns what the retry rules should see: the same failure, which
// keeps its kind and code, or a plain one with only a text.
QCoro::Task<SupabaseQueryService::Failure> SupabaseQueryService::classify(QString label, Failure failure) {
    const QString prefix = label + QStringLiteral(" - ");
    switch (failure.kind) {
    case Failure::Kind::Timeout:
        Logger::error(QStringLiteral("TIMEOUT: ") + prefix + failure.message);
        co_return failure;
    case Failure::Kind::Socket:
        Logger::error(QStringLiteral("NETWORK ERROR: ") + prefix + failure.text);
        co_return failure;
    case Failure::Kind::NotException:
        co_return failure;
    case Failure::Kind::Other:
        Logger::error(QStringLiteral("UNKNOWN ERROR: ") + prefix + failure.text);
        // The original text stays inside the new one, so shouldRetry() and isHostShapedFailure()
        // can still find markers such as "Connection refused".
        co_return Failure::plain(QStringLiteral("Query failed: ") + failure.text);
    case Failure::Kind::Backend:
        break;
    }
    const QString& code = failure.code;
    if (code == QLatin1String("500") || code == QLatin1String("502") || code == QLatin1String("503")) {
        Logger::error(QStringLiteral("SERVER ERROR: ") + prefix + failure.message);
        co_return failure;
    }
    if (code == QLatin1String("401") || code == QLatin1String("403")) {
        Logger::error(QStringLiteral("AUTH ERROR: ") + prefix + failure.message);
        const std::optional<QString> refreshFailure = co_await refreshSession(label);
        // A failed refresh replaces the backend error, so the call is no longer retried merely for
        // being a backend failure. After a successful one the unchanged failure lets run() try
        // again with the renewed session.
        if (refreshFailure) {
            Logger::error(QStringLiteral("AUTH FIX: Refresh failed: ") + *refreshFailure);
            co_return Failure::plain(QStringLiteral("Auth error: ") + failure.message + QStringLiteral(" (refresh failed)"));
        }
        Logger::info(QStringLiteral("RETRY: Re-executing ") + label + QStringLiteral(" with refreshed session"));
        co_return failure;
    }
    if (supabase::PostgrestException::isUniqueViolationCode(code)) {
        Logger::info(QStringLiteral("DUPLICATE KEY: ") + prefix + failure.message);
        // Returned unchanged because shouldRetry() and run() both need the code: one to refuse a
        // retry, the other to rethrow.
        co_return failure;
    }
    Logger::error(QStringLiteral("POSTGREST ERROR: ") + prefix + failure.message);
    // Every read of a removed device is refused so: whichever comes first tells the device.
    if (device_removal::isRemovalRefusal(failure.message)) {
        const auto& source = state().currentUserId;
        // current-session: the refusal answers the token of this context's client, reported for its user
        const std::optional<QString> userId = source ? source() : SupabaseAuthProvider::signedInUserId();
        if (userId) device_removal::report(*userId);
    }
    // Other backend errors lose their kind here and are retried only if the message contains one
    // of the markers in shouldRetry().
    co_return Failure::plain(QStringLiteral("Database error: ") + failure.message);
}

// Runs one session refresh under the refresh lock; gives the failure text, none on success.
QCoro::Task<std::optional<QString>> SupabaseQueryService::refreshSession(QString label) {
    // Calls that fail together refresh one after another, not in parallel.
    auto guard = co_await state().refreshMutex.lock();
    Logger::info(QStringLiteral("AUTH FIX: Attempting session refresh for ") + label);
    std::exception_ptr thrown;
    try {
        const auto& source = state().currentUserId;
        // current-session: the refresh renews the session of this context's client, whose token failed
        const std::optional<QString> userId = source ? source() : SupabaseAuthProvider::signedInUserId();
        // A missing user, an unsuccessful result and an exception from the refresher all end in
        // the handler below and come back as text, so this function does not throw them at
        // classify().
        if (!userId) throw PlainException(QStringLiteral("No authenticated user"));
        // A local copy keeps the function alive across the await, even if setTokenRefresher() or
        // reset() replaces the stored one meanwhile.
        TokenRefresher refresher = state().refresher;
        if (!refresher) refresher = [](QString id) { return TokenRefreshService::refreshTokens(std::move(id)); };
        const TokenRefreshResult result = co_await refresher(*userId);
        if (!result.success) throw PlainException(QStringLiteral("Token refresh failed: ") + result.error);
        Logger::info(QStringLiteral("AUTH FIX: Session refreshed for ") + label);
    } catch (...) {
        thrown = std::current_exception();
    }
    guard.release();
    if (!thrown) co_return std::nullopt;
    co_return core::exceptionText(thrown);
}

bool SupabaseQueryService::shouldRetry(const Failure& failure) {
    switch (failure.kind) {
    case Failure::Kind::Backend:
        // Repeating an insert that hit a unique key would hit it again.
        return !supabase::PostgrestException::isUniqueViolationCode(failure.code);
    case Failure::Kind::Timeout:
    case Failure::Kind::Socket:
        return true;
    case Failure::Kind::NotException:
        return false;
    case Failure::Kind::Other:
        break;
    }
    // Matched anywhere in the text: "Query failed: Connection refused" is retried, "Database
    // error: permission denied" is not.
    static const char* const retryable[] = {"HttpClientFailure", "Connection refused", "500", "502", "503"};
    return std::any_of(std::begin(retryable), std::end(retryable),
                       [&](const char* s) { return failure.text.contains(QLatin1String(s)); });
}

// Decides whether a call's final failure points at the host and not at the request; only such
// failures move the circuit towards opening.
bool SupabaseQueryService::isHostShapedFailure(const Failure& failure) {
    if (failure.kind == Failure::Kind::Socket || failure.kind == Failure::Kind::Timeout) return true;
    static const char* const hostShaped[] = {"Failed host lookup",       "Connection refused",
                                             "Connection closed",        "Connection reset",
                                             "No address associated with hostname", "Network is unreachable"};
    return std::any_of(std::begin(hostShaped), std::end(hostShaped),
                       [&](const char* s) { return failure.text.contains(QLatin1String(s)); });
}

// Not a pure query: once kCircuitOpenMs has passed it closes the circuit and zeroes the count, so
// opening it again takes the full kFailuresToOpen failures.
bool SupabaseQueryService::circuitIsOpen() {
    auto& s = state();
    if (!s.openedAtMs) return false;
    if (core::clock().monotonicMs() - *s.openedAtMs < kCircuitOpenMs) return true;
    s.openedAtMs.reset();
    s.hostFailures = 0;
    Logger::info(QStringLiteral("🔌 CIRCUIT: auto-closed after 10s"));
    return false;
}

void SupabaseQueryService::recordHostFailure(const QString& label, const QString& failure) {
    auto& s = state();
    ++s.hostFailures;
    NetworkHealth::recordHostFailure(label + QStringLiteral(": ") + failure);
    // The opening time is not overwritten while the circuit is open, so calls already under way
    // that fail later do not prolong it.
    if (s.hostFailures >= kFailuresToOpen && !s.openedAtMs) {
        s.openedAtMs = core::clock().monotonicMs();
        Logger::warning(QStringLiteral("🔌 CIRCUIT: opened after ") + QString::number(s.hostFailures) +
                        QStringLiteral(" consecutive host failures — fast-failing queries for ") +
                        QString::number(kCircuitOpenMs / 1000) + QStringLiteral("s"));
    }
}

void SupabaseQueryService::recordHostSuccess() {
    auto& s = state();
    // A call started before the circuit opened can still succeed and close it early. The branch
    // exists so that the closing is logged only when there was something to clear; NetworkHealth
    // is told either way.
    if (s.hostFailures != 0 || s.openedAtMs) {
        s.hostFailures = 0;
        s.openedAtMs.reset();
        NetworkHealth::recordHostSuccess();
        Logger::info(QStringLiteral("🔌 CIRCUIT: closed (host reachable)"));
        return;
    }
    NetworkHealth::recordHostSuccess();
}

}  // namespace velm::chat
