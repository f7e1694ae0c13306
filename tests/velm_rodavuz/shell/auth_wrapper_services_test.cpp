#include "velm_rodavuz/shell/auth_wrapper.h"

#include "velm_chat/services/sync/sync_prevention_manager.h"

#include <gtest/gtest.h>

namespace velm::app {
namespace {

// The routing's block is the one the catch-up sync reads: a device without the account
// key does not store what it cannot read and move its cursor past it.
TEST(ChatAuthWrapperServices, TheSyncBlockIsTheOneTheCatchUpReads) {
    const QString user = QStringLiteral("11111111-1111-4111-8111-111111111111");
    chat::SyncPreventionManager::reset();
    const std::shared_ptr<AuthWrapperServices> services = chatAuthWrapperServices();
    services->blockSync(user);
    EXPECT_TRUE(chat::SyncPreventionManager::isSyncBlockedForUser(user));
    services->unblockSync(user);
    EXPECT_FALSE(chat::SyncPreventionManager::isSyncBlockedForUser(user));
}

}  // namespace
}  // namespace velm::app
