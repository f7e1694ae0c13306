#pragma once

#include "core/date_time.h"

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

struct SecureTokenData {
    QString accessToken;
    QString refreshToken;
    QString userId;
    int version = 0;
    std::optional<core::DateTime> lastRefresh;
};

// The backend session of the signed-in user in the secure store, shared by every thread
// and process of the user, with a version counter that rises on every write. Nothing is
// kept in memory; no lock is taken (token refreshes write under the file lock).
class SecureTokenManager {
public:
    static constexpr const char* kAccessTokenKey = "secure_access_token";
    static constexpr const char* kRefreshTokenKey = "secure_refresh_token";
    static constexpr const char* kUserIdKey = "secure_user_id";
    static constexpr const char* kTokenVersionKey = "secure_token_version";
    static constexpr const char* kLastRefreshKey = "secure_last_refresh";

    static QCoro::Task<std::optional<SecureTokenData>> readTokens();
    static QCoro::Task<bool> writeTokens(QString accessToken, QString refreshToken, QString userId);
    // writeTokens for the token refresh, which read the set under the file lock before its
    // network call: the old refresh token (for the log) comes from that read instead of
    // being read again. The version is read again: the lock keeps out other refreshes, not
    // a sign-in stored meanwhile, and the version must rise on every write. The five writes
    // and the read-back of both tokens are writeTokens' own. Answers the version written,
    // none when a write failed or the read-back differs.
    static QCoro::Task<std::optional<int>> writeTokensAfter(SecureTokenData previous, QString accessToken,
                                                            QString refreshToken, QString userId);
    static QCoro::Task<bool> hasTokens();
    static QCoro::Task<> clearTokens();
    static QCoro::Task<int> getCurrentVersion();
    // True when the token expires within bufferMinutes or its expiry cannot be read.
    static bool isTokenExpiringSoon(const QString& accessToken, int bufferMinutes = 2);

private:
    static QCoro::Task<int> readVersion();
    static QCoro::Task<std::optional<int>> writeSet(int version, std::optional<QString> oldRefresh, QString accessToken,
                                                    QString refreshToken, QString userId);
};

}  // namespace velm::chat
