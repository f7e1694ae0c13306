#include "velm_chat/services/session/device_removal.h"
#include "velm_chat/services/network/supabase_query_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"

#include "core/async.h"
#include "supabase/errors.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_connectivity.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/event_wait.h"
#include "velm_chat/services/network/network_health.h"
#include "velm_chat/utils/log_noise_filter.h"
#include "velm_chat/utils/state_error.h"

#include <QJsonValue>

#include <gtest/gtest.h>

#include <vector>

using namespace velm;
using namespace std::chrono_literals;
using chat::SupabaseQueryService;

namespace {

// Whether the stored form of `expected` appears in `lines` in this order (other lines may
// come between); the log store drops info lines with routine phrases.
bool inOrder(const QStringList& lines, const QStringList& expected) {
    qsizetype at = 0;
    for (const QString& want : expected) {
        const QString info = QStringLiteral("INFO velm_chat ");
        if (want.startsWith(info) && chat::LogNoiseFilter::containsPhrase(QStringView(want).mid(info.size()))) continue;
        while (at < lines.size() && lines[at] != want) ++at;
        if (at == lines.size()) return false;
        ++at;
    }
    return true;
}

// What one attempt of the scripted operation does.
struct Step {
    enum Kind { Value, Backend, Socket, Hang, Client, Other, NotException, LogicError } kind;
    QString code = {};  // Backend: the error code; Other: the message
};

Step value() { return {Step::Value}; }
Step backend(const char* code) { return {Step::Backend, QString::fromLatin1(code)}; }
Step socket() { return {Step::Socket}; }
Step hang() { return {Step::Hang}; }

QCoro::Task<QJsonValue> perform(Step step) {
    switch (step.kind) {
    case Step::Value:
        co_return QJsonValue(42);
    case Step::Backend:
        throw supabase::PostgrestException(QStringLiteral("refused ") + step.code, step.code, QStringLiteral("d"),
                                           QStringLiteral("h"));
    case Step::Socket:
        throw supabase::SocketException(QStringLiteral("Connection refused"));
    case Step::Hang:
        co_await core::sleep(60000);  // answers long after any time-out
        co_return QJsonValue(7);
    case Step::Client:
        throw supabase::ClientException(QStringLiteral("bad frame"));
    case Step::Other:
        throw std::runtime_error(step.code.toStdString());
    case Step::NotException:
        throw 42;
    case Step::LogicError:
        throw chat::StateError(QStringLiteral("no session"));
    }
    co_return QJsonValue();
}

class SupabaseQueryServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        SupabaseQueryService::reset();
        chat::NetworkHealth::reset();
        chat::device_removal::reset();
        SupabaseQueryService::setCurrentUserIdSource([]() { return std::optional<QString>(QStringLiteral("user-1")); });
        SupabaseQueryService::setTokenRefresher([this](QString) -> QCoro::Task<chat::TokenRefreshResult> {
            ++refreshes;
            co_return refreshOk ? chat::TokenRefreshResult::succeeded(QStringLiteral("a"), QStringLiteral("r"), false)
                                : chat::TokenRefreshResult::failed(QStringLiteral("rejected"));
        });
    }
    void TearDown() override {
        SupabaseQueryService::reset();
        chat::NetworkHealth::reset();
        chat::device_removal::reset();
    }

    // The operation: each call runs the next step of the script (the last one repeats).
    auto scripted(std::vector<Step> script) {
        calls = 0;
        return [this, script]() {
            const Step step = script[std::min<size_t>(calls, script.size() - 1)];
            ++calls;
            return perform(step);
        };
    }

    chat::QueryResult<QJsonValue> query(std::vector<Step> script, int attempts = 3,
                                        std::chrono::milliseconds timeout = 5s, const QString& label = "q") {
        return test::runTask(SupabaseQueryService::query(label, scripted(std::move(script)), attempts, timeout),
                             &fake.clock);
    }

    test::FakeClockScope fake;
    test::FakeConnectivity connectivity;
    test::TempDir dir;
    test::LogCapture logs;
    size_t calls = 0;
    int refreshes = 0;
    bool refreshOk = true;
};

