#pragma once

#include <QJsonArray>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The relay account the calls reach each other through, as settings: one STUN host, one
// TURN host and the TURN user name and credential shared by its four entries.
struct CallRelaySettings {
    QString stunHost;
    QString turnHost;
    QString turnUsername;
    QString turnCredential;

    // VELM_STUN_HOST, VELM_TURN_HOST, VELM_TURN_USERNAME, VELM_TURN_CREDENTIAL; none
    // while the hosts are not set.
    static std::optional<CallRelaySettings> fromEnvironment();
    // The five entries {"urls"[, "username", "credential"]}.
    QJsonArray iceServers() const;
};

// Serves the ICE server list of a call: the backend's relay list (turn_credentials), or
// the configured relay when the backend has none or cannot be asked. The backend's list
// fetched less than an hour ago is served again; a failed or empty fetch is not kept. Never fails: at worst the list is empty and only host
// candidates connect.
class TurnCredentialsService {
public:
    static constexpr qint64 kFreshMs = 3600 * 1000;
    static constexpr qint64 kFetchTimeoutMs = 5000;

    using Fetch = std::function<QCoro::Task<QJsonArray>()>;

    // fetch: the backend's list; throws when it cannot be had.
    TurnCredentialsService(Fetch fetch, std::optional<CallRelaySettings> configured);
    // Over the thread's backend client and the environment's relay settings.
    static TurnCredentialsService overBackend();

    QCoro::Task<QJsonArray> getIceServers();

private:
    Fetch fetch_;
    std::optional<CallRelaySettings> configured_;
    std::optional<QJsonArray> served_;
    qint64 servedAtMs_ = 0;
};

}  // namespace velm::chat
