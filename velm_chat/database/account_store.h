#pragma once

#include "velm_chat/database/account_id.h"

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// Remembers across runs which account is signed in, in two preference keys. Never fails:
// preference failures are logged as warnings.
namespace AccountStore {
QCoro::Task<std::optional<AccountId>> read();
QCoro::Task<> write(AccountId account);
QCoro::Task<> clear();
// The remembered account's owner id, none when nothing is remembered.
QCoro::Task<std::optional<QString>> storedOwner();
}  // namespace AccountStore

}  // namespace velm::chat