TEST_F(SupabaseQueryServiceTest, ScriptedOutcomes) {
    const QString dbError =
        QStringLiteral("PostgrestError(message: refused %1, code: %1, details: d, hint: h)");
    struct Case {
        const char* name;
        std::vector<Step> script;
        int attempts;
        std::chrono::milliseconds timeout;
        bool refreshOk;
        bool success;
        QString error;
        size_t calls;
        int refreshes;
        QStringList lines;  // in this order, other lines may come between
        QStringList absent;
    };
    const Case cases[] = {
        {"value at once", {value()}, 3, 5s, true, true, {}, 1, 0,
         {"INFO velm_chat QUERY START: q (timeout: 5s, retries: 3)", "INFO velm_chat QUERY SUCCESS: q (attempt 1)"},
         {"RETRY"}},
        {"server error then value", {backend("503"), value()}, 3, 5s, true, true, {}, 2, 0,
         {"ERROR velm_chat SERVER ERROR: q - refused 503",
          "WARN velm_chat RETRY: q failed, retrying... (" + dbError.arg("503") + ")",
          "INFO velm_chat RETRY: Attempt 2/3 for q", "INFO velm_chat QUERY SUCCESS: q (attempt 2)"},
         {}},
        {"400 ends after one attempt", {backend("400")}, 3, 5s, true, false,
         "Exception: Database error: refused 400", 1, 0,
         {"ERROR velm_chat POSTGREST ERROR: q - refused 400",
          "ERROR velm_chat QUERY FAILED: q - All 3 retries failed: Exception: Database error: refused 400"},
         {"RETRY"}},
        {"a 400 whose message names 500 is retried", {backend("400 500"), value()}, 3, 5s, true, true, {}, 2, 0,
         {"INFO velm_chat RETRY: Attempt 2/3 for q"}, {}},
        {"server errors exhaust the attempts", {backend("502")}, 2, 5s, true, false, dbError.arg("502"), 2, 0,
         {"ERROR velm_chat QUERY FAILED: q - All 2 retries failed: " + dbError.arg("502")}, {}},
        {"socket failures are retried and reported", {socket()}, 2, 5s, true, false,
         "SocketFailure: Connection refused", 2, 0,
         {"ERROR velm_chat NETWORK ERROR: q - SocketFailure: Connection refused",
          "ERROR velm_chat QUERY FAILED: q - All 2 retries failed: SocketFailure: Connection refused"},
         {}},
        {"a 1500 ms time-out reads as 1s", {hang()}, 1, 1500ms, true, false,
         "TimeoutFailure: Query timeout after 1s", 1, 0,
         {"INFO velm_chat QUERY START: q (timeout: 1s, retries: 1)",
          "ERROR velm_chat TIMEOUT: q - Query timeout after 1s"},
         {"RETRY"}},
        {"time-out then value", {hang(), value()}, 2, 3s, true, true, {}, 2, 0,
         {"INFO velm_chat QUERY SUCCESS: q (attempt 2)"}, {}},
        {"an HTTP client failure is retried", {{Step::Client}, value()}, 2, 5s, true, true, {}, 2, 0,
         {"ERROR velm_chat UNKNOWN ERROR: q - HttpClientFailure: bad frame"}, {}},
        {"any other exception ends the query", {{Step::Other, "boom"}}, 3, 5s, true, false,
         "Exception: Query failed: boom", 1, 0, {"ERROR velm_chat UNKNOWN ERROR: q - boom"}, {"RETRY"}},
        {"401 refreshes and re-runs", {backend("401"), value()}, 3, 5s, true, true, {}, 2, 1,
         {"ERROR velm_chat AUTH ERROR: q - refused 401", "INFO velm_chat AUTH FIX: Attempting session refresh for q",
          "INFO velm_chat AUTH FIX: Session refreshed for q",
          "INFO velm_chat RETRY: Re-executing q with refreshed session", "INFO velm_chat QUERY SUCCESS: q (attempt 2)"},
         {}},
        {"403 with one attempt refreshes but is not retried", {backend("403")}, 1, 5s, true, false,
         dbError.arg("403"), 1, 1, {"INFO velm_chat AUTH FIX: Session refreshed for q"}, {"RETRY: Attempt"}},
        {"a refusal of this device's removal tells the device", {backend("28000 velm_code=device_removed")}, 3, 5s,
         true, false, "Exception: Database error: refused 28000 velm_code=device_removed", 1, 0,
         {"WARN velm_chat DEVREG: this device was removed from the account of user-1 — ending its session here"}, {}},
        {"a failed refresh ends the query", {backend("401")}, 3, 5s, false, false,
         "Exception: Auth error: refused 401 (refresh failed)", 1, 1,
         {"ERROR velm_chat AUTH FIX: Refresh failed: Exception: Token refresh failed: rejected"}, {"RETRY"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // fresh circuit, refresh hooks and reachability per case
        logs.reset();
        refreshes = 0;
        refreshOk = c.refreshOk;
        const auto result = query(c.script, c.attempts, c.timeout);
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.error, c.error);
        if (c.success) {
            EXPECT_EQ(result.data, QJsonValue(42));
        }
        EXPECT_FALSE(!c.success && result.data);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(refreshes, c.refreshes);
        EXPECT_TRUE(inOrder(logs.summaries(), c.lines)) << logs.summaries().join('\n').toStdString();
        for (const QString& gone : c.absent) EXPECT_FALSE(logs.contains(gone)) << gone.toStdString();
    }
}

TEST_F(SupabaseQueryServiceTest, UniqueViolationIsThrownAtOnceAndCountsAsHostSuccess) {
    query({socket()}, 1);  // one host failure: the count stands at 1
    logs.reset();
    EXPECT_THROW(
        {
            try {
                query({backend("23505")}, 3);
            } catch (const supabase::PostgrestException& e) {
                EXPECT_EQ(e.code(), "23505");
                throw;
            }
        },
        supabase::PostgrestException);
    EXPECT_EQ(calls, 1u);
    EXPECT_TRUE(inOrder(logs.summaries(), {"INFO velm_chat DUPLICATE KEY: q - refused 23505",
                                                 "INFO velm_chat 🔌 CIRCUIT: closed (host reachable)"}));
    EXPECT_FALSE(logs.contains("QUERY FAILED"));
    // The count went back to 0: one more host failure does not open the circuit.
    query({socket()}, 1);
    EXPECT_TRUE(query({value()}).success);
}

TEST_F(SupabaseQueryServiceTest, ThrownObjectsThatAreNotExceptionsPassThrough) {
    EXPECT_THROW(query({{Step::NotException}}, 3), int);
    EXPECT_EQ(calls, 1u);
    EXPECT_FALSE(logs.contains("QUERY FAILED"));
    // Programming errors reach the caller too, not a "Query failed" result.
    EXPECT_THROW(query({{Step::LogicError}}, 3), chat::StateError);
    EXPECT_EQ(calls, 1u);
    EXPECT_FALSE(logs.contains("QUERY FAILED"));
    EXPECT_FALSE(logs.contains("UNKNOWN ERROR"));
}

TEST_F(SupabaseQueryServiceTest, CircuitOpensAfterTwoHostFailuresAndClosesAfterTenSeconds) {
    query({hang()}, 1, 3s);
    EXPECT_FALSE(logs.contains("CIRCUIT: opened"));
    query({socket()}, 1);
    EXPECT_TRUE(logs.contains("🔌 CIRCUIT: opened after 2 consecutive host failures — fast-failing queries for 10s"));

    logs.reset();
    auto fast = query({value()}, 3, 5s, "insert_text_message");
    EXPECT_FALSE(fast.success);
    EXPECT_EQ(fast.error, "offline (circuit open: host unreachable)");
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(logs.summaries(),
              QStringList{"INFO velm_chat 🔌 CIRCUIT OPEN: fast-failing insert_text_message (host unreachable)"});

    fake.clock.advance(10000);
    logs.reset();
    EXPECT_TRUE(query({value()}).success);
    EXPECT_TRUE(inOrder(logs.summaries(), {"INFO velm_chat 🔌 CIRCUIT: auto-closed after 10s",
                                                 "INFO velm_chat QUERY START: q (timeout: 5s, retries: 3)"}));
    EXPECT_FALSE(logs.contains("closed (host reachable)"));  // the auto-close already reset the count
}

TEST_F(SupabaseQueryServiceTest, NoTransportAnswersBeforeTheCircuitAndCountsNothing) {
    chat::NetworkHealth::configure([]() -> QCoro::Task<bool> { co_return false; }, QStringLiteral("backend.test"));
    query({socket()}, 1);
    query({socket()}, 1);  // the circuit is open now
    connectivity.deliver({"none"});
    logs.reset();
    auto offline = query({value()});
    EXPECT_EQ(offline.error, "offline (no network transport)");
    EXPECT_EQ(logs.summaries(), QStringList{"INFO velm_chat 📴 OFFLINE: fast-failing q (no network transport)"});

    connectivity.deliver({"wifi"});
    EXPECT_EQ(query({value()}).error, "offline (circuit open: host unreachable)");
}

TEST_F(SupabaseQueryServiceTest, SuccessOfAQueryStartedBeforeTheOpeningClosesTheCircuit) {
    test::PendingTask slow(SupabaseQueryService::query(
        "slow", []() -> QCoro::Task<QJsonValue> {
            co_await core::sleep(2000);
            co_return QJsonValue(1);
        },
        1, 5s));
    query({socket()}, 1);
    query({socket()}, 1);
    EXPECT_EQ(query({value()}).error, "offline (circuit open: host unreachable)");
    logs.reset();
    fake.clock.advance(2000);
    ASSERT_TRUE(slow.done());
    EXPECT_TRUE(slow.value().success);
    EXPECT_TRUE(logs.contains("🔌 CIRCUIT: closed (host reachable)"));
    EXPECT_TRUE(query({value()}).success);
}

TEST_F(SupabaseQueryServiceTest, AbandonedAttemptIsIgnoredWhenItAnswersLate) {
    auto result = query({hang()}, 1, 1s);
    EXPECT_EQ(result.error, "TimeoutFailure: Query timeout after 1s");
    fake.clock.advance(60000);  // the abandoned operation answers now: no host success
    query({socket()}, 1);
    EXPECT_TRUE(logs.contains("🔌 CIRCUIT: opened after 2 consecutive host failures"));
}

TEST_F(SupabaseQueryServiceTest, NoSessionUserFailsTheRefresh) {
    SupabaseQueryService::setCurrentUserIdSource([]() { return std::optional<QString>(); });
    const auto result = query({backend("403")}, 3);
    EXPECT_EQ(result.error, "Exception: Auth error: refused 403 (refresh failed)");
    EXPECT_EQ(refreshes, 0);
    EXPECT_TRUE(logs.contains("AUTH FIX: Refresh failed: Exception: No authenticated user"));
}

TEST_F(SupabaseQueryServiceTest, ConcurrentAuthFailuresRefreshOneAfterAnother) {
    int active = 0;
    int most = 0;
    QStringList order;
    SupabaseQueryService::setTokenRefresher([&](QString) -> QCoro::Task<chat::TokenRefreshResult> {
        ++active;
        most = std::max(most, active);
        order.append(QStringLiteral("begin"));
        co_await core::sleep(300);
        order.append(QStringLiteral("end"));
        --active;
        co_return chat::TokenRefreshResult::succeeded(QStringLiteral("a"), QStringLiteral("r"), false);
    });
    std::vector<test::PendingTask<chat::QueryResult<QJsonValue>>> queries;
    for (const char* label : {"a", "b", "c"}) {
        queries.emplace_back(SupabaseQueryService::query(
            QString::fromLatin1(label),
            []() -> QCoro::Task<QJsonValue> {
                throw supabase::PostgrestException(QStringLiteral("JWT expired"), QStringLiteral("401"));
                co_return QJsonValue();
            },
            1, 5s));
    }
    for (int i = 0; i < 200 && !queries.back().done(); ++i) fake.clock.advance(10);
    for (const auto& q : queries) {
        ASSERT_TRUE(q.done());
        EXPECT_FALSE(q.value().success);
    }
    EXPECT_EQ(most, 1);
    EXPECT_EQ(order, (QStringList{"begin", "end", "begin", "end", "begin", "end"}));
    EXPECT_TRUE(inOrder(logs.texts(), {"AUTH FIX: Attempting session refresh for a",
                                             "AUTH FIX: Attempting session refresh for b",
                                             "AUTH FIX: Attempting session refresh for c"}));
}

TEST(SupabaseQueryServiceBackoff, DelayBoundsPerFailedAttempt) {
    struct Case {
        int failedAttempt;
        double random01;
        qint64 delayMs;
    };
    const Case cases[] = {
        {1, 0.0, 750}, {1, 0.5, 1000}, {1, 0.9999, 1249}, {2, 0.0, 1500},
        {2, 0.9999, 2000}, {3, 0.0, 2000}, {40, 0.5, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failedAttempt);
        EXPECT_EQ(SupabaseQueryService::backoffDelayMs(c.failedAttempt, c.random01), c.delayMs);
    }
}

// The encryption service's backend reads go through this same wrapper.
TEST_F(SupabaseQueryServiceTest, EncryptionReadsRunThroughTheWrapper) {
    chat::NetworkHealth::configure([]() -> QCoro::Task<bool> { co_return true; }, QStringLiteral("backend.test"));
    auto query = chat::SupabaseEncryptionBackend::throughQueryService();
    auto answer = test::runTask(query("fetch_recipient_public_key", scripted({socket(), value()}), 3, 5000), &fake.clock);
    EXPECT_TRUE(answer.success);
    EXPECT_EQ(calls, 2u);

    connectivity.deliver({"none"});
    auto offline = test::runTask(query("fetch_recipient_public_key", scripted({value()}), 3, 5000), &fake.clock);
    EXPECT_FALSE(offline.success);
    EXPECT_EQ(offline.error, "offline (no network transport)");
}

}  // namespace
