/*
 * Decides whether the backend host counts as reachable from the connectivity feed, the successes
 * and failures callers report, and its own probes. The state belongs to the thread context, and
 * the code here changes the flag through one setter that logs only real changes. One success is
 * enough to turn the flag on, while failures must add up to a limit; losing every transport turns
 * it off at once. Until configure supplies a probe, asking for one just answers the current flag.
 */
#include "velm_chat/services/network/network_health.h"

#include "core/async.h"
#include "core/thread_context.h"
#include "platform/connectivity.h"
#include "supabase/errors.h"
#include "supabase/http_transport.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

// The value is stored before the signal goes out, so a listener that reads the flag sees the new
// one. Setting the same value emits nothing.
void ReachabilityFlag::set(bool value) {
    if (value == value_) return;
    value_ = value;
    Q_EMIT changed(value);
}

namespace {
struct State {
    ReachabilityFlag flag;  // also the context of the feed connection in this thread
    bool hasTransport = true;
    NetworkHealth::ProbeOperation probe;
    std::optional<QString> host;
    std::optional<qint64> lastProbeMs;
    int consecutiveFailures = 0;
    core::SingleFlight<bool> inFlight;
    bool configured = false;
    // Unset until the first feed, so that even an empty first list is handled.
    std::optional<QStringList> lastFeed;
};

State& state() { return core::ThreadContext::local<State>(); }
}  // namespace

ReachabilityFlag& NetworkHealth::isReachable() { return state().flag; }

bool NetworkHealth::hasTransport() { return state().hasTransport; }

void NetworkHealth::reset() { core::ThreadContext::reset<State>(); }

bool NetworkHealth::hasAnyTransport(const QStringList& kinds) {
    // An empty list means nothing is known, which is not taken as offline: [] gives true, ["none"]
    // false, ["none", "wifi"] true.
    if (kinds.isEmpty()) return true;
    for (const QString& k : kinds) {
        if (k != QLatin1String("none")) return true;
    }
    return false;
}

void NetworkHealth::configure(ProbeOperation probe, std::optional<QString> host) {
    auto& s = state();
    s.probe = std::move(probe);
    s.host = std::move(host);
    // A later call replaces the probe and host but must not connect again, or each change would
    // arrive twice.
    if (s.configured) return;
    s.configured = true;
    QObject::connect(&platform::Connectivity::instance(), &platform::Connectivity::changed, &s.flag,
                     [](const QStringList& kinds) { onConnectivity(kinds); });
    initialCheck();
}

void NetworkHealth::onConnectivity(const QStringList& kinds) {
    auto& s = state();
    // A repeated list is dropped, so it does not force another probe.
    if (s.lastFeed == kinds) return;
    s.lastFeed = kinds;
    s.hasTransport = hasAnyTransport(kinds);
    if (s.hasTransport) {
        // A returning transport does not prove the host answers, so the flag waits for the probe.
        // It is forced because a fresh result may come from the network before the change.
        core::start(probe(true), QStringLiteral("NetworkHealth.probe"));
    } else {
        setReachable(false, QStringLiteral("no transport"));
    }
}

void NetworkHealth::initialCheck() {
    try {
        const bool any = hasAnyTransport(platform::Connectivity::instance().current());
        state().hasTransport = any;
        if (!any) setReachable(false, QStringLiteral("no transport (initial)"));
    } catch (...) {
        // An unanswered check leaves the transport flag as it was.
    }
}

bool NetworkHealth::probeIsFresh() {
    const auto& s = state();
    // Monotonic time keeps a change of the wall clock from making a result look older or newer.
    // Before the first probe nothing is fresh.
    return s.lastProbeMs && core::clock().monotonicMs() - *s.lastProbeMs < kProbeFreshMs;
}

