// The calls' background push steps over a native call screen, a signal transport and a
// calls table that the test holds.
#include "velm_chat/services/background/call_push_steps.h"

#include "core/async.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/services/call/fake_call_transport.h"
#include "tests/velm_chat/services/call/fake_native_call_screen.h"

#include <QDateTime>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace velm::test {
namespace {

using chat::PushMessage;
using platform::NativeCallScreenEvent;

// Hands the loop a transport that the test keeps after the loop has let it go.
class KeptTransport final : public chat::CallSignalTransport {
public:
    // The loop owns its transport through a unique_ptr, so this wrapper goes when the loop drops
    // it. The shared pointer is also held in the fixture's `transports`, which keeps the recorded
    // broadcasts and inserts readable after the loop has ended.
    explicit KeptTransport(std::shared_ptr<FakeCallTransport> kept) : kept_(std::move(kept)) {}
    void openInbox(const QString& topic, BroadcastHandler b, StatusHandler s) override { kept_->openInbox(topic, b, s); }
    QCoro::Task<> closeInbox() override { return kept_->closeInbox(); }
    bool inboxJoined() const override { return kept_->inboxJoined(); }
    QCoro::Task<supabase::ChannelResponse> sendOnInbox(QJsonObject p, qint64 t) override { return kept_->sendOnInbox(p, t); }
    QCoro::Task<QString> broadcastTo(QString topic, QJsonObject p, qint64 t) override { return kept_->broadcastTo(topic, p, t); }
    QCoro::Task<> insertSignal(QJsonObject row, qint64 t) override { return kept_->insertSignal(row, t); }
    QCoro::Task<QJsonArray> signalsAfter(QString u, qint64 c, int l) override { return kept_->signalsAfter(u, c, l); }
    QCoro::Task<std::optional<qint64>> latestSignalId(QString u) override { return kept_->latestSignalId(u); }
    bool hasNetwork() const override { return kept_->hasNetwork(); }

private:
    std::shared_ptr<FakeCallTransport> kept_;
};

// Without toUTC() the text would be local time with no offset, and its reading would depend on the
// time zone of the machine.
QString iso(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms).toUTC().toString(Qt::ISODateWithMs); }

class CallPushSteps : public ::testing::Test {
protected:
    // The lambdas read the fixture's fields when they are called, not when they are set. A test
    // can therefore change `statuses` or `blocked` between two steps, even while a call rings, and
    // the next lookup sees it.
    CallPushSteps() {
        prefs.sync.setValue("supabase_url", "http://127.0.0.1:1");
        prefs.sync.setValue("supabase_anon_key", "anon");
        chat::CallPushBackend b;
        b.currentUserId = [this] { return user; };
        b.blocksCalls = [this](QString, QString caller) -> QCoro::Task<bool> { co_return blocked.contains(caller); };
        b.callStatus = [this](QString id) -> QCoro::Task<std::optional<QString>> {
            // An id that no test has entered has no known status, and such a call rings. Only an
            // entry in `statuses` can end it here.
            if (!statuses.contains(id)) co_return std::nullopt;
            co_return statuses.value(id);
        };
        b.updateCall = [this](QString id, QJsonObject columns) -> QCoro::Task<> {
            updates << qMakePair(id, columns);
            co_return;
        };
        // Each loop asks for a transport of its own, so its recordings start empty. `transport` is
        // moved to the newest one, while the vector keeps the earlier ones alive and the raw
        // pointer valid.
        b.transport = [this] {
            transports.push_back(std::make_shared<FakeCallTransport>());
            transport = transports.back().get();
            return std::make_unique<KeptTransport>(transports.back());
        };
        b.ensureChat = [this](QString conversation, QString, QString) -> QCoro::Task<> {
            chats << conversation;
            co_return;
        };
        // Acts as a table keyed by call id: the first insert answers with its time, a repeat
        // answers nullopt and leaves the stored content as it was.
        b.insertCallRecord = [this](QString callId, QString, QString content,
                                    QString) -> std::optional<core::DateTime> {
            if (records.contains(callId)) return std::nullopt;
            records.insert(callId, content);
            return core::DateTime::fromMillisecondsSinceEpoch(core::clock().nowMs(), true);
        };
        b.setPreview = [this](QString, QString text, QString, core::DateTime) { previews << text; };
        steps = std::make_unique<chat::CallPushSteps>(b, &screen);
    }

