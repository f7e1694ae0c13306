#pragma once

#include <QString>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

namespace velm::app {

// Writes the current-user marker into the chat database of the account whose session is
// bound on this thread. Never deletes anything.
namespace DatabaseInitializer {
inline constexpr qint64 kBindingWaitMs = 5000;
inline constexpr qint64 kBindingPollMs = 50;
// Waits up to kBindingWaitMs for the account's session to be bound, then logs and writes
// nothing when no session, or another account's, is bound; rethrows a failure of the write.
QCoro::Task<> initializeWithUser(QString displayName, QString email, QString userId, QString username);
}  // namespace DatabaseInitializer

}  // namespace velm::app
