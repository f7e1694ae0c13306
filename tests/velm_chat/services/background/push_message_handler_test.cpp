// The push handler before any backend work: what it logs of a push, what it leaves for the
// next start when nobody is signed in, and that a window in the foreground leaves it idle.
#include "velm_chat/services/background/push_message_handler.h"

#include "platform/preferences.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/services/background/background_prefs.h"
#include "velm_chat/services/background/background_services.h"
#include "velm_chat/services/background/call_push_handoff.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

class PushMessageHandlerTest : public ::testing::Test {
protected:
    PushMessageHandlerTest() { services->calls = std::make_shared<chat::CallPushHandoff>(); }

    void handle(QJsonObject data) {
        chat::PushMessage message;
        message.data = std::move(data);
        runTask(chat::push_message_handler::velmChatFirebaseHandler(message, services), &time.clock);
    }
    QStringList pending() { return chat::background_prefs::list("pending_sync_conversations"); }

    TempDir dirs;
    FakeClockScope time;
    PreferencesScope prefs;
    LogCapture logs;
    std::shared_ptr<chat::BackgroundServices> services = std::make_shared<chat::BackgroundServices>();
};

// A call offer carries the ICE credentials and the caller's name: the log gets the keys and
// the lengths of the values, never the values.
TEST_F(PushMessageHandlerTest, TheDataMapIsLoggedAsKeysAndLengthsOnly) {
    const QString offer = "v=0\r\na=ice-ufrag:Fx9q\r\na=ice-pwd:TopSecretIcePassword42\r\n";
    handle({{"type", "call.invite"}, {"callId", "c-1"}, {"callerDisplayName", "Erika Mustermann"}, {"sdpOffer", offer}});

    const QString all = logs.texts().join("\n");
    EXPECT_FALSE(all.contains("TopSecretIcePassword42"));
    EXPECT_FALSE(all.contains("Erika Mustermann"));
    EXPECT_TRUE(all.contains("sdpOffer(" + QString::number(offer.size()) + ")")) << all.toStdString();
    EXPECT_TRUE(all.contains("callerDisplayName(16)"));
    EXPECT_TRUE(all.contains("call.invite dropped")) << "handed to the calls, which drop it for now";
}

// Signed out, a wake-up's conversation waits for the next start, once; a push without one
// leaves the list alone.
TEST_F(PushMessageHandlerTest, SignedOutAWakeUpQueuesItsConversationOnce) {
    handle({{"type", "notification_trigger"}, {"conversationId", "conv-1"}, {"senderId", "s"}});
    handle({{"type", "notification_trigger"}, {"conversationId", "conv-1"}, {"senderId", "s"}});
    handle({{"type", "social_event"}, {"conversationId", ""}});
    handle({{"type", "notification_trigger"}});

    EXPECT_EQ(pending(), QStringList{"conv-1"});
    EXPECT_TRUE(logs.contains("BACKGROUND: no session — skipping DB work for type=notification_trigger"));
}

// With the window in the foreground the realtime channel has the message: nothing is touched.
TEST_F(PushMessageHandlerTest, InTheForegroundNothingIsTouched) {
    services->lifecycleState = [] { return std::optional<QString>("resumed"); };
    platform::Preferences::instance().setBool("sync_in_progress", true);

    handle({{"type", "notification_trigger"}, {"conversationId", "conv-1"}, {"senderId", "s"}});

    EXPECT_TRUE(pending().isEmpty());
    EXPECT_EQ(platform::Preferences::instance().getBool("sync_in_progress"), true);
    EXPECT_TRUE(logs.contains("Background handler EXITING - no processing needed"));
}

}  // namespace
}  // namespace velm::test