    // The expiry is taken from the clock at the moment of the call, so an invite built after the
    // clock has advanced is still fresh. Its 40 s outlast the 35 s of the loop.
    PushMessage invite(QJsonObject extra = {}) {
        QJsonObject data{{"type", "call.invite"},   {"callId", "c1"},        {"callerId", "caller"},
                         {"calleeId", "me"},        {"callerDisplayName", "Pat"}, {"conversationId", "conv"},
                         {"expiresAt", iso(core::clock().nowMs() + 40000)}};
        // insert() replaces the value of a key that is already there, so `extra` both overrides
        // defaults and adds fields: {"callId", "c2"} changes the id, {"sdpOffer", ...} is new.
        for (auto it = extra.begin(); it != extra.end(); ++it) data.insert(it.key(), it.value());
        PushMessage m;
        m.data = data;
        return m;
    }
    // Starts the invite's steps; the test drives the loop and the clock.
    void start(PushMessage m) {
        // The task is started and not awaited, so control comes back while the loop still waits
        // for an event, a signal or its limit. Where the steps end without a loop, the tests use
        // runTask instead.
        core::start(steps->processIncomingCallInvite(m), "invite");
        time.clock.flush();
    }
    // Covers the newest loop only, in the order of sending. Without any transport the list is
    // empty.
    QStringList sentTypes() const {
        QStringList types;
        if (!transport) return types;
        for (const auto& [topic, payload] : transport->broadcasts) types << payload["signalType"].toString();
        return types;
    }
    bool stashed(const QString& id = "c1") { return prefs.async.value("pending_call_invite_" + id).has_value(); }

    TempDir dirs;
    FakeClockScope time;
    PreferencesScope prefs;
    LogCapture logs;
    // Declared before `steps`, which is given its address: members are destroyed in reverse order,
    // so the screen outlives the steps.
    FakeNativeCallScreen screen;
    std::vector<std::shared_ptr<FakeCallTransport>> transports;
    FakeCallTransport* transport = nullptr;  // the newest loop's
    std::unique_ptr<chat::CallPushSteps> steps;
    std::optional<QString> user = QString("me");
    QStringList blocked;
    QMap<QString, QString> statuses;
    QList<QPair<QString, QJsonObject>> updates;
    QStringList chats, previews;
    QMap<QString, QString> records;
};

TEST_F(CallPushSteps, AnExpiredInviteIsDroppedBeforeAnythingIsShownOrStored) {
    // One millisecond past the expiry is enough to drop the invite.
    runTask(steps->processIncomingCallInvite(invite({{"expiresAt", iso(core::clock().nowMs() - 1)}})), &time.clock);
    EXPECT_TRUE(screen.shown.isEmpty());
    EXPECT_FALSE(stashed());
    // An expiry that cannot be read rings.
    start(invite({{"expiresAt", "soon"}}));
    EXPECT_EQ(screen.shown.size(), 1);
    // Lets the second invite's loop reach its limit and finish while the fixture it works on still
    // exists.
    time.clock.advance(chat::CallPushSteps::kLoopLimitMs + 100);
}

