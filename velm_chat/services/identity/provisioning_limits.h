#pragma once

#include <QString>

namespace velm::chat::provisioning_limits {

inline constexpr int kStartsPerHour = 10;
inline constexpr int kUsedCodesKept = 50;

QString attemptsKey(const QString& userId);
QString usedCodesKey(const QString& userId);

// Records a linking start of this device; false (nothing written) when ten started within
// the last hour. An unusable preferences store allows the start.
bool chargeAttempt(const QString& userId);
bool codeWasUsed(const QString& userId, const QString& code);
void markCodeUsed(const QString& userId, const QString& code);

}  // namespace velm::chat::provisioning_limits
