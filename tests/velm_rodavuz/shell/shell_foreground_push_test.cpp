// Pushes received while the program runs, through the root state's own start-up: a wake-up
// syncs (throttled while the window is in front, awaited behind it), a social event
// refreshes the friendships and posts its banner, a call invite goes to the call engine.
#include "tests/support/synthetic_push_source.h"
#include "tests/velm_rodavuz/shell/shell_fixture.h"

namespace velm::test {
namespace {

class ForegroundPushTest : public ShellFixture {
protected:
    ForegroundPushTest() { pushSource = &source; }

    // A signed-in start, its calls forgotten.
    void started() {
        signedInAtStart(kUserA);
        make();
        startUp();
        log.take();
    }
    void deliver(QJsonObject data) {
        source.pushToForeground(std::move(data));
        fake.clock.flush();
    }

    SyntheticPushSource source;
};

TEST_F(ForegroundPushTest, AWakeUpSyncsThrottledInFrontAndAwaitedBehindTheWindow) {
    started();
    struct Case {
        const char* name;
        app::AppLifecycleState state;
        QString sync;
        QString line;
    };
    const Case cases[] = {
        {"in front", app::AppLifecycleState::resumed, "msg1.requestSync(15000)",
         "📱 App in foreground — syncing as safety net (real-time may have missed it)"},
        {"covered or minimised", app::AppLifecycleState::inactive, "msg1.requestSync",
         "✅ Background sync complete"},
        {"paused", app::AppLifecycleState::paused, "msg1.requestSync", "✅ Background sync complete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell->didChangeAppLifecycleState(c.state);
        fake.clock.flush();
        log.take();
        logs.reset();
        deliver({{"type", "notification_trigger"}, {"conversationId", "c1"}, {"senderId", "u2"}});
        EXPECT_EQ(log.take(), QStringList{c.sync});
        EXPECT_TRUE(logs.contains("📱 Data keys: [conversationId, senderId, type]"));
        EXPECT_TRUE(logs.contains(c.line));
    }
    // The batch form is a wake-up too.
    deliver({{"type", "notification_trigger_batch"}, {"conversationId", "c1"}, {"batchSize", "3"}});
    EXPECT_EQ(log.take(), QStringList{"msg1.requestSync"});
}

TEST_F(ForegroundPushTest, EachOtherKindGoesWhereItBelongsAndNothingBeforeTheStartUpEnds) {
    make();
    deliver({{"type", "notification_trigger"}, {"conversationId", "c1"}});
    EXPECT_TRUE(log.take().isEmpty()) << "not subscribed before the start-up";
    shell.reset();
    log.take();

    started();
    struct Case {
        const char* name;
        QJsonObject data;
        bool callService;
        QStringList calls;
        QString line;
    };
    const Case cases[] = {
        {"a social event", {{"type", "social_event"}, {"messageEvent", "friend_request"}, {"actorId", "u7"}}, false,
         {"ensureFriendshipCache forced", "postSocialEvent u7"}, "🤝 Foreground social_event — refresh cache + post banner"},
        {"a call invite", {{"type", "call.invite"}, {"callId", "call-1"}}, true, {"adoptIncomingCallFromPush call-1"},
         "📞 Foreground call.invite for call-1 — routing to CallService"},
        {"a call invite before the engine", {{"type", "call.invite"}, {"callId", "call-2"}}, false, {},
         "📞 Foreground call.invite: call service not ready yet"},
        // Only the data keys are told of a kind it does not handle.
        {"a missed call", {{"type", "call.missed"}, {"callId", "call-3"}}, true, {}, "📱 Data keys: [callId, type]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services.callService = c.callService;
        logs.reset();
        deliver(c.data);
        EXPECT_EQ(log.take(), c.calls);
        EXPECT_TRUE(logs.contains(c.line)) << logs.texts().join('\n').toStdString();
    }

    // Signed out: a wake-up only reports the window's state.
    signIn.setUser(std::nullopt);
    fake.clock.flush();
    log.take();
    logs.reset();
    deliver({{"type", "notification_trigger"}, {"conversationId", "c1"}});
    EXPECT_TRUE(logs.contains("📊 APP STATE CHECK:"));
    EXPECT_TRUE(log.take().filter("requestSync").isEmpty());
}

}  // namespace
}  // namespace velm::test
