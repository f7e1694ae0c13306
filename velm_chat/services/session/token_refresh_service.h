#pragma once

#include "velm_chat/services/session/token_refresh_result.h"

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class TokenRefreshBackend;
struct SecureTokenData;

// Renews the stored session under the cross-process file lock so that a refresh token,
// which the backend accepts once, is never spent twice. Failures are answered as results;
// only a lock that cannot be taken is thrown.
class TokenRefreshService {
public:
    static constexpr qint64 kRefreshTimeoutMs = 10000;
    static constexpr qint64 kRecentRefreshMicros = 30LL * 1000000;
    static constexpr int kPolls = 20;
    static constexpr qint64 kPollIntervalMs = 100;

    // The backend client of the calling thread context; nullptr removes it.
    static void setBackend(std::shared_ptr<TokenRefreshBackend> backend);

    static QCoro::Task<TokenRefreshResult> refreshTokens(QString userId, int bufferMinutes = 2,
                                                         QString caller = QStringLiteral("unknown"));

private:
    static QCoro::Task<TokenRefreshResult> refreshLocked(QString userId, int bufferMinutes, QString caller);
    static QCoro::Task<TokenRefreshResult> refreshWithBackend(QString userId, QString caller, SecureTokenData stored);
    static QCoro::Task<TokenRefreshResult> recoverFromUsedToken(QString userId, QString caller);
    static QCoro::Task<std::optional<TokenRefreshResult>> retryRefresh(QString userId);
};

}  // namespace velm::chat