QCoro::Task<bool> NetworkHealth::probe(bool force) {
    auto& s = state();
    // Comes before the force check: even a forced probe is pointless without a transport.
    if (!s.hasTransport) {
        setReachable(false, QStringLiteral("no transport (probe skipped)"));
        co_return false;
    }
    if (!force && probeIsFresh()) co_return s.flag.value();
    if (!s.probe) co_return s.flag.value();
    // A named operation: the GCC 12 workaround (core/async.h).
    std::function<QCoro::Task<bool>()> run = []() { return runProbe(); };
    co_return co_await s.inFlight.run(std::move(run));
}

QCoro::Task<bool> NetworkHealth::runProbe() {
    // A copy, because configure may replace the stored probe while this one is awaited, and its
    // task may still need the captures.
    ProbeOperation op = state().probe;
    bool ok = true;
    try {
        ok = co_await core::withTimeout(op(), kProbeTimeoutMs);
    } catch (const core::TimeoutError&) {
        ok = false;
    } catch (const supabase::TimeoutException&) {
        ok = false;
    } catch (const supabase::SocketException&) {
        ok = false;
    } catch (...) {
        ok = true;  // the host answered something, even if the answer was odd
    }
    // Looked up after the await, not held across it, since a reset may come in between.
    auto& s = state();
    s.lastProbeMs = core::clock().monotonicMs();
    if (ok) {
        s.consecutiveFailures = 0;
        setReachable(true, QStringLiteral("probe ok"));
    } else {
        // Probes and reported host failures share this counter: one of each makes two in a row.
        ++s.consecutiveFailures;
        if (s.consecutiveFailures >= kFailuresUntilUnreachable) {
            setReachable(false, QStringLiteral("probe failed x") + QString::number(s.consecutiveFailures));
        }
    }
    // Below the limit a failed probe still answers the old flag, so true here does not mean that
    // this probe succeeded.
    co_return s.flag.value();
}

void NetworkHealth::recordHostFailure(const QString& reason) {
    auto& s = state();
    ++s.consecutiveFailures;
    if (s.consecutiveFailures >= kFailuresUntilUnreachable && s.flag.value()) {
        setReachable(false, QStringLiteral("host failure: ") + reason);
    }
    // Soon after a finished probe this returns at the freshness check, so a burst of failures does
    // not send a request for each.
    core::start(probe(!probeIsFresh()), QStringLiteral("NetworkHealth.probe"));
}

void NetworkHealth::recordHostSuccess() {
    auto& s = state();
    // Real traffic that got through ends the run of failures without waiting for a probe.
    s.consecutiveFailures = 0;
    if (!s.flag.value()) setReachable(true, QStringLiteral("host success"));
}

void NetworkHealth::setReachable(bool value, const QString& reason) {
    auto& s = state();
    if (s.flag.value() == value) return;
    s.flag.set(value);
    Logger::info(QStringLiteral("🌐 NETWORK_HEALTH: ") + (value ? QStringLiteral("reachable") : QStringLiteral("unreachable")) +
                 QStringLiteral(" (host=") + s.host.value_or(QStringLiteral("?")) + QStringLiteral(", reason=") + reason +
                 QLatin1Char(')'));
}

NetworkHealth::ProbeOperation NetworkHealth::healthProbe(std::shared_ptr<supabase::HttpTransport> transport, QString baseUrl) {
    return [transport = std::move(transport), baseUrl = std::move(baseUrl)]() -> QCoro::Task<bool> {
        supabase::HttpRequest request;
        request.method = "GET";
        request.url = QUrl(baseUrl + QStringLiteral("/auth/v1/health"));
        request.timeoutMs = kProbeTimeoutMs;
        auto keep = transport;  // the lambda may be gone when the task resumes
        const supabase::HttpResponse response = co_await keep->send(std::move(request));
        // Any HTTP status counts, a 401 or 503 too: the question is whether the host answers, not
        // whether it is well.
        co_return response.status > 0;
    };
}

}  // namespace velm::chat
