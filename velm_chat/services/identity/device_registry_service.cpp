/*
 * Keeps this computer's row in the account's device list: registers it, refreshes it, sends
 * heartbeats, and lists, checks and revokes devices. Registration tries an insert and turns to a
 * refresh when the id already exists. Most calls first compare the given user with the backend's
 * session, so a call left over from another account sends nothing. Failures are mostly logged and
 * answered as none or false, while listing throws. Signs that this device was removed, met while
 * registering, refreshing or sending a heartbeat, are reported to device_removal.
 */
#include "velm_chat/services/identity/device_registry_service.h"

#include "core/async.h"
#include "core/date_time.h"
#include "platform/secure_store.h"
#include "supabase/errors.h"
#include "velm_chat/services/identity/device_registry_backend.h"
#include "velm_chat/services/identity/device_naming.h"
#include "velm_chat/services/session/device_removal.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"

#include <QStringList>

namespace velm::chat {

namespace {

// Null until install is called. The pointer is not owned here, so the installed service must
// outlive its use.
DeviceRegistryService* g_instance = nullptr;

// Matching is exact and case-sensitive: "linux" passes, "Linux" is refused before any request is
// made.
const QStringList kPlatforms{QStringLiteral("android"), QStringLiteral("ios"), QStringLiteral("windows"),
                             QStringLiteral("macos"), QStringLiteral("linux")};
const QStringList kOrigins{QStringLiteral("bootstrap"), QStringLiteral("link")};

// Formats a list for the log: kOrigins becomes {"bootstrap", "link"}.
QString setText(const QStringList& values) {
    QStringList quoted;
    for (const auto& v : values) quoted << QLatin1Char('"') + v + QLatin1Char('"');
    return QLatin1Char('{') + quoted.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// A refusal because this device was removed tells the application to stop it.
void reportWhenRemoved(const QString& userId, const QString& error) {
    if (device_removal::isRemovalRefusal(error)) device_removal::report(userId);
}

QString nowIso() { return core::DateTime::nowUtc().toIso8601String(); }

// Absent and empty values leave the key out altogether, so a refresh never sends a blank in place
// of a stored name or version.
void addWhenNonEmpty(QJsonObject& row, const char* column, const std::optional<QString>& value) {
    if (value && !value->isEmpty()) row.insert(QLatin1String(column), *value);
}

}  // namespace

DeviceRegistryService::DeviceRegistryService(std::shared_ptr<DeviceRegistryBackend> backend,
                                             platform::SecureStore* store)
    : backend_(std::move(backend)), store_(store) {}

DeviceRegistryService* DeviceRegistryService::instance() { return g_instance; }
// Also hands the service to DeviceRegistrar, so code that goes through either one reaches the same
// object.
void DeviceRegistryService::install(DeviceRegistryService* service) {
    g_instance = service;
    DeviceRegistrar::install(service);
}

// Drops the id that ensureRegistered answers, so a refused registration is not visible to the
// caller, only in the log.
QCoro::Task<> DeviceRegistryService::registerThisDevice(QString deviceId, QString userId, QString origin) {
    co_await ensureRegistered(std::move(deviceId), platformLabel(), std::move(userId), std::nullopt, std::nullopt,
                              std::move(origin));
}

QString DeviceRegistryService::platformLabel() { return device_naming::thisPlatform(); }

// Being signed out counts as no match.
bool DeviceRegistryService::isSignedInAs(const QString& userId) const {
    const auto signedIn = backend_->signedInUserId();
    return signedIn && *signedIn == userId;
}

// Answers the device id only when the row was inserted now or already belongs to this user and is
// not revoked; every other outcome is none. The checks run from cheap to costly: empty ids,
// platform, origin, session, and only then the backend.
QCoro::Task<std::optional<QString>> DeviceRegistryService::ensureRegistered(QString deviceId, QString platform,
                                                                           QString userId,
                                                                           std::optional<QString> appVersion,
                                                                           std::optional<QString> displayName,
                                                                           QString origin) {
    if (userId.isEmpty() || deviceId.isEmpty()) {
        Logger::warning(QStringLiteral("DEVREG: ensureRegistered called with an empty id — skipped"));
        co_return std::nullopt;
    }
    if (!kPlatforms.contains(platform)) {
        Logger::warning(QStringLiteral("DEVREG: platform \"") + platform + QStringLiteral("\" is not one of ") +
                        setText(kPlatforms) +
                        QStringLiteral(" — not registering (the CHECK constraint would reject it)."));
        co_return std::nullopt;
    }
    if (!kOrigins.contains(origin)) {
        Logger::warning(QStringLiteral("DEVREG: origin \"") + origin + QStringLiteral("\" is not one of ") +
                        setText(kOrigins) + QStringLiteral(" — not registering."));
        co_return std::nullopt;
    }
    // The row carries userId, so it must be the account the session acts for. The value is read
    // here directly, not through isSignedInAs, because the log line names the session's user.
    const auto signedIn = backend_->signedInUserId();
    if (!signedIn || *signedIn != userId) {
        Logger::info(QStringLiteral("DEVREG: not registering ") + deviceId + QStringLiteral(" — session is ") +
                     signedIn.value_or(QStringLiteral("absent")) + QStringLiteral(", not ") + userId);
        co_return std::nullopt;
    }
    QJsonObject row{{QStringLiteral("device_id"), deviceId},
                    {QStringLiteral("user_id"), userId},
                    {QStringLiteral("platform"), platform},
                    {QStringLiteral("origin"), origin}};
    addWhenNonEmpty(row, "display_name", displayName);
    addWhenNonEmpty(row, "app_version", appVersion);
    bool exists = false;
    // Inserting without looking first leaves the decision to the backend's unique key, so no other
    // registration can slip in between a look-up and the insert.
    try {
        auto answer = co_await backend_->insertDevice(row);
        if (answer.success) {
            Logger::info(QStringLiteral("DEVREG: registered ") + deviceId + QStringLiteral(" (") + platform +
                         QStringLiteral(", origin=") + origin + QStringLiteral(") for ") + userId);
            co_return deviceId;
        }
        // A failure can also come back as an answer instead of an exception; it is checked for
        // removal in the same way as a thrown one.
        Logger::warning(QStringLiteral("DEVREG: registration of ") + deviceId + QStringLiteral(" not applied: ") +
                        answer.error);
        reportWhenRemoved(userId, answer.error);
        co_return std::nullopt;
    } catch (const supabase::PostgrestException& e) {
        // A unique violation is the normal case for a device that registered before, and the only
        // error that leads on to the refresh.
        if (!e.isUniqueViolation()) {
            Logger::warning(QStringLiteral("DEVREG: registration of ") + deviceId + QStringLiteral(" failed: ") +
                            e.toString());
            reportWhenRemoved(userId, e.toString());
            co_return std::nullopt;
        }
        // C++ does not allow co_await inside a catch block, so the handler only sets this flag and
        // the refresh is awaited after it.
        exists = true;
    } catch (...) {
        Logger::warning(QStringLiteral("DEVREG: registration of ") + deviceId + QStringLiteral(" failed: ") +
                        core::currentExceptionText());
        co_return std::nullopt;
    }
    if (!exists) co_return std::nullopt;
    auto refreshed = co_await refreshExistingRow(appVersion, deviceId, displayName, userId);
    co_return refreshed;
}

// Second half of ensureRegistered, for an id that is already in the table. It updates the
// last-seen time and any non-empty name or version, then judges the row from what the update
// returns, which saves a separate read.
QCoro::Task<std::optional<QString>> DeviceRegistryService::refreshExistingRow(std::optional<QString> appVersion,
                                                                             QString deviceId,
                                                                             std::optional<QString> displayName,
                                                                             QString userId) {
    QJsonObject change{{QStringLiteral("last_seen_at"), nowIso()}};
    addWhenNonEmpty(change, "display_name", displayName);
    addWhenNonEmpty(change, "app_version", appVersion);
    try {
        auto answer = co_await backend_->refreshDevice(deviceId, userId, change);
        if (!answer.success) {
            Logger::warning(QStringLiteral("DEVREG: ") + deviceId +
                            QStringLiteral(" is already registered but could not be refreshed: ") + answer.error);
            co_return std::nullopt;
        }
        // The update matches on device id and user id together. The insert has just shown that the
        // id exists, so no row hit is taken to mean that it belongs to someone else.
        if (answer.data->isEmpty()) {
            Logger::warning(QStringLiteral("DEVREG: device id ") + deviceId +
                            QStringLiteral(" is registered to a DIFFERENT account — not claiming it for ") + userId +
                            QStringLiteral("."));
            co_return std::nullopt;
        }
        // Only a string counts as a revocation time; null or a missing field means the device is
        // still active.
        const auto revokedAt = answer.data->first().toObject().value(QStringLiteral("revoked_at"));
        if (revokedAt.isString()) {
            Logger::warning(QStringLiteral("DEVREG: ") + deviceId + QStringLiteral(" is registered but REVOKED (at ") +
                            revokedAt.toString() + QStringLiteral(") — treating this device as unregistered."));
            // Here the update succeeded, so there is no error text to examine: the revoked row
            // itself is the sign of removal.
            device_removal::report(userId);
            co_return std::nullopt;
        }
        Logger::info(QStringLiteral("DEVREG: ") + deviceId + QStringLiteral(" already registered for ") + userId +
                     QStringLiteral(" — refreshed"));
        co_return deviceId;
    } catch (...) {
        Logger::warning(QStringLiteral("DEVREG: refresh of ") + deviceId + QStringLiteral(" failed: ") +
                        core::currentExceptionText());
    }
    co_return std::nullopt;
}

// Does nothing without both ids and a matching session. A failure never leaves this method:
// whether answered or thrown, its text is collected in error and handled once below.
QCoro::Task<> DeviceRegistryService::heartbeat(QString deviceId, QString userId) {
    if (deviceId.isEmpty() || userId.isEmpty() || !isSignedInAs(userId)) co_return;
    QString error;
    try {
        auto answer = co_await backend_->recordHeartbeat(deviceId, userId, nowIso());
        if (answer.success) co_return;
        error = answer.error;
    } catch (...) {
        error = core::currentExceptionText();
    }
    // A missed beat is minor and gets a debug line, but its text is still examined, so a running
    // program can learn from a heartbeat that its device was removed.
    Logger::debug(QStringLiteral("DEVREG: heartbeat for ") + deviceId + QStringLiteral(" not recorded: ") + error);
    reportWhenRemoved(userId, error);
}

// The callback holds a bare pointer to this service, which must therefore outlive the timer. Ids
// are copied in, and heartbeat checks the session on each beat, so beats after a sign-out or a
// change of account send nothing.
core::TimerHandle DeviceRegistryService::startHeartbeat(QString deviceId, QString userId) {
    return core::clock().repeating(kHeartbeatIntervalMs, [this, deviceId, userId]() {
        core::start(heartbeat(deviceId, userId), QStringLiteral("device_heartbeat"));
    });
}

// Unlike its neighbours this throws on a wrong session or a failed load, so a caller can tell
// "could not load" from "no devices". An empty user id gives an empty list.
QCoro::Task<QList<LinkedDevice>> DeviceRegistryService::listDevices(QString userId) {
    if (userId.isEmpty()) co_return QList<LinkedDevice>();
    const auto signedIn = backend_->signedInUserId();
    if (!signedIn || *signedIn != userId) {
        throw StateError(QStringLiteral("listDevices(") + userId + QStringLiteral(") called while signed in as ") +
                         signedIn.value_or(QStringLiteral("nobody")));
    }
    auto answer = co_await backend_->listDevices(userId);
    if (!answer.success) {
        throw std::runtime_error((QStringLiteral("Could not load linked devices: ") + answer.error).toStdString());
    }
    // Made without a backend, just to read this computer's key id for the user from the store.
    // Each row is then parsed against that id.
    EncryptionService keys(nullptr, store_);
    const auto thisDevice = co_await keys.readDeviceKeyId(userId);
    QList<LinkedDevice> devices;
    for (const auto& row : *answer.data) devices << LinkedDevice::fromJson(row.toObject(), thisDevice);
    co_return devices;
}

// Has three answers: true for revoked, false for a row without a revocation time, and none when it
// could not be found out. None covers empty ids, another session, a failed query and a missing
// row, so callers must not read it as "not revoked".
QCoro::Task<std::optional<bool>> DeviceRegistryService::isThisDeviceRevoked(QString deviceId, QString userId) {
    if (deviceId.isEmpty() || userId.isEmpty() || !isSignedInAs(userId)) co_return std::nullopt;
    try {
        auto answer = co_await backend_->fetchRevocation(deviceId, userId);
        if (!answer.success || answer.data->isEmpty()) co_return std::nullopt;
        co_return answer.data->first().toObject().value(QStringLiteral("revoked_at")).isString();
    } catch (...) {
        Logger::debug(QStringLiteral("DEVREG: revoked-check for ") + deviceId + QStringLiteral(" failed: ") +
                      core::currentExceptionText());
    }
    co_return std::nullopt;
}

// False covers an empty id, a refusal and an exception alike; the log tells the last two apart. No
// session is compared here, so accepting or refusing the id is left to the backend.
QCoro::Task<bool> DeviceRegistryService::revokeDevice(QString deviceId) {
    if (deviceId.isEmpty()) co_return false;
    try {
        auto answer = co_await backend_->revokeDevice(deviceId);
        if (answer.success) {
            Logger::info(QStringLiteral("DEVREG: revoked ") + deviceId);
            co_return true;
        }
        Logger::warning(QStringLiteral("DEVREG: revoke of ") + deviceId + QStringLiteral(" refused: ") + answer.error);
    } catch (...) {
        Logger::warning(QStringLiteral("DEVREG: revoke of ") + deviceId + QStringLiteral(" failed: ") +
                        core::currentExceptionText());
    }
    co_return false;
}

}  // namespace velm::chat
