/*
 * Runs CallRecords against a store of lambdas over in-memory maps and checks what is written for a
 * call. A live write makes the chat, inserts the record, sets the preview and stamps the call's
 * row; a backfill reads the rows of both roles, inserts the missing records and stamps the rows,
 * leaving chats and previews alone. insertRecord's empty answer for a known id is what keeps two
 * writers from recording one call twice. The maps and flags are shared by the lambdas and the
 * tests, so a flag such as stampFails is set before a run and the maps are read after it.
 */
#include "velm_chat/services/call/call_records.h"

#include "core/completer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace velm;
using namespace velm::chat;

namespace {

// The chat database's records and previews and the calls table, in memory.
class CallRecordsTest : public ::testing::Test {
protected:
    // The lambdas hold this, and tasks go on using them after the call that started them, so a
    // task has to finish before the fixture is destroyed.
    CallRecordsTest() {
        store.ensureChat = [this](QString conversation, QString, QString peer) -> QCoro::Task<> {
            chats << conversation + "/" + peer;
            // Signs out in the middle of the write. The guard reads sessionLive through this when
            // it is asked, so a check made after the chat is ready sees the change.
            if (signOutWhileMakingChat) sessionLive = false;
            co_return;
        };
        store.insertRecord = [this](QString id, QString conversation, QString content,
                                    QString sender) -> std::optional<QDateTime> {
            // A known id leaves the map untouched and gives no time, which tells the writer that
            // the call is already recorded.
            if (records.contains(id)) return std::nullopt;
            // The content is kept parsed, for checks by key, and as raw text, for the check of the
            // exact string.
            records[id] = QJsonObject{{"conversation", conversation},
                                      {"content", QJsonDocument::fromJson(content.toUtf8()).object()},
                                      {"text", content},
                                      {"sender", sender}};
            return QDateTime::fromMSecsSinceEpoch(core::clock().nowMs());
        };
        store.updatePreview = [this](QString conversation, QString preview, QString, QDateTime) {
            previews[conversation] = preview;
        };
        store.updateCall = [this](QString id, QJsonObject columns) -> QCoro::Task<> {
            // Thrown before the stamp is noted, so a failed stamp leaves nothing in stamps. In a
            // coroutine the error surfaces where the task is awaited.
            if (stampFails) throw std::runtime_error("offline");
            stamps << id + ":" + columns.keys().join(",");
            co_return;
        };
        store.unrecordedCalls = [this](QString, bool asCaller) -> QCoro::Task<QJsonArray> {
            if (readFails) throw std::runtime_error("SocketException: down");
            // The rows are handed over unfiltered, so a test can put in rows that the code under
            // test has to drop itself.
            QJsonArray rows = asCaller ? callerRows : calleeRows;
            co_return rows;
        };
        store.sessionGuard = [this] { return std::function<bool()>([this] { return sessionLive; }); };
    }

    Call call(CallDirection direction, qint64 connectedSecs) const {
        Call c;
        c.id = "call-1";
        c.conversationId = "conv";
        c.peerId = "peer";
        c.direction = direction;
        c.state = CallState::ended;
        const QDateTime end = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
        // For 65 the call lasts 65,400 ms and must count as 65; for 0 it lasts 400 ms and must
        // count as 0.
        c.connectedAt = end.addMSecs(-connectedSecs * 1000 - 400);  // whole seconds, truncated
        c.endedAt = end;
        return c;
    }
    // Times left out go in as JSON null, as for a call that did not connect.
    static QJsonObject row(const QString& id, const QString& status, const QString& caller, const QString& callee,
                           const QJsonValue& connectedAt = QJsonValue(), const QJsonValue& endedAt = QJsonValue()) {
        return QJsonObject{{"id", id},           {"conversation_id", "conv"}, {"caller_id", caller}, {"callee_id", callee},
                           {"status", status},   {"connected_at", connectedAt}, {"ended_at", endedAt}};
    }
    void writeLive(const Call& c, const QString& status) {
        // A new CallRecords for the run, so what carries over from one run to the next is what the
        // store holds.
        CallRecords records(store);
        test::runTask(records.writeLive(c, status, "me"), &time.clock);
    }
    QStringList backfill() {
        CallRecords records(store);
        return test::runTask(records.backfill("me"), &time.clock);
    }

