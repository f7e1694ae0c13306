/*
 * Registers this installation's push token with the backend and withdraws it again.
 * fetchAndSaveToken obtains the token and hands it to saveTokenToSupabase, which compares it with
 * a record in the preferences and, if needed, upserts the device row, deletes rows marked invalid
 * and copies the token to the profile. The record is written last, so a failed upsert leaves it as
 * it was and the next call tries again. clearToken deletes the rows, empties the profile's token
 * and then drops the record, which makes the next save go through.
 */
#include "velm_chat/services/friendship/push_token_registration.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/date_time.h"
#include "platform/package_info.h"
#include "platform/preferences.h"
#include "platform/push_messaging.h"
#include "supabase/auth_client.h"
#include "supabase/postgrest_query.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/session/signed_in_user.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "velm_chat/utils/logger.h"

#include <QJsonObject>

namespace velm::chat::push_token_registration {

namespace {

// Token, user and time form one record of the last completed save: written together after a save
// and removed together by clearToken. The device identifier is not part of it and stays through a
// sign-out, so the installation keeps its identity for whoever signs in next.
const QString kLastToken = QStringLiteral("last_saved_fcm_token");
const QString kLastUser = QStringLiteral("last_saved_fcm_user_id");
const QString kLastTime = QStringLiteral("last_saved_fcm_timestamp");
const QString kDeviceIdentifier = QStringLiteral("device_identifier");

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Joins version and build number with a plus, so "1.2.0" and "45" give "1.2.0+45"; without a build
// number the version stands alone. A failure gives "unknown" instead of an exception, because a
// missing version must not stop the token from being saved.
QString appVersion() {
    try {
        const platform::PackageInfo info = platform::packageInfo();
        return info.buildNumber.isEmpty() ? info.version : info.version + QLatin1Char('+') + info.buildNumber;
    } catch (...) {
        Logger::warning(QStringLiteral("Could not read the app version: ") + core::currentExceptionText());
        return QStringLiteral("unknown");
    }
}

// Chosen at compile time; a build for neither Windows nor macOS reports "linux".
QString platformName() {
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

// Takes the query by value so that it lives in this coroutine's frame until the request is done.
// The callers build it as a chain inside one statement, whose temporaries are gone before the task
// is awaited.
QCoro::Task<> run(supabase::PostgrestQuery query) {
    auto running = query.execute();
    co_await std::move(running);
}

}  // namespace

QString tokenPrefix(const QString& token) { return token.left(20) + QStringLiteral("..."); }

QCoro::Task<> fetchAndSaveToken() {
    std::optional<QString> token;
    try {
        platform::PushMessaging& push = platform::PushMessaging::instance();
        Logger::info(QStringLiteral("DIAG_TOKEN: permission=") + push.authorizationStatus());
        auto asking = push.getToken();
        token = co_await std::move(asking);
    } catch (...) {
        Logger::info(QStringLiteral("FCM token retrieval failed: ") + core::currentExceptionText());
        Logger::info(QStringLiteral("Local notifications will still work"));
        // Without a token there is nothing to register, and the caller sees a normal return.
        co_return;
    }
    if (!token || token->isEmpty()) {
        Logger::info(QStringLiteral("DIAG_TOKEN: token=NULL"));
        Logger::info(QStringLiteral("Failed to get FCM token - push notifications unavailable"));
        Logger::info(QStringLiteral("Local notifications will still work"));
        co_return;
    }
    Logger::info(QStringLiteral("DIAG_TOKEN: prefix=") + token->left(20));
    Logger::info(QStringLiteral("DIAG_TOKEN: length=") + QString::number(token->size()));
    Logger::info(QStringLiteral("Device FCM Token: ") + tokenPrefix(*token));
    // Stands outside the try block because saveTokenToSupabase handles its own failures.
    co_await saveTokenToSupabase(*token);
}

QCoro::Task<> saveTokenToSupabase(QString token) {
    // Read once, before the first suspension. The row, the clean-up, the profile and the stored
    // record therefore all name the same user, even if the session changes while a request is
    // running.
    const std::optional<QString> user = threadClientUserId();
    if (!user) {
        Logger::info(QStringLiteral("Cannot save FCM token: No authenticated user"));
        co_return;
    }
    QString failure;
    try {
        platform::Preferences& prefs = platform::Preferences::instance();
        const QString lastToken = prefs.getString(kLastToken).value_or(QString());
        const QString lastUser = prefs.getString(kLastUser).value_or(QString());
        // A missing time reads as 0, which makes the age the whole time since the epoch and so
        // counts as stale.
        const qint64 ageMs = core::clock().nowMs() - prefs.getInt(kLastTime).value_or(0);
        const bool changed = lastToken != token;
        const bool userChanged = lastUser != *user;
        const bool stale = ageMs > kFreshForMs;
        // One reason is enough to save. The limit of 604800000 ms is 7 x 24 x 3600 x 1000 and is
        // exceeded only strictly: a save 25 hours old is 90000000 ms, logged as "25.0h" and
        // skipped if token and user still match.
        if (!changed && !userChanged && !stale) {
            Logger::info(QStringLiteral("FCM token unchanged and fresh (") + QString::number(ageMs / 3600000.0, 'f', 1) +
                         QStringLiteral("h ago) — skipping Supabase save"));
            co_return;
        }
        Logger::info(QStringLiteral("FCM token save needed: changed=") + boolText(changed) + QStringLiteral(", userChanged=") +
                     boolText(userChanged) + QStringLiteral(", stale=") + boolText(stale));
        Logger::info(QStringLiteral("Token to save: ") + tokenPrefix(token));
        QString device = prefs.getString(kDeviceIdentifier).value_or(QString());
        if (device.isEmpty()) {
            // Made once per installation and then reused, even after the token changes. At clock
            // 5000 a token starting "abcdefgh" gives "velm_5000_abcdefgh".
            device = kClientKind + QLatin1Char('_') + QString::number(core::clock().nowMs()) + QLatin1Char('_') + token.left(8);
            // Stored before the request, so a retry after a failed upsert uses the same identifier
            // and does not start a second row.
            prefs.setString(kDeviceIdentifier, device);
            Logger::info(QStringLiteral("Generated new device identifier: ") + device);
        } else {
            Logger::info(QStringLiteral("Using existing device identifier: ") + device);
        }
        // Works on a copy, since the constant also serves as the device type in lower case. The
        // name becomes "Velm Device (windows)", for example.
        QString kindName = kClientKind;
        kindName[0] = kindName[0].toUpper();
        const QJsonObject row{{QStringLiteral("user_id"), *user},
                              {QStringLiteral("fcm_token"), token},
                              {QStringLiteral("device_identifier"), device},
                              {QStringLiteral("device_type"), kClientKind},
                              {QStringLiteral("device_name"), kindName + QStringLiteral(" Device (") + platformName() + QLatin1Char(')')},
                              {QStringLiteral("platform"), platformName()},
                              {QStringLiteral("app_version"), appVersion()},
                              {QStringLiteral("is_active"), true},
                              {QStringLiteral("token_status"), QStringLiteral("active")},
                              {QStringLiteral("last_used_at"), status_update_rpc::iso8601TimestamptzUtc(core::DateTime::now())}};
        Logger::info(QStringLiteral("Upserting device token..."));
        supabase::SupabaseClient& client = supabase::SupabaseClient::instance();
        // User and device identifier together are the conflict key: a new token for the same pair
        // replaces the old row's values, while another user on this installation gets a separate
        // row.
        auto upserting = run(client.from(QStringLiteral("user_devices"))
                         .upsert(row, {QStringLiteral("user_id"), QStringLiteral("device_identifier")}));
        co_await std::move(upserting);
        Logger::info(QStringLiteral("Device token saved successfully"));
        Logger::info(QStringLiteral("Cleaning up invalid tokens..."));
        QString cleanup;
        // This clean-up and the profile update below have handlers of their own. By then the
        // device row is in place, so a failure in either is logged and the save still counts as
        // complete.
        try {
            auto cleaning = run(client.from(QStringLiteral("user_devices"))
                             .remove()
                             .eq(QStringLiteral("user_id"), *user)
                             .eq(QStringLiteral("token_status"), QStringLiteral("invalid")));
            co_await std::move(cleaning);
            Logger::info(QStringLiteral("Invalid tokens cleaned"));
        } catch (...) {
            cleanup = core::currentExceptionText();
        }
        if (!cleanup.isEmpty()) Logger::info(QStringLiteral("Invalid token cleanup skipped (may not exist): ") + cleanup);
        QString profile;
        try {
            auto profiling = run(client.from(QStringLiteral("profiles"))
                             .update(QJsonObject{{QStringLiteral("fcm_token"), token}})
                             .eq(QStringLiteral("id"), *user));
            co_await std::move(profiling);
            Logger::info(QStringLiteral("Profiles table updated"));
        } catch (...) {
            profile = core::currentExceptionText();
        }
        if (!profile.isEmpty()) Logger::info(QStringLiteral("Profile update warning: ") + profile);
        // Reached only when the upsert did not throw. Writing the record any earlier would make
        // the next call take a failed save for a fresh one and skip it for up to seven days.
        prefs.setString(kLastToken, token);
        prefs.setString(kLastUser, *user);
        prefs.setInt(kLastTime, core::clock().nowMs());
        Logger::info(QStringLiteral("TOKEN SAVE: Complete for user: ") + *user);
        co_return;
    } catch (...) {
        failure = core::currentExceptionText();
    }
    Logger::error(QStringLiteral("Error saving FCM token: ") + failure);
}

QCoro::Task<> clearToken() {
    QString failure;
    try {
        // Taken before the token request suspends, so the clearing below applies to the user who
        // was signed in when the call began.
        const std::optional<QString> user = threadClientUserId();
        supabase::SupabaseClient& client = supabase::SupabaseClient::instance();
        auto asking = platform::PushMessaging::instance().getToken();
        const std::optional<QString> token = co_await std::move(asking);
        Logger::info(QStringLiteral("Clearing FCM token from Supabase for user: ") + user.value_or(QStringLiteral("null")));
        Logger::info(QStringLiteral("Current device FCM token: ") + tokenPrefix(token.value_or(QString())));
        // An empty token must not become a filter, as it would match rows by an empty value
        // instead of by this device.
        if (token && !token->isEmpty()) {
            // Row-level security keeps it to the caller's own rows. A profile's token is not
            // even readable as a filter: the profile is cleared by its id below.
            auto clearingDevices = run(client.from(QStringLiteral("user_devices")).remove().eq(QStringLiteral("fcm_token"), *token));
            co_await std::move(clearingDevices);
            Logger::info(QStringLiteral("Cleared FCM token from user_devices table"));
        }
        if (user) {
            auto clearingOwnProfile = run(client.from(QStringLiteral("profiles"))
                             .update(QJsonObject{{QStringLiteral("fcm_token"), QJsonValue::Null}})
                             .eq(QStringLiteral("id"), *user));
            co_await std::move(clearingOwnProfile);
            // Filters by user and not by token, so it also takes the user's rows that hold a
            // different token, such as one issued earlier or to another device.
            auto clearingOwnDevices = run(client.from(QStringLiteral("user_devices")).remove().eq(QStringLiteral("user_id"), *user));
            co_await std::move(clearingOwnDevices);
            Logger::info(QStringLiteral("Cleared all tokens for user: ") + *user);
        }
        Logger::info(QStringLiteral("FCM token cleanup completed successfully"));
        platform::Preferences& prefs = platform::Preferences::instance();
        // Comes after the requests, so an exception in one of them leaves the record standing.
        // Once it is gone, the next save finds no last token, sees a change and registers again
        // even within the seven days.
        prefs.remove(kLastToken);
        prefs.remove(kLastUser);
        prefs.remove(kLastTime);
        co_return;
    } catch (...) {
        failure = core::currentExceptionText();
    }
    Logger::error(QStringLiteral("Error clearing FCM token: ") + failure);
}

}  // namespace velm::chat::push_token_registration