TEST_F(CallPushSteps, AnInviteRingsIsStashedAndConfirmsTheRingToTheCaller) {
    // A name of blanks counts as no name, so both the screen and the stash get "Incoming call".
    // The offer has to reach the stash whole, but its password must stay out of the log.
    start(invite({{"callerDisplayName", "   "}, {"sdpOffer", "v=0 secret-ice-pwd"}}));
    ASSERT_EQ(screen.shown.size(), 1);
    EXPECT_EQ(screen.shown[0]["nameCaller"], "Incoming call");
    EXPECT_FALSE(screen.shown[0].contains("normalHandle"));
    const QJsonObject stash =
        QJsonDocument::fromJson(prefs.async.value("pending_call_invite_c1")->toString().toUtf8()).object();
    EXPECT_EQ(stash["callerDisplayName"], "Incoming call");
    // The invite names no kind, and audio is what gets stored.
    EXPECT_EQ(stash["kind"], "audio");
    EXPECT_EQ(stash["sdpOffer"], "v=0 secret-ice-pwd");
    EXPECT_EQ(prefs.async.value("pending_call_invite_latest")->toString(), "c1");
    EXPECT_FALSE(logs.contains("secret-ice-pwd"));
    ASSERT_TRUE(transport);
    // The ring is confirmed twice: as a broadcast on the caller's topic, and as a signal row from
    // the callee to the caller. The loop itself listens on the callee's own topic.
    EXPECT_EQ(sentTypes(), QStringList{"call:ringing"});
    EXPECT_EQ(transport->broadcasts[0].first, "call:caller");
    ASSERT_EQ(transport->inserts.size(), 1);
    EXPECT_EQ(transport->inserts[0]["from_user_id"], "me");
    EXPECT_EQ(transport->inserts[0]["to_user_id"], "caller");
    EXPECT_EQ(transport->openedTopics, QStringList{"call:me"});
    // Nothing ends it: after 35 s the loop closes its inbox and the stash stays for the engine.
    time.clock.advance(chat::CallPushSteps::kLoopLimitMs + 100);
    EXPECT_TRUE(logs.contains("CALL_INVITE_BG: signaling loop done for c1"));
    EXPECT_TRUE(stashed());
}

TEST_F(CallPushSteps, ABlockedCallerOrAnEndedCallIsDismissedAtOnce) {
    blocked << "caller";
    runTask(steps->processIncomingCallInvite(invite()), &time.clock);
    EXPECT_EQ(screen.ended, QStringList{"c1"});
    EXPECT_FALSE(stashed());
    // The pointer to the latest invite must go along with the stash, or it would name a call that
    // has none.
    EXPECT_FALSE(prefs.async.value("pending_call_invite_latest"));
    EXPECT_FALSE(transport);  // no signalling

    // With the block lifted, only the status can be what dismisses the second call.
    blocked.clear();
    statuses["c2"] = "ended";
    runTask(steps->processIncomingCallInvite(invite({{"callId", "c2"}})), &time.clock);
    EXPECT_TRUE(screen.ended.contains("c2"));
    EXPECT_FALSE(stashed("c2"));
    EXPECT_TRUE(logs.contains("CALL_INVITE_BG: call c2 is ended — dismissing CallKit, not ringing"));
}

TEST_F(CallPushSteps, AnAnswerOnAnotherDeviceStopsTheRingWithoutARejection) {
    start(invite());
    // Set after the start, so the check before ringing finds no status and the call rings. The
    // next poll, one kGhostPollMs later, is what sees the answer.
    statuses["c1"] = "connecting";
    time.clock.advance(chat::CallPushSteps::kGhostPollMs);
    EXPECT_EQ(screen.ended, QStringList{"c1"});
    EXPECT_TRUE(logs.contains("reason=answered_elsewhere_connecting"));
    EXPECT_FALSE(stashed());
    // The native screen's echo of that end is no decline.
    screen.raise(NativeCallScreenEvent::declined, QVariantMap{{"id", "c1"}});
    time.clock.flush();
    // The list still holds only the confirmation of the ring: no reject went to the caller, and
    // the call's row was not touched.
    EXPECT_EQ(sentTypes(), QStringList{"call:ringing"});
    EXPECT_TRUE(updates.isEmpty());
}

