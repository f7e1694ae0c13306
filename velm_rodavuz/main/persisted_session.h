#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::app {

// Start-up look at the backend client's saved session (kept in the secure store under
// "sb-" + first host label + "-auth-token", never in the plain preferences). A session whose
// access token expires within 5 minutes, cannot be read, or is not a JSON object is removed
// and "session_recovery_pending" is set, so the session is restored from the stored tokens
// instead; with no saved session the flag is set only when tokens are stored.
QCoro::Task<> inspectPersistedSession(QString backendUrl);

inline constexpr const char* kSessionRecoveryPending = "session_recovery_pending";
inline constexpr int kSessionExpiryBufferMinutes = 5;

}  // namespace velm::app
