#pragma once

#include <QStringList>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::app {

class AuthWrapperServices;

// The school module's part of an account's session in the shell.
namespace school_session {

// After a sign-in: the school sync runs (its timer and a first pass) only for a parent; a
// failed check starts nothing. `wanted` says whether the shell still wants the answer once
// the check is back.
QCoro::Task<> startForParent(std::shared_ptr<AuthWrapperServices> services, std::function<bool()> wanted);

// At sign-out, in this order: the sync's timer stops (no pass can refill what goes next),
// the school data goes, then the cached parent flags of the given accounts.
QCoro::Task<> end(std::shared_ptr<AuthWrapperServices> services, QStringList userIds);

}  // namespace school_session

}  // namespace velm::app
