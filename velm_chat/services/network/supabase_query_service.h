#pragma once

#include "velm_chat/services/network/query_result.h"
#include "velm_chat/services/session/token_refresh_result.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The one wrapper for backend calls that must survive a poor network: fast-fails while
// there is no transport or the host just proved unreachable, times out each attempt,
// retries what may pass on a second try, refreshes the session on 401/403 and answers a
// QueryResult. Only the unique violation "23505" and thrown objects that are not
// exceptions reach the caller. State (circuit, refresh lock) is per thread context.
class SupabaseQueryService {
public:
    static constexpr qint64 kBaseDelayMs = 500;
    static constexpr double kJitterFactor = 0.25;
    static constexpr qint64 kMaxDelayMs = 2000;
    static constexpr qint64 kCircuitOpenMs = 10000;
    static constexpr int kFailuresToOpen = 2;

    using CurrentUserIdSource = std::function<std::optional<QString>()>;
    using TokenRefresher = std::function<QCoro::Task<TokenRefreshResult>(QString userId)>;

    // operation: a callable without arguments giving QCoro::Task<T>, run once per attempt.
    template <typename Op>
    static auto query(QString label, Op operation, int attempts, std::chrono::milliseconds timeout)
        -> QCoro::Task<QueryResult<typename std::invoke_result_t<Op&>::value_type>>;

    // Where the session refresh reads the signed-in user id; this thread's backend client
    // session unless replaced.
    static void setCurrentUserIdSource(CurrentUserIdSource source);
    // The session refresh; TokenRefreshService::refreshTokens with its defaults unless replaced.
    static void setTokenRefresher(TokenRefresher refresher);

    // The wait after failed attempt n (n >= 1) for a uniform draw random01 in [0, 1).
    static qint64 backoffDelayMs(int failedAttempt, double random01);

    // Drops this thread context's state (tests, the end of a context).
    static void reset();

private:
    using Boxed = std::shared_ptr<void>;
    using BoxedOperation = std::function<QCoro::Task<Boxed>()>;
    struct Outcome {
        Boxed value;  // null on failure
        QString error;
    };
    struct Failure;

    template <typename T, typename Op>
    static QCoro::Task<Boxed> box(std::shared_ptr<Op> op);

    static QCoro::Task<Outcome> run(QString label, BoxedOperation attempt, int attempts,
                                    std::chrono::milliseconds timeout);
    static QCoro::Task<Failure> classify(QString label, Failure failure);
    static QCoro::Task<std::optional<QString>> refreshSession(QString label);
    static bool shouldRetry(const Failure& failure);

    static bool circuitIsOpen();
    static void recordHostFailure(const QString& label, const QString& failure);
    static void recordHostSuccess();
    static bool isHostShapedFailure(const Failure& failure);
};

template <typename T, typename Op>
QCoro::Task<SupabaseQueryService::Boxed> SupabaseQueryService::box(std::shared_ptr<Op> op) {
    // The frame keeps the operation alive for an attempt that was abandoned by its time-out.
    co_return std::make_shared<T>(co_await (*op)());
}

template <typename Op>
auto SupabaseQueryService::query(QString label, Op operation, int attempts, std::chrono::milliseconds timeout)
    -> QCoro::Task<QueryResult<typename std::invoke_result_t<Op&>::value_type>> {
    using T = typename std::invoke_result_t<Op&>::value_type;
    static_assert(!std::is_void_v<T>, "the operation must give a value");
    auto op = std::make_shared<Op>(std::move(operation));
    // A named local: the GCC 12 workaround (core/async.h).
    BoxedOperation attempt = [op]() { return box<T>(op); };
    Outcome out = co_await run(std::move(label), std::move(attempt), attempts, timeout);
    if (!out.value) co_return QueryResult<T>::failed(std::move(out.error));
    co_return QueryResult<T>::succeeded(std::move(*std::static_pointer_cast<T>(out.value)));
}

}  // namespace velm::chat
