/*
 * Decides whether the backend counts as reachable, from three sources: the platform's connectivity
 * list, a probe of the backend, and reports of how real requests ended. The tests feed each source
 * through fakes and then read the transport flag, the verdict and the number of probes run. A
 * missing transport turns the verdict at once, while failures of probes or requests must come
 * twice in a row. The state is static and shared by all tests, so it is reset around each one, and
 * the connectivity list has to be set before configure, which starts the initial check.
 */
#include "velm_chat/services/network/network_health.h"

#include "supabase/errors.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_connectivity.h"
#include "tests/support/task_runner.h"
#include "tests/support/fake_http_transport.h"
#include "tests/support/event_wait.h"
#include "velm_chat/services/network/offline_aware_http_client.h"

#include <gtest/gtest.h>

using namespace velm;
using chat::NetworkHealth;

namespace {

class NetworkHealthTest : public ::testing::Test {
protected:
    void SetUp() override { NetworkHealth::reset(); }
    void TearDown() override { NetworkHealth::reset(); }

    // A probe that counts its runs and answers through `answer`.
    void configure(std::function<QCoro::Task<bool>()> answer) {
        // This wrapper is no coroutine itself: it counts the run as soon as it is called and hands
        // on the task, so a probe that throws or never answers is counted as well.
        NetworkHealth::configure(
            [this, answer]() -> QCoro::Task<bool> {
                ++probes;
                return answer();
            },
            QStringLiteral("backend.test"));
    }
    void configureAnswering(bool ok) {
        configure([ok]() -> QCoro::Task<bool> { co_return ok; });
    }
    bool reachable() const { return NetworkHealth::isReachable().value(); }
    // Returns the verdict after the probe, not the probe's own answer: a first failed probe still
    // gives true.
    bool probe(bool force) { return test::runTask(NetworkHealth::probe(force), &fake.clock); }

