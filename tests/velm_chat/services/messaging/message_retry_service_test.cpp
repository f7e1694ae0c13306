// The resend pass over a real session database: what it retires, what it resends and in
// which order, the growing pause per message and the attempt cap, and the passes that must
// change nothing (not bound, offline, already running).
#include "velm_chat/services/messaging/message_retry_service.h"

#include "tests/support/fake_connectivity.h"
#include "tests/velm_chat/services/data/data_service_fixture.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace velm::test {
namespace {

class MessageRetryServiceTest : public DataServiceTest {
protected:
    MessageRetryServiceTest() {
        retry().resetForTesting();
        db().createChat(direct(kChat1, kOwnerB));
    }
    ~MessageRetryServiceTest() override { retry().resetForTesting(); }

    static chat::MessageRetryService& retry() { return chat::MessageRetryService::instance(); }

    void add(int n, const char* status, const char* type, qint64 ageSeconds) {
        auto m = message(n);
        m.status = QString::fromLatin1(status);
        m.type = QString::fromLatin1(type);
        m.createdAt = core::DateTime::now().addSeconds(-ageSeconds);
        db().insert(m);
    }
    QString status(int n) { return db().getMessageById(testId('m', n))->status; }

    // Records each resend; ids in `delivered` go out (their row becomes "sent", as the send
    // pipeline does), every other one fails again.
    void bind() {
        retry().initialize([this](QString content, QString conversationId, QString messageId) -> QCoro::Task<bool> {
            sent << messageId;
            EXPECT_EQ(conversationId, kChat1);
            EXPECT_FALSE(content.isEmpty());
            const bool ok = delivered.contains(messageId);
            if (ok) db().execute("UPDATE messages SET status = 'sent' WHERE id = ?", {messageId});
            co_return ok;
        });
    }

    FakeConnectivity connectivity{{QStringLiteral("wifi")}};
    QStringList sent;
    QStringList delivered;
};

TEST_F(MessageRetryServiceTest, APassRetiresTheStaleAndResendsFailedTextsOldestFirst) {
    add(1, "failed", "text", 2 * 86400);
    add(2, "failed", "text", 9 * 86400);
    add(3, "sending", "text", 11 * 86400);  // too old to send by itself
    add(4, "failed", "image", 86400);       // not a text
    add(5, "sent", "text", 60);
    delivered << testId('m', 2);
    bind();

    run(retry().processFailedMessagesOnReconnect());
    EXPECT_EQ(sent, (QStringList{testId('m', 2), testId('m', 1)}));
    EXPECT_EQ(status(3), "failed") << "retired, it now waits for the user";
    EXPECT_EQ(status(2), "sent");
    EXPECT_EQ(retry().attemptsFor(testId('m', 2)), 0);
    EXPECT_EQ(retry().attemptsFor(testId('m', 1)), 1);

    // The one that failed waits 4, 8, 16 and 32 s before its next resends, then is skipped.
    for (const qint64 pause : {4000, 8000, 16000, 32000}) {
        SCOPED_TRACE(pause);
        sent.clear();
        const qint64 before = clock.clock.nowMs();
        run(retry().processFailedMessagesOnReconnect());
        EXPECT_EQ(sent, QStringList{testId('m', 1)});
        EXPECT_GE(clock.clock.nowMs() - before, pause);
        EXPECT_LT(clock.clock.nowMs() - before, pause + 2000);
    }
    EXPECT_EQ(retry().attemptsFor(testId('m', 1)), chat::MessageRetryService::kMaxAttempts);
    sent.clear();
    run(retry().processFailedMessagesOnReconnect());
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_TRUE(logs.contains("📤 MessageRetryService: Message " + testId('m', 1) + " exceeded max retries (5), skipping"));
    EXPECT_EQ(status(1), "failed");
}

TEST_F(MessageRetryServiceTest, PassesThatMayNotRunChangeNothing) {
    add(1, "failed", "text", 60);
    add(3, "sending", "text", 11 * 86400);

    // Not bound to a message service yet.
    run(retry().processFailedMessagesOnReconnect());
    EXPECT_TRUE(logs.contains("📤 MessageRetryService: Not initialized, skipping retry"));

    // Offline: not even the outbox is swept.
    bind();
    connectivity.deliver({QStringLiteral("none")});
    run(retry().processFailedMessagesOnReconnect());
    EXPECT_EQ(status(3), "sending");
    EXPECT_TRUE(sent.isEmpty());

    // A second trigger while a pass runs meets it and ends at once.
    connectivity.deliver({QStringLiteral("wifi")});
    add(2, "failed", "text", 30);
    auto twoPasses = []() -> QCoro::Task<> {
        QCoro::Task<> first = retry().processFailedMessagesOnReconnect();
        co_await retry().processFailedMessagesOnReconnect();
        co_await std::move(first);
    };
    run(twoPasses());
    EXPECT_EQ(sent, (QStringList{testId('m', 1), testId('m', 2)})) << "each sent once: the second pass did not run";
}

}  // namespace
}  // namespace velm::test
