/*
 * Checks an audit that looks for messages that stay undelivered. summarize() counts problems in
 * given rows against a given time, while run() reads the account's memberships, asks for the
 * recent undelivered messages of those conversations and logs what it finds. A scripted backend
 * supplies both answers, and a fake clock moves the time between runs.
 */
#include "velm_chat/services/sync/delivery_audit.h"

#include "core/date_time.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using chat::DeliveryAudit;

namespace {

const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");

QJsonObject row(const QString& id, const QString& sender, const QString& status, const QString& type, const QString& at) {
    return QJsonObject{{"id", id},          {"conversation_id", "conv-1"}, {"sender_id", sender},
                       {"status", status},  {"message_type", type},        {"created_at", at}};
}

// An answer left unset is nullopt and plays a failed read; an empty array is a read that succeeded
// and found nothing.
class ScriptedAuditBackend final : public chat::DeliveryAuditBackend {
public:
    QCoro::Task<std::optional<QJsonArray>> activeMemberships(QString) override {
        // Shows how many runs got past the interval check, since a held-back run never reaches
        // this read.
        ++membershipReads;
        // A copy: GCC 12 moves from a member named in co_return.
        std::optional<QJsonArray> answer = memberships;
        co_return answer;
    }
    QCoro::Task<std::optional<QJsonArray>> recentUndelivered(QStringList ids, QString since) override {
        askedFor = ids;
        askedSince = since;
        std::optional<QJsonArray> answer = messages;
        co_return answer;
    }
    int membershipReads = 0;
    std::optional<QJsonArray> memberships;
    std::optional<QJsonArray> messages;
    QStringList askedFor;
    QString askedSince;
};

TEST(DeliveryAudit, CountsOwnTextsStuckAsSentAndRowsNobodyCouldDecrypt) {
    const auto now = core::DateTime::tryParse("2026-03-01T10:00:00Z").value();
    const QJsonArray rows{
        row("aaaaaaaa-1", kMe, "sent", "text", "2026-03-01T09:57:00Z"),           // stuck
        row("bbbbbbbb-2", kMe, "sent", "text", "2026-03-01T09:59:30Z"),           // under two minutes
        row("cccccccc-3", kPeer, "sent", "text", "2026-03-01T09:00:00Z"),         // someone else's
        row("dddddddd-4", kMe, "sent", "reaction", "2026-03-01T09:00:00Z"),       // a reaction
        row("eeeeeeee-5", kPeer, "decryption_failed", "text", "2026-03-01T09:59:59Z"),
        row("ffffffff-6", kMe, "sent", "image", "not a time"),
    };
    // Only the first row is stuck: own, not a reaction and 3 minutes old. The last has no usable
    // time and is not counted as stuck. The failure counts although it is a peer's and one second
    // old. A sample is the first 8 characters of the id, then the conversation.
    const DeliveryAudit::Summary s = DeliveryAudit::summarize(rows, kMe, now);
    EXPECT_EQ(s.checked, 6);
    EXPECT_EQ(s.stuck, 1);
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(s.samples, QStringList{"aaaaaaaa@conv-1"});
}

TEST(DeliveryAudit, LogsAtMostOnceEveryFiveMinutesAndNeverFails) {
    test::FakeClockScope fake;
    test::TempDir dirs;
    test::LogCapture logs;
    auto backend = std::make_shared<ScriptedAuditBackend>();
    // The repeated conv-1 must be asked for once, which also gives the groups=2 logged later.
    backend->memberships = QJsonArray{QJsonObject{{"conversation_id", "conv-1"}}, QJsonObject{{"conversation_id", "conv-1"}},
                                      QJsonObject{{"conversation_id", "conv-2"}}};
    backend->messages = QJsonArray{};
    DeliveryAudit audit(backend);

    test::runTask(audit.run(kMe));
    EXPECT_EQ(backend->askedFor, (QStringList{"conv-1", "conv-2"}));
    EXPECT_FALSE(logs.contains("DELIVERY_AUDIT: groups=")) << "a healthy day is only noted at INFO";

    test::runTask(audit.run(kMe));
    // One millisecond short still holds the audit back; the advance(1) further down reaches the
    // interval exactly and lets it run.
    fake.clock.advance(DeliveryAudit::kIntervalMs - 1);
    test::runTask(audit.run(kMe));
    EXPECT_EQ(backend->membershipReads, 1);

    fake.clock.advance(1);
    backend->messages = QJsonArray{row("aaaaaaaa-1", kPeer, "decryption_failed", "text", "2026-03-01T09:59:59Z")};
    test::runTask(audit.run(kMe));
    EXPECT_EQ(backend->membershipReads, 2);
    EXPECT_TRUE(logs.contains("DELIVERY_AUDIT: groups=2 stuck_sent=0 decryption_failed=1 samples="))
        << logs.texts().join("\n").toStdString();

    // A failed read ends the audit quietly.
    fake.clock.advance(DeliveryAudit::kIntervalMs);
    backend->memberships.reset();
    // Without this, the line logged by the run before would still match.
    logs.reset();
    test::runTask(audit.run(kMe));
    EXPECT_FALSE(logs.contains("DELIVERY_AUDIT"));
}

}  // namespace