    test::FakeClockScope fake;
    test::FakeConnectivity connectivity;
    int probes = 0;
};

TEST_F(NetworkHealthTest, BeforeConfigureEverythingCountsAsOnline) {
    // With no probe configured, even a forced one answers true, so code that runs before the setup
    // is not held back.
    EXPECT_TRUE(NetworkHealth::hasTransport());
    EXPECT_TRUE(reachable());
    EXPECT_TRUE(probe(true));
}

TEST_F(NetworkHealthTest, InitialCheckReadsTheCurrentListWithoutProbing) {
    struct Case {
        QStringList kinds;
        bool failing;
        bool transport;
        bool reachable;
    };
    // Only a list that was really read and holds nothing but "none" takes the transport away; an
    // empty list leaves it in place.
    const Case cases[] = {
        {{}, false, true, true},
        {{"wifi"}, false, true, true},
        {{"none"}, false, false, false},
        {{"none"}, true, true, true},  // an unanswered check changes nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kinds.join(',').toStdString() + (c.failing ? " failing" : ""));
        NetworkHealth::reset();
        probes = 0;
        connectivity.deliver(c.kinds);  // nobody listens yet: this only sets the current list
        // Set before configure, because the initial check that configure starts is the one that
        // has to fail.
        connectivity.setFailing(c.failing);
        configureAnswering(true);
        fake.clock.flush();
        EXPECT_EQ(NetworkHealth::hasTransport(), c.transport);
        EXPECT_EQ(reachable(), c.reachable);
        // A transport found by the initial check starts no probe; only a later change in the feed
        // does.
        EXPECT_EQ(probes, 0);
        // The fake outlives the loop's round, so the next case must not inherit the failure.
        connectivity.setFailing(false);
    }
}

TEST_F(NetworkHealthTest, FeedSetsTheTransportAndProbesWhenThereIsOne) {
    struct Case {
        QStringList kinds;
        bool transport;
        bool reachable;
        int probes;
    };
    // One usable kind is enough, so "none" next to "wifi" is online, while a list of nothing but
    // "none" is offline and spares the probe.
    const Case cases[] = {
        {{}, true, true, 1},  // no backend: an empty list is online
        {{"wifi"}, true, true, 1},
        {{"none", "wifi"}, true, true, 1},
        {{"none"}, false, false, 0},
        {{"none", "none"}, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kinds.join(',').toStdString());
        NetworkHealth::reset();
        probes = 0;
        // Starting from "ethernet" makes each case's list a change; a list equal to the current
        // one would be filtered out and start no probe.
        connectivity.deliver({"ethernet"});
        configureAnswering(true);
        connectivity.deliver(c.kinds);
        fake.clock.flush();
        EXPECT_EQ(NetworkHealth::hasTransport(), c.transport);
        EXPECT_EQ(reachable(), c.reachable);
        EXPECT_EQ(probes, c.probes);
    }
}

TEST_F(NetworkHealthTest, RepeatedEqualListsAreFilteredOut) {
    configureAnswering(true);
    connectivity.deliver({"wifi"});
    connectivity.deliver({"wifi"});
    fake.clock.flush();
    EXPECT_EQ(probes, 1);
    connectivity.deliver({"ethernet"});
    fake.clock.flush();
    // A move from one transport to another probes again although the transport flag stays true,
    // since the new network may not reach the backend.
    EXPECT_EQ(probes, 2);
}

TEST_F(NetworkHealthTest, WithoutTransportProbesAndRequestsFailAtOnce) {
    configureAnswering(true);
    connectivity.deliver({"none"});
    // Even a forced probe is answered from the transport flag alone, and the probe function is not
    // called.
    EXPECT_FALSE(probe(true));
    EXPECT_EQ(probes, 0);

    auto inner = std::make_shared<test::FakeHttpTransport>();
    inner->handler = [](const supabase::HttpRequest&) { return supabase::HttpResponse{200, {}, "ok"}; };
    chat::OfflineAwareHttpClient client(inner);
    supabase::HttpRequest request;
    request.url = QUrl("https://backend.test/rest/v1/messages");
    try {
        test::runTask(client.send(request), &fake.clock);
        ADD_FAILURE() << "the request went out";
    } catch (const supabase::SocketException& e) {
        // The text and the kind are checked literally, and the kind reads "SocketFailure" although
        // the C++ type is named SocketException.
        EXPECT_EQ(e.message(), "Offline: no network transport (fast-failed before DNS lookup)");
        EXPECT_EQ(e.kind(), "SocketFailure");
    }
    EXPECT_TRUE(inner->requests.empty());

    connectivity.deliver({"wifi"});
    // The same client object sends now, so it looks at the transport for each request and not once
    // when it is built.
    EXPECT_EQ(test::runTask(client.send(request), &fake.clock).body, "ok");
    EXPECT_EQ(inner->requests.size(), 1u);
}

TEST_F(NetworkHealthTest, OneProbeFailureKeepsTheVerdictTheSecondTurnsIt) {
    using Answer = std::function<QCoro::Task<bool>()>;
    struct Case {
        const char* name;
        Answer answer;
        bool counts;  // as a success
    };
    // Failures that suggest the host was not reached count against it: false, a socket failure, a
    // time-out or no answer. Other exceptions count as success. The co_return after each throw
    // makes the lambda a coroutine, so the exception arrives when the task is awaited and not at
    // the call.
    const Case cases[] = {
        {"true", []() -> QCoro::Task<bool> { co_return true; }, true},
        {"false", []() -> QCoro::Task<bool> { co_return false; }, false},
        {"socket failure", []() -> QCoro::Task<bool> { throw supabase::SocketException("refused"); co_return true; }, false},
        {"transport time-out", []() -> QCoro::Task<bool> { throw supabase::TimeoutException("late"); co_return true; }, false},
        {"no answer within 4 s",
         []() -> QCoro::Task<bool> {
             // Far beyond the 4 s limit, so the limit has to end the wait and not the probe's
             // answer.
             co_await core::sleep(60000);
             co_return true;
         },
         false},
        {"client failure", []() -> QCoro::Task<bool> { throw supabase::ClientException("bad tls"); co_return false; }, true},
        {"other failure", []() -> QCoro::Task<bool> { throw std::runtime_error("odd"); co_return false; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkHealth::reset();
        probes = 0;
        configure(c.answer);
        EXPECT_EQ(probe(true), true);  // a single failure leaves the verdict as it was
        // For a failing case this is the second failure in a row, which turns the verdict; forcing
        // both calls keeps the first result from being reused.
        EXPECT_EQ(probe(true), c.counts);
        EXPECT_EQ(reachable(), c.counts);
        EXPECT_EQ(probes, 2);
    }
}

TEST_F(NetworkHealthTest, ConcurrentCallersShareOneProbeAndFreshResultsAreReused) {
    std::vector<std::shared_ptr<core::Completer<bool>>> pending;
    configure([&pending]() -> QCoro::Task<bool> {
        // Each run waits on a completer of its own, so the test decides when and how that probe
        // answers.
        auto done = std::make_shared<core::Completer<bool>>();
        pending.push_back(done);
        co_return co_await done->wait();
    });
    test::PendingTask<bool> first(NetworkHealth::probe(true));
    test::PendingTask<bool> second(NetworkHealth::probe(true));
    // Forcing does not start a second probe while one is running; the later caller joins it and
    // gets the same result.
    ASSERT_EQ(probes, 1);
    pending[0]->complete(false);
    fake.clock.flush();
    ASSERT_TRUE(first.done() && second.done());
    EXPECT_EQ(first.value(), second.value());

    // The counter rises when a probe is called, but its completer appears only once the coroutine
    // body runs, so this flushes until the two agree. If no new probe started, the last completer
    // is already done and must not be completed twice.
    auto answerNext = [&]() {
        while (int(pending.size()) < probes) fake.clock.flush();
        if (!pending.back()->isCompleted()) pending.back()->complete(true);
    };
    test::PendingTask<bool> cached(NetworkHealth::probe(false));
    // Finished without a flush: the result just obtained is still fresh and is handed back
    // directly.
    EXPECT_TRUE(cached.done());
    EXPECT_EQ(probes, 1);
    test::PendingTask<bool> forced(NetworkHealth::probe(true));
    answerNext();
    fake.clock.flush();
    EXPECT_EQ(probes, 2);
    // A result exactly kProbeFreshMs old is no longer fresh, so the unforced call below runs the
    // third probe.
    fake.clock.advance(NetworkHealth::kProbeFreshMs);
    test::PendingTask<bool> stale(NetworkHealth::probe(false));
    answerNext();
    fake.clock.flush();
    EXPECT_EQ(probes, 3);
    EXPECT_TRUE(forced.done() && stale.done());
}

TEST_F(NetworkHealthTest, HostReportsMoveTheVerdictAndOnlyChangesNotify) {
    configureAnswering(false);
    int notified = 0;
    QObject::connect(&NetworkHealth::isReachable(), &chat::ReachabilityFlag::changed, [&notified](bool) { ++notified; });

    // The report is the first failure and starts a probe; that probe answers false, which makes
    // two.
    NetworkHealth::recordHostFailure("insert_text_message: SocketFailure: reset");
    fake.clock.flush();  // the failed probe it started is the second failure in a row
    EXPECT_FALSE(reachable());
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(notified, 1);

    // One success is enough to turn the verdict back, without a probe, and it clears the failures
    // counted so far.
    NetworkHealth::recordHostSuccess();
    EXPECT_TRUE(reachable());
    NetworkHealth::recordHostSuccess();
    // One notice for the turn to unreachable and one for the turn back; the repeated success
    // changes nothing and adds none.
    EXPECT_EQ(notified, 2);

    NetworkHealth::recordHostFailure("a");  // within 8 s of the last probe: no new probe runs
    fake.clock.flush();
    EXPECT_EQ(probes, 1);
    EXPECT_TRUE(reachable());
    // No time has passed, so no probe runs here either: "a" and "b" are two failures in a row by
    // themselves and turn the verdict.
    NetworkHealth::recordHostFailure("b");
    fake.clock.flush();
    EXPECT_FALSE(reachable());
}

TEST_F(NetworkHealthTest, HealthProbeCountsAnyHttpAnswer) {
    auto transport = std::make_shared<test::FakeHttpTransport>();
    auto healthProbe = NetworkHealth::healthProbe(transport, "https://backend.test");
    // Even a refusal or a server error shows that the host was reached, which is what the probe
    // asks.
    for (int status : {200, 401, 503}) {
        SCOPED_TRACE(status);
        transport->handler = [status](const supabase::HttpRequest&) { return supabase::HttpResponse{status, {}, {}}; };
        EXPECT_TRUE(test::runTask(healthProbe(), &fake.clock));
    }
    const auto& request = transport->requests.back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url.toString(), "https://backend.test/auth/v1/health");
    // The request carries the probe's own time limit, so the transport does not wait longer for an
    // answer than the probe does.
    EXPECT_EQ(request.timeoutMs, NetworkHealth::kProbeTimeoutMs);
}

}  // namespace
