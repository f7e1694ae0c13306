#pragma once

#include <QString>

namespace velm::chat {

// The outcome of a token refresh. alreadyRefreshed: this call made no backend refresh
// (the tokens were fresh or renewed by someone else).
struct TokenRefreshResult {
    bool success = false;
    QString accessToken;
    QString refreshToken;
    bool alreadyRefreshed = false;
    QString error;

    static TokenRefreshResult succeeded(QString accessToken, QString refreshToken, bool alreadyRefreshed) {
        return {true, std::move(accessToken), std::move(refreshToken), alreadyRefreshed, {}};
    }
    static TokenRefreshResult failed(QString error) { return {false, {}, {}, false, std::move(error)}; }
};

}  // namespace velm::chat
