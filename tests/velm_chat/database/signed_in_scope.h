#pragma once

#include "tests/support/task_runner.h"
#include "tests/velm_chat/database/chat_db_fixture.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_session.h"

namespace velm::test {

// An account signed in on this thread while the scope lives (A unless named): the folders
// of media, temporary copies and caches are its own. Declared after the folders it uses.
class SignedInScope {
public:
    explicit SignedInScope(const QString& owner = kOwnerA) {
        runTask(chat::ChatSession::install(chat::AccountId(owner), chat::SessionOwner::host));
    }
    ~SignedInScope() { runTask(chat::ChatSession::uninstall()); }
    SignedInScope(const SignedInScope&) = delete;
    SignedInScope& operator=(const SignedInScope&) = delete;
};

}  // namespace velm::test
