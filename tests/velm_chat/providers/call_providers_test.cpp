/*
 * Takes a call service holder through sign-in, sign-out and a failed start, using a fake transport
 * in place of the network. The holder runs the fixture's factory to get a signaling service and an
 * engine, and owns both afterwards. The fixture keeps a raw pointer to each transport and a shared
 * close counter, so that it can look at an engine from outside and check its end after disposal.
 */
#include "velm_chat/providers/call_providers.h"

#include "velm_chat/services/call/call_service.h"
#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/turn_credentials_service.h"

#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/velm_chat/services/call/fake_call_transport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace velm;
using namespace velm::chat;

namespace {

class CallEngineLifetime : public ::testing::Test {
protected:
    // An engine for the account signed in now, on a transport the test keeps.
    CallServiceHolder::Factory factory() {
        return [this] {
            // The raw pointer and the counter must be taken before the transport is moved into the
            // signaling service below.
            auto t = std::make_unique<test::FakeCallTransport>();
            transports << t.get();
            closes << t->closed;
            CallServiceHolder::Parts parts;
            parts.signaling = std::make_unique<CallSignalingService>(std::move(t));
            CallBackend backend;
            // The account is copied when the factory runs, so changing user later affects the next
            // engine and not the one already running.
            const std::optional<QString> account = user;
            backend.currentUserId = [account] { return account; };
            auto turn = std::make_shared<TurnCredentialsService>(
                []() -> QCoro::Task<QJsonArray> { co_return QJsonArray{}; }, std::nullopt);
            // The engine gets only a raw pointer to the signaling service, so both travel in the
            // same Parts. The peer connection factory returns null because no test here places a
            // call.
            parts.engine = std::make_unique<CallService>(parts.signaling.get(), backend, turn,
                                                         [] { return std::unique_ptr<CallPeerConnection>(); });
            return parts;
        };
    }

    // Members are destroyed in reverse order, so the holder goes before the fake clock.
    test::FakeClockScope time;
    CallServiceHolder holder;
    std::optional<QString> user = QString("first");
    QList<test::FakeCallTransport*> transports;  // valid while their engine lives
    QList<std::shared_ptr<int>> closes;
};

TEST_F(CallEngineLifetime, EachSignInGetsAFreshEngineAndASignOutEndsTheOld) {
    EXPECT_THROW(holder.callService(), std::logic_error);
    CallService* first = test::runTask(holder.initializeGlobalCallService(factory()), &time.clock);
    // A second start while an engine exists returns that engine; the single transport shows the
    // factory did not run again.
    EXPECT_EQ(test::runTask(holder.initializeGlobalCallService(factory()), &time.clock), first);
    ASSERT_EQ(transports.size(), 1);
    EXPECT_EQ(transports[0]->openedTopics, QStringList{"call:first"});
    const QString firstDevice = first->deviceInstanceId();

    test::runTask(holder.disposeGlobalCallService(), &time.clock);
    EXPECT_FALSE(holder.hasCallService());
    EXPECT_THROW(holder.callService(), std::logic_error);
    // Read through the shared counter, because the transport pointer may no longer be valid after
    // disposal.
    EXPECT_EQ(*closes[0], 1);

    user = QString("second");
    CallService* second = test::runTask(holder.initializeGlobalCallService(factory()), &time.clock);
    ASSERT_EQ(transports.size(), 2);
    EXPECT_EQ(transports[1]->openedTopics, QStringList{"call:second"});
    // The device instance id belongs to the engine and not to the machine, so a new sign-in must
    // not reuse it.
    EXPECT_NE(second->deviceInstanceId(), firstDevice);
    EXPECT_EQ(&holder.callService(), second);
}

TEST_F(CallEngineLifetime, AFailedStartIsForgottenSoTheNextStartTriesAgain) {
    // Without an account the start throws. The holder must keep nothing from that attempt, or the
    // later start would meet the failed one instead of running the factory again.
    user.reset();
    EXPECT_THROW(test::runTask(holder.initializeGlobalCallService(factory()), &time.clock), std::logic_error);
    EXPECT_FALSE(holder.hasCallService());
    user = QString("first");
    EXPECT_NE(test::runTask(holder.initializeGlobalCallService(factory()), &time.clock), nullptr);
    EXPECT_TRUE(holder.hasCallService());
}

}  // namespace
