/*
 * Keeps one refresh token per account in the secure store and spends it later to revoke a device
 * in that account's name. settle trades the stored token for a fresh session, stores the renewed
 * token, asks for the revoke and then logs that session out; each step needs the result of the one
 * before. The functions share nothing in memory: the store entry named by tokenEntry is the only
 * link between keep, settle and discardAllBut. Failures of the store or of a request are logged
 * and turned into an outcome instead of being thrown.
 */
#include "velm_chat/services/session/owed_device_revoke.h"

#include "core/async.h"
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "velm_chat/utils/logger.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace velm::chat::owed_device_revoke {

namespace {

// Set on each request, not on settle as a whole, which makes up to three calls one after another.
constexpr qint64 kCallTimeoutMs = 15000;

// A call of the backend with the given bearer (the anonymous key when none); none when the
// server could not be reached or answered with a server error.
QCoro::Task<std::optional<supabase::HttpResponse>> call(QString path, QString query, QJsonObject body,
                                                        std::optional<QString> bearer) {
    // current-session: only the backend's address, key and transport, alike for every account;
    // the call carries its own token
    supabase::SupabaseClient& client = supabase::SupabaseClient::instance();
    QUrl url = client.url();
    // Appended to the client's own path, so a base address with a prefix keeps it: "/api" and
    // "/auth/v1/token" give "/api/auth/v1/token".
    url.setPath(url.path() + path);
    if (!query.isEmpty()) url.setQuery(query);
    supabase::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.timeoutMs = kCallTimeoutMs;
    request.setHeader("apikey", client.anonKey().toUtf8());
    request.setHeader("Authorization", "Bearer " + bearer.value_or(client.anonKey()).toUtf8());
    request.setHeader("Content-Type", "application/json");
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    std::shared_ptr<supabase::HttpTransport> transport = client.transport();
    supabase::HttpResponse response;
    try {
        response = co_await transport->send(std::move(request));
    } catch (...) {
        Logger::warning(QStringLiteral("SIGNOUT: owed revoke: ") + path + QStringLiteral(" unreachable: ") +
                        core::currentExceptionText());
        co_return std::nullopt;
    }
    // Treated like a failed send: a 503 comes back as none, while a 400 is returned for settle to
    // judge.
    if (response.status == 0 || response.status >= 500) co_return std::nullopt;
    co_return response;
}

QCoro::Task<> forget(QString userId) {
    try {
        co_await platform::SecureStore::instance().remove(tokenEntry(userId));
    } catch (...) {
        Logger::warning(QStringLiteral("SIGNOUT: owed revoke token not removed: ") + core::currentExceptionText());
    }
}

}  // namespace

// With an empty id this gives the bare prefix, which discardAllBut uses to recognise the entries
// and cut the ids out of them.
QString tokenEntry(const QString& userId) { return QStringLiteral("owed_revoke_refresh_token_") + userId; }

QCoro::Task<> keep(QString userId, QString refreshToken) {
    // settle passes the renewed token on unchecked, so a renewal answer without one stops here and
    // leaves the earlier entry as it was.
    if (userId.isEmpty() || refreshToken.isEmpty()) co_return;
    try {
        co_await platform::SecureStore::instance().write(tokenEntry(userId), refreshToken);
    } catch (...) {
        Logger::warning(QStringLiteral("SIGNOUT: the session for the owed revoke could not be kept: ") +
                        core::currentExceptionText());
    }
}

QCoro::Task<Outcome> settle(QString userId, QString deviceId) {
    std::optional<QString> token;
    try {
        token = co_await platform::SecureStore::instance().read(tokenEntry(userId));
    } catch (...) {
        Logger::warning(QStringLiteral("SIGNOUT: owed revoke token unreadable: ") + core::currentExceptionText());
        // A failed read does not show that the entry is absent, so the revoke stays owed.
        co_return Outcome::stillOwed;
    }
    // Tested before the first call, so the stored token is not spent when there is no device to
    // name.
    if (!token || token->isEmpty() || deviceId.isEmpty()) co_return Outcome::nothingKept;

    const QJsonObject grant{{"refresh_token", *token}};
    auto renewing = call(QStringLiteral("/auth/v1/token"), QStringLiteral("grant_type=refresh_token"), grant, std::nullopt);
    const std::optional<supabase::HttpResponse> renewed = co_await std::move(renewing);
    if (!renewed) co_return Outcome::stillOwed;
    // A body that is not a JSON object gives an empty object here, so access stays empty and the
    // answer is handled as a refusal.
    const QJsonObject session = QJsonDocument::fromJson(renewed->body).object();
    const QString access = session.value(QStringLiteral("access_token")).toString();
    const QString next = session.value(QStringLiteral("refresh_token")).toString();
    const QString subject = session.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toString();
    if (renewed->status >= 300 || access.isEmpty() || subject != userId) {
        // The session ended on the server (or is not the account's): nothing to sign in with.
        Logger::warning(QStringLiteral("SIGNOUT: owed revoke for ") + userId + QStringLiteral(": the kept session was refused (") +
                        QString::number(renewed->status) + QStringLiteral(")"));
        co_await forget(userId);
        co_return Outcome::nothingKept;
    }
    // The old token is spent: the renewed one waits if the revoke cannot be made now.
    co_await keep(userId, next);

    const QJsonObject device{{"p_device_id", deviceId}};
    auto revoking = call(QStringLiteral("/rest/v1/rpc/revoke_account_device"), QString(), device, access);
    const std::optional<supabase::HttpResponse> revoke = co_await std::move(revoking);
    if (!revoke) co_return Outcome::stillOwed;
    // A device the server does not know needs no revoke: a 400 with this code goes on as done, a
    // 400 without it stays owed.
    const bool unknown = revoke->body.contains("velm_code=unknown_device");
    if (revoke->status >= 300 && !unknown) {
        Logger::warning(QStringLiteral("SIGNOUT: owed revoke of ") + deviceId + QStringLiteral(" refused (") +
                        QString::number(revoke->status) + QStringLiteral(")"));
        co_return Outcome::stillOwed;
    }
    Logger::info(QStringLiteral("SIGNOUT: owed registry revoke for ") + deviceId + QStringLiteral(" done at start"));
    // The side session ends on the server too; its token is of no further use.
    auto ending = call(QStringLiteral("/auth/v1/logout"), QString(), QJsonObject(), access);
    // Must follow the revoke, which needs the same access token. The answer is ignored, since the
    // device is already gone and the outcome no longer depends on it.
    co_await std::move(ending);
    co_await forget(userId);
    co_return Outcome::revoked;
}

QCoro::Task<> discardAllBut(QStringList owing) {
    const QString prefix = tokenEntry(QString());
    QStringList entries;
    try {
        entries = co_await platform::SecureStore::instance().keys();
    } catch (...) {
        Logger::warning(QStringLiteral("SIGNOUT: kept sessions not listed: ") + core::currentExceptionText());
        co_return;
    }
    for (const QString& entry : entries) {
        // The store also holds entries of other code, so only prefixed ones are considered:
        // "owed_revoke_refresh_token_42" gives "42", and is removed unless owing contains "42".
        if (!entry.startsWith(prefix) || owing.contains(entry.mid(prefix.size()))) continue;
        co_await forget(entry.mid(prefix.size()));
    }
}

}  // namespace velm::chat::owed_device_revoke
