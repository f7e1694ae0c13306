#include "velm_chat/services/data/active_chat_manager.h"

#include "tests/support/later_turn.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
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
    EXPECT_EQ(active.currentChatId(), std::nullopt);
    EXPECT_TRUE(logs.contains("🎯 ACTIVE CHAT CHANGED: " + kChat1 + " -> null (pop " + kChat1 + ")"));
}

}  // namespace
TEST(ActiveChatManager, ListenersHearChangesOnALaterTurnAndMayChangeTheList) {
    TempDir dirs;
    auto& active = chat::ActiveChatManager::instance();
    QStringList heard;
    int second = 0;
    int first = 0;
    first = active.addListener([&] {
        heard << "first";
        // Changing the list while it is being called must not break the round.
        active.removeListener(first);
        second = active.addListener([&] { heard << "second"; });
    });
    active.pushActive(kChat1);
    EXPECT_TRUE(heard.isEmpty());
    runTask(laterTurn());
    EXPECT_EQ(heard, QStringList{"first"});
    active.pushActive(kChat1);  // already on top: nobody hears it
    active.popActive(kChat2);   // not in the stack
    runTask(laterTurn());
    EXPECT_EQ(heard, QStringList{"first"});
    active.popActive(kChat1);
    runTask(laterTurn());
    EXPECT_EQ(heard, (QStringList{"first", "second"}));
    active.removeListener(second);
}

}  // namespace velm::test
