/*
 * Checks on the shared manager that the chat pushed last counts as the open one, and that a change
 * is logged only when the open chat differs. The test expects an empty stack at the start and
 * leaves it empty.
 */
#include "velm_chat/services/active_chat_manager.h"

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

TEST(ActiveChatManager, TheOpenChatIsTheTopOfTheStack) {
    TempDir dirs;
    LogCapture logs;
    auto& active = chat::ActiveChatManager::instance();
    EXPECT_EQ(active.currentChatId(), std::nullopt);
    active.pushActive(kChat1);
    active.pushActive(kChat2);
    active.pushActive(kChat1);
    EXPECT_EQ(active.currentChatId(), kChat1);
    EXPECT_TRUE(logs.contains("🎯 ACTIVE CHAT CHANGED: " + kChat2 + " -> " + kChat1 + " (push)"));

    logs.reset();
    active.popActive(kChat2);  // below the top: nothing visible changes
    EXPECT_EQ(active.currentChatId(), kChat1);
    EXPECT_FALSE(logs.contains("ACTIVE CHAT CHANGED"));
    active.popActive(kChat1);
    // The chat was pushed twice, yet one pop closes it: no older entry comes back up.
    EXPECT_EQ(active.currentChatId(), std::nullopt);
    EXPECT_TRUE(logs.contains("🎯 ACTIVE CHAT CHANGED: " + kChat1 + " -> null (pop " + kChat1 + ")"));
}

}  // namespace
}  // namespace velm::test
