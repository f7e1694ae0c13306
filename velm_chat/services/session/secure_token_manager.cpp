/*
 * Stores one session as five separate secure-store entries, reads and clears them, and judges from
 * an access token's expiry whether it needs renewal. Both public write methods read the stored
 * version first and pass it to writeSet, which stores the next number and reads both tokens back
 * before it reports success. Each call goes to the store anew, so a caller that needs a read and a
 * later write to be one step must hold a lock around both. Store exceptions do not leave the
 * public methods; they become none, false or 0, or just a log entry when clearing.
 */
#include "velm_chat/services/session/secure_token_manager.h"

#include "core/async.h"
#include "core/clock.h"
#include "platform/secure_store.h"
#include "supabase/auth_session.h"
#include "velm_chat/utils/auth_logger.h"
#include "velm_chat/utils/logger.h"

#include <QJsonObject>
#include <QJsonValue>

#include <stdexcept>

namespace velm::chat {

namespace {
platform::SecureStore& store() { return platform::SecureStore::instance(); }
QString key(const char* k) { return QString::fromLatin1(k); }

// "absent" and text that is not a decimal integer both count as 0.
int parseVersion(const std::optional<QString>& text) {
    // "7" gives 7; empty text, "abc" or a number too large for int gives 0, so the next write
    // stores version 1.
    if (!text) return 0;
    bool ok = false;
    const int v = text->toInt(&ok, 10);
    return ok ? v : 0;
}

// The "exp" claim of a three-part token; none when the claim is absent. Throws on a
// payload that cannot be decoded or an "exp" that is not an integer.
std::optional<qint64> expiryClaim(const QString& token) {
    const auto claims = supabase::jwt::claims(token);
    // The exceptions thrown here end in isTokenExpiringSoon, which answers true for them.
    if (!claims) throw std::runtime_error("FormatException: the token payload is not a JSON object");
    // The type of the value decides: 1700000000 is accepted, while 1700000000.5 or the same digits
    // in quotes throw.
    const QJsonValue exp = claims->value(QStringLiteral("exp"));
    if (exp.isUndefined() || exp.isNull()) return std::nullopt;
    // Qt keeps integers written without fraction or exponent as integers.
    if (exp.toVariant().typeId() != QMetaType::LongLong) throw std::runtime_error("exp is not an integer");
    return exp.toInteger();
}
}  // namespace

QCoro::Task<std::optional<SecureTokenData>> SecureTokenManager::readTokens() {
    QString error;
    try {
        const auto access = co_await store().read(key(kAccessTokenKey));
        const auto refresh = co_await store().read(key(kRefreshTokenKey));
        const auto userId = co_await store().read(key(kUserIdKey));
        const auto version = co_await store().read(key(kTokenVersionKey));
        const auto lastRefresh = co_await store().read(key(kLastRefreshKey));
        // Only the two tokens are required. A missing user id becomes an empty string, a missing
        // version 0, and a missing or unparsable refresh time stays unset.
        if (!access || !refresh) {
            Logger::warning(QStringLiteral("SECURE: No tokens found in secure storage"));
            AuthLogger::trail(AuthLogger::log(QStringLiteral("TOKEN_READ: No tokens found")));
            co_return std::nullopt;
        }
        SecureTokenData data;
        data.accessToken = *access;
        data.refreshToken = *refresh;
        data.userId = userId.value_or(QString());
        data.version = parseVersion(version);
        if (lastRefresh) data.lastRefresh = core::DateTime::tryParse(*lastRefresh);
        Logger::info(QStringLiteral("SECURE: Tokens loaded (version %1)").arg(data.version));
        Logger::info(QStringLiteral("   Refresh token: ") + AuthLogger::tokenHash(data.refreshToken));
        co_return data;
    } catch (...) {
        error = core::currentExceptionText();
    }
    Logger::error(QStringLiteral("SECURE: Error reading tokens: ") + error);
    AuthLogger::trail(AuthLogger::log(QStringLiteral("TOKEN_READ: ERROR ") + error));
    // The caller gets none both for a missing set and for a failed read; only the log tells them
    // apart.
    co_return std::nullopt;
}

QCoro::Task<bool> SecureTokenManager::writeTokens(QString accessToken, QString refreshToken, QString userId) {
    int n = 0;
    std::optional<QString> oldRefresh;
    std::optional<QString> error;
    try {
        // Both reads come before any write, so a store that fails here leaves the old set
        // untouched. The old refresh token is needed just for its hash in the log trail.
        n = parseVersion(co_await store().read(key(kTokenVersionKey)));
        oldRefresh = co_await store().read(key(kRefreshTokenKey));
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (error) {
        Logger::error(QStringLiteral("SECURE: Error writing tokens: ") + *error);
        AuthLogger::trail(AuthLogger::log(QStringLiteral("TOKEN_WRITE: ERROR ") + *error));
        co_return false;
    }
    const std::optional<int> written = co_await writeSet(n, std::move(oldRefresh), accessToken, refreshToken, userId);
    co_return written.has_value();
}

QCoro::Task<std::optional<int>> SecureTokenManager::writeTokensAfter(SecureTokenData previous, QString accessToken,
                                                                     QString refreshToken, QString userId) {
    int n = 0;
    std::optional<QString> error;
    try {
        n = parseVersion(co_await store().read(key(kTokenVersionKey)));
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (error) {
        Logger::error(QStringLiteral("SECURE: Error writing tokens: ") + *error);
        AuthLogger::trail(AuthLogger::log(QStringLiteral("TOKEN_WRITE: ERROR ") + *error));
        co_return std::nullopt;
    }
    // previous.version is not used: if previous was read at version 4 and a sign-in has stored 5
    // since, n is 5 and the set is written as 6.
    co_return co_await writeSet(n, std::optional<QString>(previous.refreshToken), accessToken, refreshToken, userId);
}

// Shared by both write methods. n is the version found in the store, not the one to write, and
// oldRefresh serves only the log trail. The result is the version written, or none.
QCoro::Task<std::optional<int>> SecureTokenManager::writeSet(int n, std::optional<QString> oldRefresh, QString accessToken,
                                                             QString refreshToken, QString userId) {
    QString error;
    try {
        const int next = n + 1;
        Logger::info(QStringLiteral("SECURE: Writing tokens with version %1").arg(next));
        AuthLogger::trail(AuthLogger::log(QStringLiteral("TOKEN_WRITE: v%1->v%2 old=%3 new=%4 user=%5")
                           .arg(QString::number(n), QString::number(next), AuthLogger::tokenHash(oldRefresh),
                                AuthLogger::tokenHash(refreshToken), userId)));

        // The tokens go first and the version after them, so when a token write throws, the stored
        // version keeps its old number. Writes already made are not rolled back.
        co_await store().write(key(kAccessTokenKey), accessToken);
        co_await store().write(key(kRefreshTokenKey), refreshToken);
        co_await store().write(key(kUserIdKey), userId);
        co_await store().write(key(kTokenVersionKey), QString::number(next));
        co_await store().write(key(kLastRefreshKey), core::DateTime::now().toIso8601String());

        const auto savedAccess = co_await store().read(key(kAccessTokenKey));
        const auto savedRefresh = co_await store().read(key(kRefreshTokenKey));
        // An entry that is missing on read-back compares unequal to the expected text and so
        // counts as a failed write. Only the tokens are compared, not the user id, version or
        // time.
        if (savedAccess == accessToken && savedRefresh == refreshToken) {
            Logger::info(QStringLiteral("SECURE: Tokens saved and verified (version %1)").arg(next));
            Logger::info(QStringLiteral("   Refresh token: ") + AuthLogger::tokenHash(refreshToken));
            AuthLogger::trail(AuthLogger::log(QStringLiteral("TOKEN_WRITE: OK version=%1 refresh=%2").arg(QString::number(next), AuthLogger::tokenHash(refreshToken))));
            co_return std::optional<int>(next);
        }
        Logger::error(QStringLiteral("CRITICAL: Secure storage write verification FAILED"));
        // Lengths are logged instead of the tokens; a missing entry shows as 0.
        Logger::error(QStringLiteral("   Access token length expected: %1").arg(accessToken.size()));
        Logger::error(QStringLiteral("   Access token length saved: %1").arg(savedAccess ? savedAccess->size() : 0));
        Logger::error(QStringLiteral("   Refresh token length expected: %1").arg(refreshToken.size()));
        Logger::error(QStringLiteral("   Refresh token length saved: %1").arg(savedRefresh ? savedRefresh->size() : 0));
        AuthLogger::trail(AuthLogger::log(QStringLiteral("TOKEN_WRITE: FAILED verification failed for version %1").arg(next)));
        co_return std::nullopt;
    } catch (...) {
        error = core::currentExceptionText();
    }
    Logger::error(QStringLiteral("SECURE: Error writing tokens: ") + error);
    AuthLogger::trail(AuthLogger::log(QStringLiteral("TOKEN_WRITE: ERROR ") + error));
    co_return std::nullopt;
}

QCoro::Task<bool> SecureTokenManager::hasTokens() {
    try {
        const auto access = co_await store().read(key(kAccessTokenKey));
        const auto refresh = co_await store().read(key(kRefreshTokenKey));
        // Tests presence alone, not expiry or content. A store failure also answers false, without
        // a log entry.
        co_return access.has_value() && refresh.has_value();
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<> SecureTokenManager::clearTokens() {
    try {
        // The first removal that throws ends the loop and leaves the later keys in place. The
        // version goes too, so the first write after a full clear starts again at 1.
        for (const char* k : {kAccessTokenKey, kRefreshTokenKey, kUserIdKey, kTokenVersionKey, kLastRefreshKey}) {
            co_await store().remove(key(k));
        }
        Logger::info(QStringLiteral("SECURE: All tokens cleared from secure storage"));
    } catch (...) {
        Logger::error(QStringLiteral("SECURE: Error clearing tokens: ") + core::currentExceptionText());
    }
}

QCoro::Task<int> SecureTokenManager::getCurrentVersion() {
    try {
        co_return co_await readVersion();
    } catch (...) {
        // 0 stands for no version, unreadable text and a failed read alike.
        co_return 0;
    }
}

// Lets store exceptions through; getCurrentVersion turns them into 0.
QCoro::Task<int> SecureTokenManager::readVersion() { co_return parseVersion(co_await store().read(key(kTokenVersionKey))); }

bool SecureTokenManager::isTokenExpiringSoon(const QString& accessToken, int bufferMinutes) {
    const QStringList parts = accessToken.split(QLatin1Char('.'));
    // Text without exactly three dot-separated parts has no readable expiry, so the answer leans
    // towards renewing, as it does for a missing claim.
    if (parts.size() != 3) return true;
    try {
        const auto exp = expiryClaim(accessToken);
        if (!exp) return true;
        // The claim is in seconds and the clock in microseconds, hence the factor of one million.
        const qint64 remainingMicros = *exp * 1000000 - core::clock().nowMicros();
        const qint64 minutes = remainingMicros / 60000000;  // toward zero
        // Whole minutes are compared. With a buffer of 2, 119 seconds left count as 1 minute and
        // need a refresh, while 120 seconds count as 2 and do not.
        const bool needsRefresh = minutes < bufferMinutes;
        Logger::info(QStringLiteral("SECURE: Token expires in %1 minutes (%2h), buffer=%3min, needsRefresh=%4")
                         .arg(QString::number(minutes), QString::number(double(minutes) / 60.0, 'f', 1),
                              QString::number(bufferMinutes), needsRefresh ? QStringLiteral("true") : QStringLiteral("false")));
        return needsRefresh;
    } catch (...) {
        Logger::error(QStringLiteral("SECURE: Error checking token expiry: ") + core::currentExceptionText());
        return true;
    }
}

}  // namespace velm::chat
