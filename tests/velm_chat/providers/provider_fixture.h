#pragma once

#include "core/providers.h"
#include "velm_chat/database/chat_session.h"
#include "tests/velm_chat/services/session_upkeep_fixture.h"

namespace velm::test {

// A host session of account A and a provider scope over it; switching installs another
// account the way a sign-in does (release, then install).
class ProviderTest : public SessionUpkeepTest {
protected:
    ~ProviderTest() override { settle(); }

    void switchTo(const QString& owner) {
        signOut();
        reinstall(owner);
    }
    void reinstall(const QString& owner) {
        run(chat::ChatSession::install(chat::AccountId(owner), chat::SessionOwner::host));
    }
    // Lets deferred reads, live-query re-runs and the 16 ms merges run.
    void settle(qint64 ms = 40) { clock.clock.advance(ms); }

    core::ProviderScope scope;
};

}  // namespace velm::test
