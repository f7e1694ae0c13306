#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

// This device's push token on the backend (a row of "user_devices" per user and
// installation, and the token on the user's profile), so that pushes can wake it. The
// desktop's push facility issues no token: its request fails and nothing is registered.
namespace velm::chat::push_token_registration {

inline constexpr qint64 kFreshForMs = 604800000;  // 7 days
inline const QString kClientKind = QStringLiteral("velm");

// Asks the push facility for the token and registers it; a failure is logged. Never throws.
QCoro::Task<> fetchAndSaveToken();
// The token for the signed-in user, skipped while the same token of the same user was
// saved less than 7 days ago. Never throws; a failed save is tried again next time.
QCoro::Task<> saveTokenToSupabase(QString token);
// Removes the registration of this device's token and of the user; on a failed token
// request nothing is removed. Never throws.
QCoro::Task<> clearToken();

// The first 20 characters and "...": a token is never logged whole.
QString tokenPrefix(const QString& token);

}  // namespace velm::chat::push_token_registration
