/*
 * Checks the list of ICE servers built from fixed relay settings, then the service that gets such
 * a list from a fetch function passed in. The fetch lambdas capture the counter, the failure flag
 * and the backend list by reference, so a test changes the next answer by assigning to those
 * variables. Time moves only through the fake clock, and the steps on one service build on each
 * other: what is cached and how old it is carry over from the step before.
 */
#include "velm_chat/services/call/turn_credentials_service.h"

#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace velm;
using namespace velm::chat;

namespace {

const CallRelaySettings kRelay{"stun.example.test", "turn.example.test", "0123456789abcdef01234567", "Abc123def456GHij"};

TEST(TurnCredentials, TheConfiguredRelayHasOneStunAndFourTurnEntries) {
    const QJsonArray list = kRelay.iceServers();
    ASSERT_EQ(list.size(), 5);
    EXPECT_EQ(list[0].toObject(), (QJsonObject{{"urls", "stun:stun.example.test:80"}}));
    const char* turn[] = {"turn:turn.example.test:80", "turn:turn.example.test:80?transport=tcp",
                          "turn:turn.example.test:443", "turns:turn.example.test:443?transport=tcp"};
    // Entry 0 is the STUN server and carries no credentials, so list entry i pairs with turn[i -
    // 1].
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(list[i].toObject(), (QJsonObject{{"urls", turn[i - 1]},
                                                   {"username", "0123456789abcdef01234567"},
                                                   {"credential", "Abc123def456GHij"}}));
    }
}

TEST(TurnCredentials, TheBackendsListIsServedForAnHourAndTheRelaySettingsStandInWhenItHasNone) {
    test::FakeClockScope time;
    int fetches = 0;
    QJsonArray backendList;
    backendList.append(QJsonObject{{"urls", "stun:backend.test:80"}});
    bool fails = false;
    TurnCredentialsService service(
        [&]() -> QCoro::Task<QJsonArray> {
            ++fetches;
            if (fails) throw std::runtime_error("offline");
            co_return QJsonArray(backendList);  // a copy: GCC 12 moves from a captured name
        },
        kRelay);
    EXPECT_EQ(test::runTask(service.getIceServers(), &time.clock), backendList);
    // One millisecond short of the lifetime, the list must still come from the cache, which leaves
    // the fetch count at 1.
    time.clock.advance(TurnCredentialsService::kFreshMs - 1);
    EXPECT_EQ(test::runTask(service.getIceServers(), &time.clock), backendList);
    EXPECT_EQ(test::runTask(service.getIceServers(), &time.clock), backendList) << "served from the cache again";
    EXPECT_EQ(fetches, 1);

    struct Case {
        const char* name;
        bool fails;
        QJsonArray backend;
    };
    for (const auto& c : {Case{"the backend fails", true, {}}, Case{"the backend has no relay", false, {}}}) {
        SCOPED_TRACE(c.name);
        fails = c.fails;
        backendList = c.backend;
        // The cached list is already kFreshMs - 1 old, so in the first case this makes it 2 *
        // kFreshMs - 1 and forces a new fetch.
        time.clock.advance(TurnCredentialsService::kFreshMs);
        EXPECT_EQ(test::runTask(service.getIceServers(), &time.clock), kRelay.iceServers());
    }
    // A failed or empty answer is not kept: the next call asks again and gets the list.
    for (const bool failing : {true, false}) {
        SCOPED_TRACE(failing ? "failed" : "empty");
        TurnCredentialsService once(
            [&, failing]() -> QCoro::Task<QJsonArray> {
                ++fetches;
                if (fetches == 1 && failing) throw std::runtime_error("offline");
                co_return fetches == 1 ? QJsonArray{} : QJsonArray(backendList);
            },
            std::nullopt);
        // The lambda gives its bad answer only when the count reaches 1, so the count left by
        // earlier calls must be cleared before the first request.
        fetches = 0;
        // The last case above left this list empty.
        backendList = QJsonArray{QJsonObject{{"urls", "stun:backend.test:80"}}};
        // With no relay settings to fall back on, even a throwing fetch reaches the caller as an
        // empty list.
        EXPECT_TRUE(test::runTask(once.getIceServers(), &time.clock).isEmpty());
        EXPECT_EQ(test::runTask(once.getIceServers(), &time.clock), backendList);
        EXPECT_EQ(test::runTask(once.getIceServers(), &time.clock), backendList);
        EXPECT_EQ(fetches, 2) << "the good list is then kept";
    }
    TurnCredentialsService bare([]() -> QCoro::Task<QJsonArray> { co_return QJsonArray{}; }, std::nullopt);
    EXPECT_TRUE(test::runTask(bare.getIceServers(), &time.clock).isEmpty());
}

}  // namespace