TEST_F(CallPushSteps, ARingTimeOutRejectsAsMissedAndADeclineAsDeclined) {
    for (const auto& [event, outcome] : std::vector<std::pair<NativeCallScreenEvent, QString>>{
             {NativeCallScreenEvent::timeout, "missed"}, {NativeCallScreenEvent::declined, "declined"}}) {
        // Both rounds use call c1 on one fixture, so the updates are cleared here and the log at
        // the end. Otherwise the first round's "loop done" line would satisfy the second round's
        // check.
        updates.clear();
        start(invite());
        screen.raise(event, QVariantMap{{"id", "c1"}});
        time.clock.flush();
        ASSERT_EQ(sentTypes(), (QStringList{"call:ringing", "call:reject"})) << outcome.toStdString();
        // One word is used three times: as the reason in the reject, and as status and end_reason
        // in the call's row.
        EXPECT_EQ(transport->broadcasts.last().second["reason"], outcome);
        ASSERT_EQ(updates.size(), 1);
        EXPECT_EQ(updates[0].second["status"], outcome);
        EXPECT_EQ(updates[0].second["end_reason"], outcome);
        EXPECT_FALSE(stashed());
        time.clock.flush();
        EXPECT_TRUE(logs.contains("CALL_INVITE_BG: signaling loop done for c1"));
        logs.reset();
    }
}

TEST_F(CallPushSteps, AnAcceptLeavesTheStashAndAFlagForTheEngine) {
    start(invite());
    screen.raise(NativeCallScreenEvent::accepted, QVariantMap{{"id", "c1"}});
    time.clock.flush();
    // The clock has not advanced, so it is the accept that ends the loop, not its limit. The stash
    // stays because the engine still needs the invite.
    EXPECT_EQ(prefs.async.value("pending_call_accept_c1")->toString(), "c1");
    EXPECT_TRUE(stashed());
    EXPECT_TRUE(logs.contains("CALL_INVITE_BG: signaling loop done for c1"));
    // The caller's cancel reaching the inbox of another invite ends that ring.
    start(invite({{"callId", "c3"}}));
    // `transport` now belongs to the loop of c3, so the cancel arrives in that inbox. The logged
    // reason is the signal's type after "peer_".
    transport->deliver(QJsonObject{{"signalType", "call:cancel"}, {"callId", "c3"}});
    time.clock.flush();
    EXPECT_TRUE(screen.ended.contains("c3"));
    EXPECT_TRUE(logs.contains("reason=peer_call:cancel"));
}

TEST_F(CallPushSteps, AMissedCallIsRecordedOnceAndAcknowledged) {
    PushMessage missed;
    // This push names the caller as sender_id and has no conversation yet. Without one, nothing is
    // recorded.
    missed.data = QJsonObject{{"type", "call.missed"}, {"callId", "c1"}, {"sender_id", "caller"}};
    runTask(steps->writeMissedCallSystemMessage(missed), &time.clock);
    EXPECT_TRUE(records.isEmpty());
    EXPECT_TRUE(logs.contains("CALL_MISSED_BG: missing callId / conversation / caller, skipping local insert"));

    missed.data.insert("conversation_id", "conv");
    runTask(steps->writeMissedCallSystemMessage(missed), &time.clock);
    // The same push again: the insert answers nullopt, so neither a second preview nor a second
    // update follows. The "wrote" line is still logged on both runs, hence the count of 2 below.
    runTask(steps->writeMissedCallSystemMessage(missed), &time.clock);
    ASSERT_EQ(records.size(), 1);
    // Compared as text, so the order of the keys counts too; a QJsonObject would write them
    // sorted. The push carries no callee, and callee_id is the signed-in user.
    EXPECT_EQ(records["c1"],
              R"({"k":"call","kind":"audio","status":"missed","caller_id":"caller","callee_id":"me","call_id":"c1"})");
    EXPECT_EQ(previews, QStringList{"Missed voice call"});
    ASSERT_EQ(updates.size(), 1);
    EXPECT_TRUE(updates[0].second.contains("callee_recorded_at"));
    EXPECT_EQ(logs.texts().filter("CALL_MISSED_BG: wrote local system message for call c1").size(), 2);
}

}  // namespace
}  // namespace velm::test
