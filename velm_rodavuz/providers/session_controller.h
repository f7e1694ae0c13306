#pragma once

#include "velm_chat/database/account_id.h"

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

// What the session controller drives: the remembered account and the main thread's chat
// database binding. The default is the chat library's; tests record the calls.
class SessionBinding {
public:
    virtual ~SessionBinding() = default;
    virtual QCoro::Task<std::optional<chat::AccountId>> readAccount() = 0;
    virtual QCoro::Task<> writeAccount(chat::AccountId account) = 0;
    virtual QCoro::Task<> clearAccount() = 0;
    // False when no session could be installed.
    virtual QCoro::Task<bool> install(chat::AccountId account) = 0;
    virtual QCoro::Task<> uninstall() = 0;
};

// Binds the signed-in account's chat database to the main thread. The account pointer is
// cleared before an old database is released and written before a new one is opened, so a
// crash in between never leaves the pointer naming a database that is not in use.
namespace SessionController {
QCoro::Task<> restore();
QCoro::Task<> signIn(chat::AccountId account);
QCoro::Task<> switchTo(chat::AccountId account);
QCoro::Task<> signOut();

// Tests: replaces the binding (not owned); nullptr restores the chat library's.
void setBindingForTesting(SessionBinding* binding);
}  // namespace SessionController

}  // namespace velm::app
