#pragma once

#include <QHash>
#include <QString>

namespace velm::chat::encryption {

// How often a failed decryption with a peer may drop the pairwise secret and refetch that
// peer's key: once per interval, so that a peer's garbage costs no key fetch per message or
// file. Times come from the clock.
class PeerRefreshLimiter {
public:
    static constexpr qint64 kIntervalMs = 10 * 60 * 1000;

    // `what` names the failed operation in the log line of a refused refresh.
    explicit PeerRefreshLimiter(QString what) : what_(std::move(what)) {}

    // True (and the time noted) when the peer's key was not refreshed within the interval.
    bool mayRefresh(const QString& peerUserId);

private:
    QString what_;
    QHash<QString, qint64> lastRefreshMs_;
};

}  // namespace velm::chat::encryption