    test::FakeClockScope time;
    test::LogCapture logs;
    CallRecordStore store;
    QStringList chats, stamps;
    QMap<QString, QJsonObject> records;
    QMap<QString, QString> previews;
    QJsonArray callerRows, calleeRows;
    bool stampFails = false, readFails = false, sessionLive = true, signOutWhileMakingChat = false;
};

TEST_F(CallRecordsTest, TheLiveRecordHoldsTheDurationAndThePreviewIsThisSides) {
    const struct {
        const char* name;
        CallDirection direction;
        qint64 seconds;
        QString status;
        QString preview;
    } cases[] = {
        {"outgoing ended", CallDirection::outgoing, 65, "ended", "Outgoing voice call · 1:05"},
        {"under a second", CallDirection::outgoing, 0, "ended", "Outgoing voice call"},
        {"incoming, an hour", CallDirection::incoming, 3723, "ended", "Incoming voice call · 1:02:03"},
        {"cancelled by me", CallDirection::outgoing, 0, "cancelled", "Voice call cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        stamps.clear();
        writeLive(call(c.direction, c.seconds), c.status);
        ASSERT_TRUE(records.contains("call-1"));
        const QJsonObject content = records["call-1"]["content"].toObject();
        EXPECT_EQ(content["status"], c.status);
        EXPECT_EQ(content["duration_secs"].toInteger(), c.seconds);
        const bool outgoing = c.direction == CallDirection::outgoing;
        EXPECT_EQ(content["caller_id"], outgoing ? "me" : "peer");
        EXPECT_EQ(content["callee_id"], outgoing ? "peer" : "me");
        EXPECT_EQ(records["call-1"]["sender"], "me");
        EXPECT_EQ(previews["conv"], c.preview);
        // Each side stamps its own column, so one side's stamp does not hide the call from the
        // other side's sweep.
        EXPECT_EQ(stamps, QStringList{outgoing ? "call-1:caller_recorded_at" : "call-1:callee_recorded_at"});
    }
    // The last case's length of 0 is still written as a key. The check by key above cannot show
    // that, since toInteger() gives 0 for an absent key as well.
    EXPECT_EQ(records["call-1"]["text"].toString(),
              R"({"k":"call","kind":"audio","status":"cancelled","caller_id":"me","callee_id":"peer",)"
              R"("call_id":"call-1","duration_secs":0})");

    // A second writer of the same call inserts nothing and changes neither preview nor stamp.
    previews.clear();
    stamps.clear();
    writeLive(call(CallDirection::outgoing, 9), "ended");
    EXPECT_TRUE(previews.isEmpty());
    EXPECT_TRUE(stamps.isEmpty());
}

TEST_F(CallRecordsTest, ASignOutWhileTheChatIsMadeWritesNothing) {
    signOutWhileMakingChat = true;
    writeLive(call(CallDirection::outgoing, 10), "ended");
    EXPECT_TRUE(records.isEmpty());
    EXPECT_TRUE(stamps.isEmpty());
}

TEST_F(CallRecordsTest, TheBackfillRecordsEndedCallsOnceAndStampsEvenWhenTheRecordExists) {
    callerRows = {row("a", "missed", "me", "peer")};
    calleeRows = {row("b", "ended", "peer", "me", "2026-01-01T10:00:00.000Z", "2026-01-01T10:01:05.900Z"),
                  row("c", "ended", "peer", "me", "2026-01-01T10:00:00Z", "not a time"),
                  row("d", "ringing", "peer", "me"),      // not terminal
                  row("e", "ended", "third", "fourth")};  // not this account's
    records["a"] = QJsonObject{{"sender", "me"}};  // the live writer got there first
    // "a" is returned and stamped although its record was there; "d" and "e" are passed over
    // without a stamp.
    EXPECT_EQ(backfill(), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(records["a"], (QJsonObject{{"sender", "me"}}));
    EXPECT_EQ(records["b"]["sender"], "peer") << "the caller sends a backfilled record";
    // From 10:00:00.000 to 10:01:05.900 is 65.9 s, stored as 65.
    EXPECT_EQ(records["b"]["content"].toObject()["duration_secs"].toInteger(), 65);
    // An end time that cannot be parsed costs the record its duration, not the record itself.
    EXPECT_FALSE(records["c"]["content"].toObject().contains("duration_secs"));
    EXPECT_FALSE(records.contains("d"));
    EXPECT_FALSE(records.contains("e"));
    EXPECT_EQ(stamps, (QStringList{"a:caller_recorded_at", "b:callee_recorded_at", "c:callee_recorded_at"}));
    EXPECT_TRUE(previews.isEmpty()) << "the backfill leaves previews alone";
    EXPECT_TRUE(chats.isEmpty());
    // The count is taken before the rows are checked: one caller row and four callee rows make 5,
    // though three are recorded.
    EXPECT_TRUE(logs.contains("CALL: backfill found 5 terminal call(s) to record locally"));

    // A stamp that fails is retried by the next sweep; the insert then is a no-op.
    stampFails = true;
    calleeRows = {row("f", "declined", "peer", "me")};
    callerRows = {};
    // The insert succeeded, so the id is returned even though the stamp failed.
    EXPECT_EQ(backfill(), QStringList{"f"});
    stampFails = false;
    stamps.clear();
    EXPECT_EQ(backfill(), QStringList{"f"});
    EXPECT_EQ(stamps, QStringList{"f:callee_recorded_at"});

    // A failed read gives an empty list and does not throw to the caller.
    readFails = true;
    EXPECT_TRUE(backfill().isEmpty());
}

// Records let go while their task waits on the server (a temporary of the caller's): the
// task holds what it uses, records the call and stamps it, so the next sweep finds nothing.
TEST_F(CallRecordsTest, ARecordsTaskOutlivesTheRecordsItWasStartedOn) {
    auto sweepGate = std::make_shared<core::Completer<void>>();
    auto writeGate = std::make_shared<core::Completer<void>>();
    // The old lambda is copied out first, since the new one takes its place in the store and calls
    // it.
    const auto read = store.unrecordedCalls;
    store.unrecordedCalls = [sweepGate, read](QString userId, bool asCaller) -> QCoro::Task<QJsonArray> {
        co_await sweepGate->wait();
        auto reading = read(userId, asCaller);
        QJsonArray rows = co_await std::move(reading);
        co_return rows;
    };
    const auto ensure = store.ensureChat;
    store.ensureChat = [writeGate, ensure](QString conversation, QString me, QString peer) -> QCoro::Task<> {
        co_await writeGate->wait();
        auto ensuring = ensure(conversation, me, peer);
        co_await std::move(ensuring);
    };
    calleeRows = {row("b", "ended", "peer", "me")};

    auto gone = std::make_unique<CallRecords>(store);
    // A QCoro task starts at once, so the sweep has reached the closed gate when reset() destroys
    // the object it was started on. What runs after the gate opens must therefore not touch that
    // object.
    QCoro::Task<QStringList> sweeping = gone->backfill("me");
    gone.reset();
    sweepGate->complete();
    EXPECT_EQ(test::runTask(std::move(sweeping), &time.clock), QStringList{"b"});
    EXPECT_TRUE(records.contains("b"));

    gone = std::make_unique<CallRecords>(store);
    QCoro::Task<> writing = gone->writeLive(call(CallDirection::outgoing, 10), "ended", "me");
    gone.reset();
    // Opened after the reset, so the insert and the stamp of the live write both happen with the
    // CallRecords gone.
    writeGate->complete();
    test::runTask(std::move(writing), &time.clock);
    EXPECT_TRUE(records.contains("call-1"));
    EXPECT_EQ(stamps, (QStringList{"b:callee_recorded_at", "call-1:caller_recorded_at"}));
}

}  // namespace
