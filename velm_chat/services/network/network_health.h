#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class HttpTransport;
}

namespace velm::chat {

// An observable verdict: changed() is emitted on every change of the value.
class ReachabilityFlag : public QObject {
    Q_OBJECT
public:
    bool value() const { return value_; }
    void set(bool value);

Q_SIGNALS:
    void changed(bool reachable);

private:
    bool value_ = true;
};

// Whether the backend can be reached: the platform's transport report combined with the
// backend's health probe and the outcomes of real backend calls. State is per thread
// context; only a context that called configure() follows the connectivity feed.
class NetworkHealth {
public:
    using ProbeOperation = std::function<QCoro::Task<bool>()>;

    static constexpr qint64 kProbeTimeoutMs = 4000;
    static constexpr qint64 kProbeFreshMs = 8000;
    static constexpr int kFailuresUntilUnreachable = 2;

    // The observable verdict of this thread context.
    static ReachabilityFlag& isReachable();
    static bool hasTransport();

    static void configure(ProbeOperation probe, std::optional<QString> host);
    static QCoro::Task<bool> probe(bool force);
    static void recordHostFailure(const QString& reason);
    static void recordHostSuccess();
    static bool hasAnyTransport(const QStringList& kinds);

    // The backend's health probe: GET baseUrl + "/auth/v1/health" with a 4 s time-out;
    // any HTTP answer counts as reachable, failures pass through to probe().
    static ProbeOperation healthProbe(std::shared_ptr<supabase::HttpTransport> transport, QString baseUrl);

    // Drops this thread context's state (tests, the end of a context).
    static void reset();

private:
    static void setReachable(bool value, const QString& reason);
    static void onConnectivity(const QStringList& kinds);
    static void initialCheck();
    static QCoro::Task<bool> runProbe();
    static bool probeIsFresh();
};

}  // namespace velm::chat
