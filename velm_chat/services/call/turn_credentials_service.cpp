/*
 * Answers a call's request for ICE servers from three sources in order: the backend's list kept in
 * memory while it is fresh, a new fetch from the backend, and the relay read from the environment
 * when the fetch gives nothing. The environment's list is built anew each time and is not kept.
 */
#include "velm_chat/services/call/turn_credentials_service.h"

#include "core/async.h"
#include "core/clock.h"
#include "supabase/supabase_client.h"
#include "velm_chat/utils/logger.h"

#include <QJsonObject>

namespace velm::chat {

std::optional<CallRelaySettings> CallRelaySettings::fromEnvironment() {
    CallRelaySettings s{qEnvironmentVariable("VELM_STUN_HOST"), qEnvironmentVariable("VELM_TURN_HOST"),
                        qEnvironmentVariable("VELM_TURN_USERNAME"), qEnvironmentVariable("VELM_TURN_CREDENTIAL")};
    // The user name and credential are not required: with both hosts set and those two empty, the
    // four TURN entries are still built, with empty fields.
    if (s.stunHost.isEmpty() || s.turnHost.isEmpty()) return std::nullopt;
    return s;
}

QJsonArray CallRelaySettings::iceServers() const {
    auto turn = [this](const QString& url) {
        return QJsonObject{{QStringLiteral("urls"), url},
                           {QStringLiteral("username"), turnUsername},
                           {QStringLiteral("credential"), turnCredential}};
    };
    return QJsonArray{QJsonObject{{QStringLiteral("urls"), QStringLiteral("stun:") + stunHost + QStringLiteral(":80")}},
                      turn(QStringLiteral("turn:") + turnHost + QStringLiteral(":80")),
                      turn(QStringLiteral("turn:") + turnHost + QStringLiteral(":80?transport=tcp")),
                      turn(QStringLiteral("turn:") + turnHost + QStringLiteral(":443")),
                      turn(QStringLiteral("turns:") + turnHost + QStringLiteral(":443?transport=tcp"))};
}

TurnCredentialsService::TurnCredentialsService(Fetch fetch, std::optional<CallRelaySettings> configured)
    : fetch_(std::move(fetch)), configured_(std::move(configured)) {}

TurnCredentialsService TurnCredentialsService::overBackend() {
    return TurnCredentialsService(
        []() -> QCoro::Task<QJsonArray> {
            // An answer that is not a JSON array becomes an empty one here, which getIceServers
            // treats like a failed fetch.
            const QJsonValue list = co_await supabase::SupabaseClient::instance().rpc(QStringLiteral("turn_credentials"));
            co_return list.toArray();
        },
        CallRelaySettings::fromEnvironment());
}

QCoro::Task<QJsonArray> TurnCredentialsService::getIceServers() {
    const qint64 now = core::clock().monotonicMs();
    // The age comes from the monotonic clock, so changing the system time does not affect it. A
    // list 3,599,999 ms old is still served; one 3,600,000 ms old is fetched again.
    if (served_ && now - servedAtMs_ < kFreshMs) {
        // co_return of an lvalue moves it out: the cache would be empty for the next call.
        QJsonArray served = *served_;
        co_return served;
    }
    QJsonArray list;
    try {
        if (fetch_) list = co_await core::withTimeout(fetch_(), kFetchTimeoutMs);
    } catch (...) {
        Logger::debug(QStringLiteral("TURN: relay list from the backend failed: ") + core::currentExceptionText());
    }
    // Only the backend's own list is kept: a failed or empty answer is asked again by the
    // next call, not served for an hour.
    if (!list.isEmpty()) {
        served_ = list;
        // The clock is read again because the fetch may have taken seconds: the hour counts from
        // the list's arrival.
        servedAtMs_ = core::clock().monotonicMs();
    } else if (configured_) {
        list = configured_->iceServers();
    }
    Logger::debug(QStringLiteral("TURN: serving ") + QString::number(list.size()) + QStringLiteral(" ICE server entries"));
    co_return list;
}

}  // namespace velm::chat
