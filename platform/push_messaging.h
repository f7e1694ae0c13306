#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace velm::platform {

class PushMessagingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The push facility: this device's token for the push service, the token's renewals, and
// whether the user allows notifications. The default has no push service, as on the
// desktop: every token request fails.
class PushMessaging {
public:
    virtual ~PushMessaging() = default;
    // The token, none when the service issued none; throws PushMessagingError when there
    // is no push service.
    virtual QCoro::Task<std::optional<QString>> getToken();
    // "authorized", "denied", "notDetermined", ...
    virtual QString authorizationStatus() const;
    // Called with each new token the service issues; the default never calls it.
    virtual void setTokenRefreshHandler(std::function<void(QString token)> handler);

    // The facility in force: the installed one (not owned), else the default.
    static PushMessaging& instance();
    static void install(PushMessaging* facility);
};

}  // namespace velm::platform
