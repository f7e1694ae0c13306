/*
 * Runs a real CallService and CallSignalingService against a fake transport, fake peer connections
 * and a CallBackend of lambdas over in-memory rows. A test moves a call along with startCall(),
 * delivered signals and emitted connection states, then reads the signals from
 * transport->broadcasts, the row writes from updates and the history from recorded. Time is a fake
 * clock, so a delay or limit passes when the test advances it or runs a task on it. makeEngine()
 * gives a new engine and transport and empties pcs, but leaves the fixture's other lists as they
 * were, so a test that loops clears what it compares.
 */
#include "velm_chat/services/call/call_service.h"

#include "platform/proximity_lock.h"

#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/turn_credentials_service.h"

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/services/call/fake_call_transport.h"
#include "tests/velm_chat/services/call/fake_peer_connection.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

using namespace velm;
using namespace velm::chat;
using velm::test::FakeCallTransport;
using velm::test::FakePeerConnection;

namespace {

class CallEngine : public ::testing::Test {
protected:
    // Called from the constructor's body, when all the fields exist: the lambdas reach fields
    // declared after engine, and initialize() already uses some of them, such as myProfileRow and
    // backfills.
    CallEngine() { makeEngine(); }

    // A fresh engine and signalling, as a new sign-in makes them.
    void makeEngine() {
        // The engine goes before the signalling it points to, which is replaced below. pcs holds
        // raw pointers to connections the old engine owned, so it is emptied with it.
        engine.reset();
        pcs.clear();
        auto t = std::make_unique<FakeCallTransport>();
        // The signalling service takes ownership on the next line; this pointer is good until the
        // next makeEngine().
        transport = t.get();
        signaling = std::make_unique<CallSignalingService>(std::move(t));
        CallBackend backend;
        backend.currentUserId = [this] { return user; };
        backend.placeCall = [this](QString conversation, QString callee, QString sdp) -> QCoro::Task<QString> {
            placed << QStringList{conversation, callee, sdp};
            // Copied before the sleep, so a placement under way keeps the outcome it started with.
            // In the placement test the slow case starts without an error and still answers with
            // an id, although the next case has set placeError by then.
            const QString error = placeError;
            if (placeDelayMs) co_await core::sleep(placeDelayMs);
            if (!error.isEmpty()) throw std::runtime_error(error.toStdString());
            co_return nextCallId;
        };
        backend.readCall = [this](QString id) -> QCoro::Task<std::optional<QJsonObject>> {
            // Noted before the lookup, so reads counts the lookups that find nothing too.
            reads << id;
            if (!rows.contains(id)) co_return std::nullopt;
            co_return rows.value(id);
        };
        backend.updateCall = [this](QString id, QJsonObject columns) -> QCoro::Task<> {
            // A status without a delay of its own takes updateDelayMs. The write is noted after
            // the wait, so updates shows the order in which writes land, not the order in which
            // they were started.
            const qint64 delay = updateDelayByStatus.value(columns["status"].toString(), updateDelayMs);
            if (delay) co_await core::sleep(delay);
            updates << qMakePair(id, columns);
        };
        backend.isCallsBlocked = [this](QString id) { return blockedCallers.contains(id); };
        backend.microphoneAvailable = [this]() -> QCoro::Task<bool> { co_return microphone; };
        backend.fetchProfile = [this](QString id) -> QCoro::Task<std::optional<QJsonObject>> {
            profileReads << id;
            co_return myProfileRow;
        };
        // As the chat session does: a record goes to the account signed in when the call
        // started, and nowhere once another account is signed in.
        backend.bindRecords = [this]() -> CallBackend::RecordCall {
            const QString boundTo = account;
            return [this, boundTo](Call call, QString status) -> QCoro::Task<> {
                // account is read when the record is written and boundTo was fixed when the
                // records were bound, so a change of account during a slow row write is noticed
                // here.
                if (account != boundTo) co_return;
                recorded << QStringList{call.id, status, call.direction == CallDirection::outgoing ? "out" : "in"};
                recordedCalls << call;
                recordedIn << boundTo;
                co_return;
            };
        };
        backend.backfillRecords = [this]() -> QCoro::Task<QStringList> {
            ++backfills;
            co_return backfilledIds;
        };
        auto turn = std::make_shared<TurnCredentialsService>(
            []() -> QCoro::Task<QJsonArray> { co_return QJsonArray{}; }, std::nullopt);
        engine = std::make_unique<CallService>(signaling.get(), backend, turn, [this] {
            auto pc = std::make_unique<FakePeerConnection>();
            // The flag lives outside the fake, so it can be read after the connection is
            // destroyed. A deque leaves its elements in place when it grows at the end, so the
            // pointers given to earlier fakes stay good; a vector<bool> could not give out a bool*
            // at all.
            pc->disposed = &disposedFlags.emplace_back(false);
            pc->initializeError = pcInitializeError;
            pc->onInitialize = pcInitialize;
            pcs << pc.get();
            return pc;
        });
        QObject::connect(engine.get(), &CallService::callChanged, [this](const std::optional<Call>& c) {
            states << (c ? debugText(c->state) : QString("null"));
        });
        // The engine is started first and the inbox joins after it. Each of the two steps sets off
        // a backfill, so a test begins with backfills at 2.
        test::runTask(engine->initialize(), &time.clock);
        transport->join();
    }

    // The engine goes first: it disposes a live call's connection, whose flag is below.
    ~CallEngine() override { engine.reset(); }

    // The types of the signals sent to the peer, in order (broadcast path).
    QStringList sent() const {
        QStringList types;
        for (const auto& [topic, payload] : transport->broadcasts) types << payload["signalType"].toString();
        return types;
    }
    QJsonObject lastSent(const QString& type) const {
        // Searched from the newest back, as a type such as call:offer can go out several times in
        // one call. If there is none, the empty object makes the field checks fail without a
        // crash.
        for (auto it = transport->broadcasts.rbegin(); it != transport->broadcasts.rend(); ++it) {
            if (it->second["signalType"] == type) return it->second;
        }
        return {};
    }
    void deliver(const CallSignal& signal) {
        // The signal goes in as JSON, so its parsing is tested too. The flush lets the work it
        // sets off run before the test looks at the result.
        transport->deliver(signal.toJson());
        time.clock.flush();
    }
    QJsonObject lastUpdate() const { return updates.isEmpty() ? QJsonObject{} : updates.last().second; }
    // The row that invite() matches: same id, conversation and caller, ringing, and open for
    // another 60 s. A test that uses another call id has to overwrite "id" as well as the map's
    // key.
    QJsonObject liveRow(const QString& caller = "peer") const {
        return QJsonObject{{"id", "in-1"},
                           {"conversation_id", "conv"},
                           {"caller_id", caller},
                           {"callee_id", "me"},
                           {"status", "ringing"},
                           {"expires_at", QDateTime::fromMSecsSinceEpoch(core::clock().nowMs() + 60000)
                                              .toUTC()
                                              .toString(Qt::ISODateWithMs)}};
    }
    // Its defaults agree with liveRow(). If one of the two is changed alone, the engine drops the
    // invite and the tests for incoming calls have no call to work on.
    CallInviteSignal invite(const QString& id = "in-1", const QString& caller = "peer") const {
        return CallInviteSignal(id, caller, "me", "Pat", std::nullopt, "conv", 1);
    }
    Call startOutgoing(bool* localReady = nullptr) {
        return test::runTask(engine->startCall("conv", "peer", "Pat", [localReady] {
            // Written through the pointer while the task runs. runTask() returns when the task is
            // done, so a local variable of the test lives long enough.
            if (localReady) *localReady = true;
        }),
                             &time.clock);
    }

    // A call of each direction, answered and connected.
    FakePeerConnection& connectedOutgoing() {
        const Call call = startOutgoing();
        // The answer takes the call to connecting; it takes the connection's own report, emitted
        // next, to make it connected.
        deliver(CallAnswerSignal(call.id, "answer-sdp"));
        Q_EMIT pcs.last()->connectionStateChanged(PeerConnectionState::connected);
        time.clock.flush();
        return *pcs.last();
    }
    FakePeerConnection& connectedIncoming() {
        rows["in-1"] = liveRow();
        deliver(invite());
        // The offer has to be there before answer(), which otherwise waits for one and then ends
        // the call.
        deliver(CallOfferSignal("in-1", "remote-offer"));
        test::runTask(engine->answer(), &time.clock);
        Q_EMIT pcs.last()->connectionStateChanged(PeerConnectionState::connected);
        time.clock.flush();
        return *pcs.last();
    }
    // The offers sent to the peer, "offer" or "rebuild", in order.
    QStringList offersSent() const {
        QStringList kinds;
        for (const auto& [topic, payload] : transport->broadcasts) {
            // An ICE restart also sends a call:offer, without the rebuild mark, so it is listed as
            // "offer". A test tells it from the first offer by its place in the list.
            if (payload["signalType"] == "call:offer") kinds << (payload["isRebuild"].toBool() ? "rebuild" : "offer");
        }
        return kinds;
    }
    void report(FakePeerConnection& pc, PeerConnectionState s) {
        Q_EMIT pc.connectionStateChanged(s);
        time.clock.flush();
    }

    test::TempDir dir;
    test::LogCapture logs;
    test::FakeClockScope time;
    FakeCallTransport* transport = nullptr;
    // Declared before engine and so destroyed after it, because the engine holds this object by
    // raw pointer.
    std::unique_ptr<CallSignalingService> signaling;
    std::unique_ptr<CallService> engine;
    std::optional<QString> user = QString("me");
    QString account = "A";     // whose chat session is installed
    QStringList recordedIn;    // the account of each record
    qint64 updateDelayMs = 0;  // how long a row write takes
    QMap<QString, qint64> updateDelayByStatus;  // how long a write of that status takes, when not that
    QList<QStringList> placed;
    QString placeError;
    QString nextCallId = "call-1";
    std::optional<QJsonObject> myProfileRow;
    QStringList profileReads;
    int backfills = 0;
    QStringList backfilledIds;
    // Filled by the function that bindRecords returns, together with recordedCalls and recordedIn,
    // so the same position in the three lists is the same record.
    QList<QStringList> recorded;  // {call id, status, "in"/"out"}
    QList<Call> recordedCalls;
    qint64 placeDelayMs = 0;
    QStringList reads;
    QMap<QString, QJsonObject> rows;
    QList<QPair<QString, QJsonObject>> updates;
    QStringList blockedCallers;
    bool microphone = true;
    QString pcInitializeError;
    std::function<void()> pcInitialize;
    QList<FakePeerConnection*> pcs;  // valid until disposed
    std::deque<bool> disposedFlags;
    QStringList states;
};

TEST_F(CallEngine, AnOutgoingCallRingsConnectsAndEndsWithItsServerRow) {
    bool localReady = false;
    const Call call = startOutgoing(&localReady);
    EXPECT_TRUE(localReady);
    EXPECT_EQ(call.id, "call-1");
    EXPECT_EQ(call.state, CallState::ringing);
    ASSERT_EQ(placed.size(), 1);
    // The server is given the offer when the call is placed, so the connection has to be made and
    // its offer created before placeCall runs.
    EXPECT_EQ(placed[0], (QStringList{"conv", "peer", "offer-sdp"}));
    // A candidate gathered before the invite goes after the invite and the offer.
    Q_EMIT pcs[0]->localCandidate(IceCandidate{"candidate:1 1 udp 1 10.0.0.2 5000 typ host", QString("0"), 0});
    time.clock.flush();
    EXPECT_EQ(sent(), (QStringList{"call:invite", "call:offer", "call:ice"}));
    EXPECT_EQ(transport->broadcasts.first().first, "call:peer");
    EXPECT_EQ(lastSent("call:invite")["callerId"], "me");

    // Each ringing acknowledgement sends the offer and the candidates again.
    deliver(CallRingingSignal("call-1"));
    EXPECT_TRUE(engine->currentCall()->peerRinging);
    // Three signals were out before the acknowledgement, so everything from index 3 on is what it
    // caused.
    EXPECT_EQ(sent().mid(3), (QStringList{"call:offer", "call:ice"}));
    // A candidate the connection sends again (after an ICE restart) goes out again, and is
    // kept once among those a ringing acknowledgement re-sends.
    Q_EMIT pcs[0]->localCandidate(IceCandidate{"candidate:1 1 udp 1 10.0.0.2 5000 typ host", QString("0"), 0});
    time.clock.flush();
    deliver(CallRingingSignal("call-1"));
    // The first call:ice is the repeated candidate itself. The acknowledgement then sends the
    // offer and one candidate; a list that kept duplicates would send two.
    EXPECT_EQ(sent().mid(5), (QStringList{"call:ice", "call:offer", "call:ice"}));

    deliver(CallAnswerSignal("call-1", "answer-sdp"));
    EXPECT_EQ(engine->currentCall()->state, CallState::connecting);
    EXPECT_EQ(pcs[0]->remote, QStringList{"answer-sdp"});
    EXPECT_EQ(lastUpdate()["status"], "connecting");

    Q_EMIT pcs[0]->connectionStateChanged(PeerConnectionState::connected);
    time.clock.flush();
    EXPECT_EQ(engine->currentCall()->state, CallState::connected);
    EXPECT_EQ(lastUpdate()["status"], "connected");
    time.clock.advance(CallService::kRingingLimitMs * 2);  // the ringing limit no longer runs
    EXPECT_EQ(engine->currentCall()->state, CallState::connected);

    time.clock.advance(65000);
    test::runTask(engine->hangup(), &time.clock);
    EXPECT_EQ(sent().last(), "call:hangup");
    // The reason names the role of the side that ends the call: this side placed it.
    EXPECT_EQ(lastSent("call:hangup")["reason"], "caller_hangup");
    EXPECT_EQ(lastUpdate()["status"], "ended");
    EXPECT_EQ(lastUpdate()["end_reason"], "caller_hangup");
    EXPECT_TRUE(disposedFlags[0]);
    EXPECT_EQ(engine->currentCall()->state, CallState::ended);
    // The ended call stays in currentCall(), with its end reason, until this time is over;
    // callChanged then reports no call.
    time.clock.advance(CallService::kClearEndedMs);
    EXPECT_FALSE(engine->currentCall());
    EXPECT_EQ(states.mid(states.size() - 2), (QStringList{"CallState.ended", "null"}));
    // A late report of the old connection cannot bring the call back.
    deliver(CallAnswerSignal("call-1", "late"));
    EXPECT_FALSE(engine->currentCall());
}

// The connection comes up while the row's "connecting" is still on its way (a slow socket):
// the "connected" goes after it, so the row ends connected, not overwritten by the earlier one.
TEST_F(CallEngine, TheRowsWritesReachTheServerInTheOrderTheyWereMade) {
    // The "connecting" write takes 3 s and the "connected" write no time. Sent side by side, the
    // second would land first and the row would end as "connecting".
    updateDelayByStatus["connecting"] = 3000;
    const Call call = startOutgoing();
    deliver(CallAnswerSignal(call.id, "answer-sdp"));
    Q_EMIT pcs[0]->connectionStateChanged(PeerConnectionState::connected);
    // Enough for both: the second write starts when the first is done and adds no delay of its
    // own.
    time.clock.advance(3000);
    QStringList statuses;
    for (const auto& [id, columns] : updates) {
        if (columns.contains("status")) statuses << columns["status"].toString();
    }
    EXPECT_EQ(statuses, (QStringList{"connecting", "connected"}));
}

TEST_F(CallEngine, PlacementFailuresBecomeSentencesAndLeaveNoCall) {
    struct Case {
        const char* name;
        QString error;
        qint64 delayMs;
        CallEndReason reason;
        const char* message;
    };
    // The slow case takes 16 s, longer than startCall() waits, so the engine gives up while the
    // server's answer is still on its way. The server's error text picks the sentence: "blocked"
    // and "not_friends" share one reason but not one message, and an error that is not recognised
    // gets the general one.
    const Case cases[] = {
        {"blocked", "PostgrestException: place_call: blocked", 0, CallEndReason::blocked, "You blocked this contact."},
        {"not friends", "PostgrestException: place_call: not_friends", 0, CallEndReason::blocked,
         "You can only call your friends."},
        {"slow", "", 16000, CallEndReason::timeout, "Network too slow — call not placed. Try again."},
        {"other", "SocketException: refused", 0, CallEndReason::unknown, "Could not start call. Please try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        placeError = c.error;
        placeDelayMs = c.delayMs;
        try {
            startOutgoing();
            ADD_FAILURE() << "placed";
        } catch (const CallException& e) {
            EXPECT_EQ(e.reason(), c.reason);
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
        }
        // The next case uses the same engine, so a failure has to leave it idle; with a call still
        // in place the next startCall() would throw for that reason instead.
        EXPECT_FALSE(engine->currentCall());
        EXPECT_TRUE(disposedFlags.back());
    }
    // The peer hears of a call after it has been placed, so none of these failures has to be taken
    // back with a cancel.
    EXPECT_TRUE(sent().isEmpty());
    // The slow placement's late call id marks its row missed.
    time.clock.advance(20000);
    // The slow case's lambda returns "call-1" once its 16 s are over. The engine has no call by
    // then, so it closes the row and does not take the id up as a new call.
    ASSERT_FALSE(updates.isEmpty());
    EXPECT_EQ(updates.last().first, "call-1");
    EXPECT_EQ(lastUpdate()["status"], "missed");
    EXPECT_EQ(lastUpdate()["end_reason"], "timeout");
    EXPECT_FALSE(engine->currentCall());
}

TEST_F(CallEngine, AnUnansweredCallStopsRingingAfterFortyFiveSecondsAsMissed) {
    startOutgoing();
    // A second call is refused while the first one rings, and the checks below show that the first
    // is left as it was.
    EXPECT_THROW(startOutgoing(), CallException);
    // The limit is exact: one millisecond short of it the call still rings, and the next one ends
    // it. The same "timeout" goes into the signal, the row and the call.
    time.clock.advance(CallService::kRingingLimitMs - 1);
    EXPECT_EQ(engine->currentCall()->state, CallState::ringing);
    time.clock.advance(1);
    EXPECT_EQ(sent().last(), "call:cancel");
    EXPECT_EQ(lastSent("call:cancel")["reason"], "timeout");
    EXPECT_EQ(lastUpdate()["status"], "missed");
    EXPECT_EQ(lastUpdate()["end_reason"], "timeout");
    EXPECT_EQ(engine->currentCall()->endReason, CallEndReason::timeout);
}

TEST_F(CallEngine, AnInviteRingsOnlyWhenItsCallRowSaysTheSame) {
    struct Case {
        const char* name;
        std::optional<QJsonObject> row;
    };
    QJsonObject otherCaller = liveRow("someone-else");
    QJsonObject cancelled = liveRow();
    cancelled["status"] = "cancelled";
    QJsonObject expired = liveRow();
    // Already one millisecond in the past is too late for an invite.
    expired["expires_at"] = QDateTime::fromMSecsSinceEpoch(core::clock().nowMs() - 1).toUTC().toString(Qt::ISODateWithMs);
    QJsonObject otherConversation = liveRow();
    otherConversation["conversation_id"] = "elsewhere";
    const Case forged[] = {{"no row we may see", std::nullopt},
                           {"another caller", otherCaller},
                           {"no longer ringing", cancelled},
                           {"expired", expired},
                           {"another conversation", otherConversation}};
    // The same invite is delivered in each round and the row alone differs, so it is the row read
    // from the server that decides, not what the signal claims.
    for (const auto& c : forged) {
        SCOPED_TRACE(c.name);
        rows.clear();
        if (c.row) rows["in-1"] = *c.row;
        deliver(invite());
        EXPECT_FALSE(engine->currentCall());
        // A dropped invite is silent: a call:ringing here would tell its sender that this account
        // is there.
        EXPECT_TRUE(sent().isEmpty());
    }
    EXPECT_TRUE(logs.contains("does not match a live call of ours — dropping (no ring)"));

    // An invite for someone else is not even looked up.
    reads.clear();
    deliver(CallInviteSignal("in-1", "peer", "not-me", "Pat", std::nullopt, "conv", 1));
    EXPECT_TRUE(reads.isEmpty());

    // A caller blocked for calls gets no ring and no acknowledgement.
    rows["in-1"] = liveRow();
    blockedCallers << "peer";
    deliver(invite());
    EXPECT_FALSE(engine->currentCall());
    blockedCallers.clear();

    // The id that was dropped six times before now rings. A drop must therefore not mark the call
    // as handled, or a true invite after a false one would be lost.
    deliver(invite());
    ASSERT_TRUE(engine->currentCall());
    EXPECT_EQ(engine->currentCall()->direction, CallDirection::incoming);
    EXPECT_EQ(engine->currentCall()->peerName, "Pat");
    EXPECT_EQ(sent(), QStringList{"call:ringing"});

    // A second call's invite while this one rings is answered busy.
    rows["in-2"] = liveRow("third");
    rows["in-2"]["id"] = "in-2";
    deliver(invite("in-2", "third"));
    EXPECT_EQ(engine->currentCall()->id, "in-1");
    // The busy reply goes to the second caller's own topic, and the call that is ringing is not
    // disturbed.
    EXPECT_EQ(sent().last(), "call:busy");
    EXPECT_EQ(transport->broadcasts.last().first, "call:third");
}

// The table path: a party of another live call may store rows for this account, and its
// payload may name any call. Only the call's other party, about that call, is heard.
TEST_F(CallEngine, ATableSignalCountsOnlyFromTheCallsOtherPartyAboutThatCall) {
    rows["in-1"] = liveRow();
    deliver(invite());
    ASSERT_EQ(engine->currentCall()->state, CallState::ringing);
    // payload is what the sender wrote and can claim anything; from and rowCallId belong to the
    // table row that carries it, and the payload is held against them.
    struct Case {
        const char* name;
        QJsonObject payload;
        QString from;
        QString rowCallId;
        const char* log;
    };
    // The checks sit in two places. Signalling drops a row whose call_id differs from its
    // payload's callId; the engine then drops a signal whose sender is not the call's other party.
    // The first case fails the first check, "other-call" against "in-1". The second case passes
    // it, "in-1" against "in-1", and fails the other one, "third" against "peer".
    const Case forged[] = {
        {"a hangup of this call in a row of the third party's own call", CallHangupSignal("in-1").toJson(), "third",
         "other-call", "CALL_SIG: <<< dropped poll id=1 (call:hangup): its call_id other-call is not its payload's callId"},
        {"a hangup of this call from a third party", CallHangupSignal("in-1").toJson(), "third", "in-1",
         "CALL: dropped call:hangup for in-1 from third: not the call's other party"},
        {"the peer's row naming another call", CallCancelSignal("other-call").toJson(), "peer", "in-1",
         "its call_id in-1 is not its payload's callId"},
        {"the other devices' word through the table", CallHandledElsewhereSignal("in-1", "dev", "declined").toJson(), "peer",
         "in-1", "CALL: dropped call:handled for in-1 from peer"},
        {"an invite whose caller did not send it", CallInviteSignal("in-2", "fourth", "me", "X", {}, "conv", 1).toJson(),
         "third", "in-2", "CALL: dropped call:invite for in-2 from third"},
    };
    // Ids count up from 1, and the first case expects "id=1" in its log line, so that case has to
    // stay first.
    qint64 id = 0;
    for (const auto& c : forged) {
        SCOPED_TRACE(c.name);
        transport->addRow(++id, c.payload, c.from, c.rowCallId);
        // Rows of the table are fetched by polling, so one interval has to pass before a row is
        // seen.
        time.clock.advance(CallSignalingService::kPollIntervalMs);
        EXPECT_EQ(engine->currentCall()->state, CallState::ringing);
        EXPECT_TRUE(logs.contains(c.log));
    }
    EXPECT_EQ(sent(), QStringList{"call:ringing"}) << "no busy reply to a forged invite";
    EXPECT_TRUE(recorded.isEmpty());

    // The counterpart of the cases above: a cancel from the peer about its own call does end it.
    // The drops were therefore not due to a table path that hears nothing.
    transport->addRow(++id, CallCancelSignal("in-1", "caller_hangup").toJson(), "peer");
    time.clock.advance(CallSignalingService::kPollIntervalMs);
    EXPECT_EQ(engine->currentCall()->state, CallState::ended);
    EXPECT_EQ(recorded, (QList<QStringList>{{"in-1", "cancelled", "in"}}));
}

// Candidates of a call not set up yet are kept for the latest few calls, the first few
// candidates each: a stranger's flood of candidates or call ids cannot grow memory.
TEST_F(CallEngine, EarlyCandidatesOfUnknownCallsStayWithinTheirBounds) {
    struct Case {
        const char* name;
        int otherCalls;  // unknown calls whose candidates come after the call's own
        int kept;
    };
    // The limit counts in-1 as well. With one call fewer than the limit beside it, in-1 still
    // fits; with as many as the limit, in-1 is the oldest and is pushed out with all its
    // candidates.
    const Case cases[] = {{"within the calls kept", CallService::kEarlyCandidateCalls - 1, CallService::kEarlyCandidatesPerCall},
                          {"pushed out by newer calls", CallService::kEarlyCandidateCalls, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for the round, so no candidates are left over from the round before.
        makeEngine();
        rows["in-1"] = liveRow();
        // Eight more than are kept for one call. The first ones stay and the later ones are
        // dropped, so the last one kept is "cand-" with the limit less 1, as checked below.
        for (int i = 0; i < CallService::kEarlyCandidatesPerCall + 8; ++i) {
            deliver(CallIceSignal("in-1", QString("cand-%1").arg(i), QString("0"), 0));
        }
        for (int k = 0; k < c.otherCalls; ++k) deliver(CallIceSignal(QString("other-%1").arg(k), "x", std::nullopt, std::nullopt));
        deliver(invite());
        deliver(CallOfferSignal("in-1", "remote-offer"));
        test::runTask(engine->answer(), &time.clock);
        ASSERT_FALSE(pcs.isEmpty());
        EXPECT_EQ(int(pcs.last()->candidates.size()), c.kept);
        if (c.kept) {
            EXPECT_EQ(pcs.last()->candidates.last(), QString("cand-%1").arg(c.kept - 1));
        }
    }
}

TEST_F(CallEngine, AnsweringUsesTheOfferThatCameFirstAndCandidatesWaitForIt) {
    rows["in-1"] = liveRow();
    // Candidates of a call not set up yet wait, in bounds; the flood of other ids is dropped.
    deliver(CallIceSignal("in-1", "cand-a", QString("0"), 0));
    for (int i = 0; i < 50; ++i) {
        for (int k = 0; k < 40; ++k) deliver(CallIceSignal(QString("flood-%1").arg(i), "x", std::nullopt, std::nullopt));
    }
    // The 50 other ids have pushed in-1 out by now, so this candidate opens a new entry for it, as
    // the newest call and without "cand-a".
    deliver(CallIceSignal("in-1", "cand-b", QString("0"), 0));
    deliver(invite());
    deliver(CallOfferSignal("in-1", "remote-offer"));
    test::runTask(engine->answer(), &time.clock);
    ASSERT_EQ(pcs.size(), 1);
    // answer() applies the stored offer and then hands over the waiting candidates: a peer
    // connection can take a remote candidate once it has the remote description.
    EXPECT_EQ(pcs[0]->remote, QStringList{"remote-offer"});
    EXPECT_EQ(pcs[0]->candidates, (QStringList{"cand-b"}));  // "cand-a" went with the flood
    EXPECT_EQ(sent().last(), "call:answer");
    EXPECT_EQ(lastSent("call:answer")["sdp"], "answer-sdp");
    EXPECT_EQ(lastUpdate()["status"], "connecting");
    // The account's other devices are told through the inbox, apart from the answer to the caller.
    ASSERT_EQ(transport->inboxSends.size(), 1);
    EXPECT_EQ(transport->inboxSends[0]["action"], "answered");
    EXPECT_TRUE(logs.contains("CALL: told our other devices in-1 action=answered"));
    // A candidate after the description goes straight in; the same offer again is ignored.
    deliver(CallIceSignal("in-1", "cand-c", std::nullopt, std::nullopt));
    deliver(CallOfferSignal("in-1", "remote-offer"));
    EXPECT_EQ(pcs[0]->candidates, (QStringList{"cand-b", "cand-c"}));
    EXPECT_EQ(pcs[0]->remote.size(), 1);

    // The caller hangs up: the call ends here without a server write of this side.
    const int writes = int(updates.size());
    deliver(CallHangupSignal("in-1", "caller_hangup"));
    EXPECT_EQ(engine->currentCall()->endReason, CallEndReason::remoteHangup);
    EXPECT_EQ(int(updates.size()), writes);
}

TEST_F(CallEngine, AnswerWithoutAnOfferGivesUpAfterFiveSecondsAndDeclineRejects) {
    rows["in-1"] = liveRow();
    deliver(invite());
    try {
        // No offer was delivered, so runTask() has to carry the clock through the whole wait
        // before answer() throws.
        test::runTask(engine->answer(), &time.clock);
        ADD_FAILURE() << "answered";
    } catch (const CallException& e) {
        EXPECT_EQ(e.reason(), CallEndReason::iceFailed);
        EXPECT_EQ(e.message(), "No SDP offer present at answer time.");
    }
    // The caller was told that the phone rings and nothing more: giving up sends neither an answer
    // nor a reject.
    EXPECT_EQ(sent(), QStringList{"call:ringing"});
    EXPECT_EQ(engine->currentCall()->state, CallState::ended);

    time.clock.advance(CallService::kTearingDownMs);
    rows["in-2"] = liveRow();
    rows["in-2"]["id"] = "in-2";
    deliver(invite("in-2"));
    test::runTask(engine->decline(), &time.clock);
    EXPECT_EQ(sent().last(), "call:reject");
    EXPECT_EQ(lastSent("call:reject")["reason"], "declined");
    EXPECT_EQ(lastUpdate()["status"], "declined");
    EXPECT_EQ(transport->inboxSends.last()["action"], "declined");
    EXPECT_TRUE(logs.contains("CALL: told our other devices in-2 action=declined"));
    // A cancel for the call that already ended only keeps it from ringing again.
    deliver(CallCancelSignal("in-2"));
    time.clock.advance(CallService::kClearEndedMs);
    // updateCall notes writes in updates and does not change rows, so the row of in-2 still says
    // ringing and would pass the check. The call itself has been cleared too. What stops the ring
    // is that the engine remembers the id as over.
    deliver(invite("in-2"));
    EXPECT_FALSE(engine->currentCall());
}

// The side that ends a call writes the row; the other side records it at once under the
// status that side gives the row, once, and a busy reply is left to the backfill.
TEST_F(CallEngine, ACallThePeerEndedIsRecordedAtOnceUnderThePeersStatus) {
    struct Case {
        const char* name;
        bool incoming;
        bool connect;
        std::function<void(const QString& id)> peerEnds;
        const char* status;  // none: nothing recorded
    };
    // A cancel leads to two statuses, depending on its reason: "timeout" is recorded as missed,
    // "caller_hangup" as cancelled.
    const Case cases[] = {
        {"cancelled while ringing", true, false, [this](const QString& id) { deliver(CallCancelSignal(id, "caller_hangup")); },
         "cancelled"},
        {"not answered in time", true, false, [this](const QString& id) { deliver(CallCancelSignal(id, "timeout")); },
         "missed"},
        {"hung up when connected", true, true,
         [this](const QString& id) {
             // The end of a connected call is taken from the row, so the row is ended before the
             // hangup arrives. Otherwise the record would wait for further reads and would not be
             // there yet when it is checked.
             rows[id]["status"] = "ended";
             rows[id]["ended_at"] = QDateTime::fromMSecsSinceEpoch(core::clock().nowMs()).toUTC().toString(Qt::ISODateWithMs);
             deliver(CallHangupSignal(id, "caller_hangup"));
         },
         "ended"},
        {"declined", false, false, [this](const QString& id) { deliver(CallRejectSignal(id)); }, "declined"},
        {"busy", false, false, [this](const QString& id) { deliver(CallBusySignal(id)); }, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorded.clear();
        // A new id for each round: a repeated one would be taken for a call that is already over.
        const QString id = QStringLiteral("call-%1").arg(++n);
        if (c.incoming) {
            rows[id] = liveRow();
            rows[id]["id"] = id;
            deliver(invite(id));
            if (c.connect) {
                deliver(CallOfferSignal(id, "remote-offer"));
                test::runTask(engine->answer(), &time.clock);
                report(*pcs.last(), PeerConnectionState::connected);
            }
        } else {
            nextCallId = id;
            startOutgoing();
        }
        c.peerEnds(id);
        // The first signal has ended the call, so the second finds nothing left to end or to
        // record.
        c.peerEnds(id);  // a repeated signal records nothing more
        ASSERT_EQ(engine->currentCall()->state, CallState::ended);
        if (c.status) {
            EXPECT_EQ(recorded, (QList<QStringList>{{id, c.status, c.incoming ? "in" : "out"}}));
        } else {
            EXPECT_TRUE(recorded.isEmpty());
        }
        time.clock.advance(CallService::kTearingDownMs);
    }
}

// A connected call the peer hung up lasts, on this side too, until the end the peer wrote to
// the row, so both histories show the same seconds; the row may lag the hangup a moment, and
// without one this side's own end stands. A sign-out while it waits still writes the
// record, before the sign-out goes on.
TEST_F(CallEngine, ACallThePeerHungUpCountsItsSecondsToTheEndThePeerWrote) {
    struct Case {
        const char* name;
        int rowEndsAtRead;  // the read that first finds the row ended; 0: never
        std::optional<qint64> seconds;  // none: nothing recorded
        bool signsOutAfterFirstRead = false;
    };
    // Connected at 0; the peer ends at 58.9 s; its hangup arrives here at 59.1 s.
    const Case cases[] = {{"the row already ended", 1, 58},
                          {"the row ends a moment later", 2, 58},
                          {"the row never ends", 0, 59},
                          {"signed out while the row lags", 0, 59, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recordedCalls.clear();
        const QString id = QStringLiteral("hung-%1").arg(++n);
        rows[id] = liveRow();
        rows[id]["id"] = id;
        deliver(invite(id));
        deliver(CallOfferSignal(id, "remote-offer"));
        test::runTask(engine->answer(), &time.clock);
        report(*pcs.last(), PeerConnectionState::connected);
        const qint64 connectedMs = core::clock().nowMs();
        const QString peerEnd = QDateTime::fromMSecsSinceEpoch(connectedMs + 58900).toUTC().toString(Qt::ISODateWithMs);
        time.clock.advance(59100);
        auto endRow = [this, id, peerEnd] {
            rows[id]["status"] = "ended";
            rows[id]["ended_at"] = peerEnd;
        };
        // Ended before the hangup is delivered, so the very first read finds it.
        if (c.rowEndsAtRead == 1) endRow();
        const qsizetype readsBefore = reads.size();
        deliver(CallHangupSignal(id, "caller_hangup"));
        // The record is still waiting for the row at this point. dispose() has to see it through,
        // as the session it belongs to ends next.
        if (c.signsOutAfterFirstRead) test::runTask(engine->dispose(), &time.clock);
        // Delivering the hangup made the first read, so the loop counts from 2. A turn first ends
        // the row if its read is due, then lets one gap pass so that the read happens. The loop
        // stops as soon as a record is there, and its one extra turn covers the case in which all
        // the reads are used up.
        for (int read = 2; recordedCalls.isEmpty() && read <= CallService::kPeerEndRowReads + 1; ++read) {
            if (read == c.rowEndsAtRead) endRow();
            time.clock.advance(CallService::kPeerEndRowReadGapMs);
        }
        if (!c.seconds) {
            EXPECT_TRUE(recordedCalls.isEmpty());
            EXPECT_EQ(reads.size() - readsBefore, 1);
            continue;
        }
        ASSERT_EQ(recordedCalls.size(), 1);
        EXPECT_EQ(recordedCalls[0].id, id);
        EXPECT_EQ((recordedCalls[0].endedAt->toMSecsSinceEpoch() - recordedCalls[0].connectedAt->toMSecsSinceEpoch()) / 1000,
                  *c.seconds);
        // A row that does not end is read the full number of times. That holds for the sign-out
        // too: dispose() waits for the remaining reads and does not cut them short.
        EXPECT_EQ(reads.size() - readsBefore, c.rowEndsAtRead ? c.rowEndsAtRead : CallService::kPeerEndRowReads);
        time.clock.advance(CallService::kTearingDownMs);
    }
}

// A sign-out ends the call as a hangup would, and its row and record are written before
// the sign-out goes on to end the account's session, however slow the row write is.
TEST_F(CallEngine, ASignOutEndsTheCallAsAHangupWouldBeforeTheSessionGoes) {
    struct Case {
        const char* name;
        std::function<QString()> callUp;  // answers the call's id
        const char* signal;
        const char* status;
    };
    // The signal and the status are chosen separately. A call this side placed that still rings is
    // taken back with call:cancel; the other cases send call:hangup. The status depends on whether
    // the call connected: "ringing in" sends a hangup like the connected calls, yet its row says
    // cancelled and not ended.
    const Case cases[] = {
        {"ringing out", [this] { return startOutgoing().id; }, "call:cancel", "cancelled"},
        {"connected out", [this] {
             connectedOutgoing();
             return engine->currentCall()->id;
         }, "call:hangup", "ended"},
        {"connected in", [this] {
             connectedIncoming();
             return engine->currentCall()->id;
         }, "call:hangup", "ended"},
        {"ringing in",
         [this] {
             rows["in-1"] = liveRow();
             deliver(invite());
             return engine->currentCall()->id;
         },
         "call:hangup", "cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // dispose() is final, so a round cannot use the engine of the one before.
        makeEngine();
        updates.clear();
        recorded.clear();
        recordedIn.clear();
        const QString id = c.callUp();
        // Set once the call is up, so it is the closing write that takes a second. If dispose()
        // returned without waiting for it, updates would still be empty at the check below.
        updateDelayMs = 1000;
        test::runTask(engine->dispose(), &time.clock);
        updateDelayMs = 0;
        EXPECT_EQ(sent().last(), c.signal);
        ASSERT_FALSE(updates.isEmpty());
        EXPECT_EQ(updates.last().first, id);
        EXPECT_EQ(lastUpdate()["status"], c.status);
        // A single record, although both the end of the call and the sign-out pass through here.
        ASSERT_EQ(recorded.size(), 1);
        EXPECT_EQ(recorded[0][0], id);
        EXPECT_EQ(recorded[0][1], c.status);
        EXPECT_EQ(recordedIn, QStringList{"A"});
        EXPECT_EQ(transport->closes, 1) << "the inbox closes after the writes";
    }
}

// A row write that ends after another account signed in records nothing there: the record
// belongs to the account the call started under.
TEST_F(CallEngine, ACallsRecordGoesOnlyToTheAccountItStartedUnder) {
    connectedOutgoing();
    updateDelayMs = 1000;
    test::runTask(engine->hangup(), &time.clock);
    // hangup() has returned while its row write is still asleep, so the account changes between
    // the end of the call and its record. The bound function then compares "A" with "B" and writes
    // nothing, while the row itself is still written.
    account = "B";
    time.clock.advance(1000);
    EXPECT_EQ(lastUpdate()["status"], "ended");
    EXPECT_TRUE(recorded.isEmpty());
}

// A call id that comes after the sign-out gave the placement up has its row marked missed
// before the sign-out goes on: no ringing row stays behind.
TEST_F(CallEngine, APlacementAnsweredAfterASignOutHasItsRowMarkedMissed) {
    placeDelayMs = 3000;
    std::optional<CallEndReason> failure;
    // What the coroutine needs is passed as parameters, which are copied into its frame. Captures
    // would stay in the lambda object and be good only as long as that object lives.
    auto place = [](CallService* e, std::optional<CallEndReason>* failed) -> QCoro::Task<> {
        const std::function<void()> onLocalReady;
        try {
            co_await e->startCall("conv", "peer", "Pat", onLocalReady);
        } catch (const CallException& error) {
            *failed = error.reason();
        }
    };
    auto placing = place(engine.get(), &failure);
    // One of the placement's three seconds: the server has been asked and has not answered.
    time.clock.advance(1000);
    ASSERT_EQ(placed.size(), 1);
    // The placement needs two more seconds before there is an id to mark. dispose() first fails
    // the waiting startCall(), then stays until the late id has come and its row is written, which
    // is why updates can be checked right after it.
    test::runTask(engine->dispose(), &time.clock);
    EXPECT_EQ(failure, CallEndReason::unknown);
    ASSERT_EQ(updates.size(), 1);
    EXPECT_EQ(updates[0].first, "call-1");
    EXPECT_EQ(lastUpdate()["status"], "missed");
    EXPECT_FALSE(engine->currentCall());
    // The invite had not gone out, so the peer has nothing to be told.
    EXPECT_TRUE(sent().isEmpty());
}

TEST_F(CallEngine, ASignOutEndsTheCallAndTheEngineHearsNothingMore) {
    startOutgoing();
    test::runTask(engine->dispose(), &time.clock);
    EXPECT_TRUE(engine->isDisposed());
    EXPECT_FALSE(engine->currentCall());
    EXPECT_EQ(sent().last(), "call:cancel");
    EXPECT_EQ(transport->closes, 1);
    EXPECT_EQ(signaling->userId(), std::nullopt);
    rows["in-1"] = liveRow();
    // Handed straight to the broadcast handler, as a message that was under way during the
    // sign-out would be. The row and the invite match, so nothing but the closed engine keeps this
    // from ringing.
    transport->broadcastHandler(QJsonObject{{"payload", invite().toJson()}});
    time.clock.flush();
    EXPECT_FALSE(engine->currentCall());
    EXPECT_THROW(startOutgoing(), CallException);
}

TEST_F(CallEngine, InvitesCarryTheOwnNameAndAvatarFreshForHalfAnHour) {
    // Read at start-up: no row yet, so nothing is cached.
    EXPECT_EQ(profileReads, QStringList{"me"});
    // The read at start-up found no row and stored nothing, so the first call has to read again,
    // which makes the count 2.
    myProfileRow = QJsonObject{{"display_name", "Robin"}, {"avatar_url", "https://cdn.example/a.png"}};
    startOutgoing();
    EXPECT_EQ(lastSent("call:invite")["callerDisplayName"], "Robin");
    EXPECT_EQ(lastSent("call:invite")["callerAvatarUrl"], "https://cdn.example/a.png");
    EXPECT_EQ(profileReads.size(), 2);
    test::runTask(engine->hangup(), &time.clock);
    time.clock.advance(CallService::kTearingDownMs);

    // The server's name has changed, but the next invite still says "Robin": it uses the copy read
    // for the first call.
    myProfileRow = QJsonObject{{"display_name", "Robin B"}, {"avatar_url", QJsonValue()}};
    nextCallId = "call-2";
    startOutgoing();
    EXPECT_EQ(profileReads.size(), 2) << "fresh for 30 minutes";
    EXPECT_EQ(lastSent("call:invite")["callerDisplayName"], "Robin");
    test::runTask(engine->hangup(), &time.clock);
    time.clock.advance(CallService::kTearingDownMs);

    // Drops the copy, so the third call reads again and sends "Robin B". Without this a changed
    // profile would go unseen until the copy is too old.
    engine->invalidateMyProfileCache();
    nextCallId = "call-3";
    startOutgoing();
    EXPECT_EQ(profileReads.size(), 3);
    EXPECT_EQ(lastSent("call:invite")["callerDisplayName"], "Robin B");
    // An avatar that is null may be left out or sent as null; what must not happen is that the old
    // address is sent as a string.
    EXPECT_FALSE(lastSent("call:invite").contains("callerAvatarUrl") &&
                 lastSent("call:invite")["callerAvatarUrl"].isString());
}

TEST_F(CallEngine, TheBackfillRunsAtStartAndOnEachInboxJoinAndItsCallsNeverRing) {
    const int atStart = backfills;  // initialize, then the inbox's first join
    EXPECT_EQ(atStart, 2);
    // Set after the start, so it is the backfill of the second join that returns the id.
    backfilledIds = {"in-1"};
    transport->fail();
    time.clock.flush();
    transport->join();
    time.clock.flush();
    EXPECT_EQ(backfills, atStart + 1);
    // The row is live and matches the invite, so the id from the backfill is the one reason left
    // for not ringing.
    rows["in-1"] = liveRow();
    deliver(invite());
    EXPECT_FALSE(engine->currentCall()) << "a call the backfill recorded as over";
}

// The caller's whole ladder on a connection that never comes back: 1 s grace, an ICE
// restart, three rebuilds 12 s apart, then plain restarts until the 60 s clock fails it.
TEST_F(CallEngine, ALostCallerConnectionClimbsTheRecoveryLadderAndFailsAfterSixtySeconds) {
    FakePeerConnection& first = connectedOutgoing();
    // Kept so that the time left until the hard limit can be worked out after the steps in
    // between.
    const qint64 lostAt = time.clock.monotonicMs();
    report(first, PeerConnectionState::disconnected);
    EXPECT_TRUE(engine->currentCall()->isReconnecting);
    // Nothing new goes out during the grace time, up to its last millisecond.
    time.clock.advance(CallService::kIceGraceMs - 1);
    EXPECT_EQ(offersSent(), QStringList{"offer"});
    time.clock.advance(1);
    EXPECT_EQ(offersSent(), (QStringList{"offer", "offer"}));
    // The restart makes its offer on the same connection; a new one comes with the first rebuild
    // below.
    EXPECT_EQ(lastSent("call:offer")["sdp"], "restart-sdp");
    // The restart's answer is applied and changes nothing else.
    deliver(CallAnswerSignal("call-1", "restart-answer"));
    // The last use of this reference: the first rebuild disposes the connection behind it.
    EXPECT_EQ(first.remote.last(), "restart-answer");
    EXPECT_EQ(engine->currentCall()->state, CallState::connected);
    EXPECT_TRUE(logs.contains("CALL: applied ICE-restart answer (mid-call)"));

    for (int rebuild = 1; rebuild <= CallService::kPcRebuildCap; ++rebuild) {
        SCOPED_TRACE(rebuild);
        time.clock.advance(CallService::kIceRestartCeilingMs);
        // One connection from the start and one for each rebuild: after the second there are 3,
        // and the one it replaced, at index 1, has been disposed.
        ASSERT_EQ(pcs.size(), rebuild + 1);
        EXPECT_TRUE(disposedFlags[rebuild - 1]);
        EXPECT_EQ(pcs.last()->initialized, 1);
        EXPECT_EQ(offersSent().last(), "rebuild");
        // The new connection's candidates follow its offer.
        Q_EMIT pcs.last()->localCandidate(IceCandidate{"candidate:9 1 udp 1 10.0.0.9 9 typ host", QString("0"), 0});
        time.clock.flush();
        EXPECT_EQ(sent().last(), "call:ice");
    }
    time.clock.advance(CallService::kIceRestartCeilingMs);
    EXPECT_EQ(offersSent(), (QStringList{"offer", "offer", "rebuild", "rebuild", "rebuild", "offer"}));
    EXPECT_EQ(pcs.size(), 4);  // the budget is spent: a plain restart, the microphone stays open
    EXPECT_EQ(engine->currentCall()->state, CallState::connected);

    // 60 s after the call became reconnecting.
    time.clock.advance(lostAt + CallService::kRecoveryHardTimeoutMs - 1 - time.clock.monotonicMs());
    EXPECT_EQ(engine->currentCall()->state, CallState::connected);
    time.clock.advance(1);
    ASSERT_TRUE(engine->currentCall());
    EXPECT_EQ(engine->currentCall()->state, CallState::ended);
    EXPECT_EQ(engine->currentCall()->endReason, CallEndReason::iceFailed);
    EXPECT_EQ(lastUpdate()["status"], "failed");
    EXPECT_EQ(lastUpdate()["end_reason"], "ice_failed");
    EXPECT_TRUE(disposedFlags.back());
}

TEST_F(CallEngine, ACallBackWithinTheGraceSendsNothingAndAnyLiveSignClearsReconnecting) {
    const struct {
        const char* name;
        std::function<void(FakePeerConnection&)> comesBack;
    } cases[] = {
        {"connection connected", [](FakePeerConnection& pc) { Q_EMIT pc.connectionStateChanged(PeerConnectionState::connected); }},
        {"ICE connected", [](FakePeerConnection& pc) { Q_EMIT pc.iceConnectionStateChanged(IceConnectionState::connected); }},
        {"audio flowing in", [](FakePeerConnection& pc) { Q_EMIT pc.audioBytesSampled(5000, 5000); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id for each round, since the call of the round before is over and its id with it.
        nextCallId = QString("call-%1").arg(++n);
        FakePeerConnection& pc = connectedOutgoing();
        // A first reading of 1000 bytes for the later 5000 to be compared with, so that the audio
        // case shows a count that has grown.
        Q_EMIT pc.audioBytesSampled(1000, 1000);
        report(pc, PeerConnectionState::disconnected);
        EXPECT_TRUE(engine->currentCall()->isReconnecting);
        // Still inside the grace time, so the restart is waiting and can be called off.
        time.clock.advance(CallService::kIceGraceMs / 2);
        c.comesBack(pc);
        time.clock.flush();
        EXPECT_FALSE(engine->currentCall()->isReconnecting);
        // Longer than the grace and as long as the hard limit. A timer that was not stopped would
        // show up as a second offer or as an ended call.
        time.clock.advance(CallService::kRecoveryHardTimeoutMs);
        EXPECT_EQ(engine->currentCall()->state, CallState::connected) << "the 60 s clock was cleared";
        EXPECT_EQ(offersSent(), QStringList{"offer"}) << "no restart";
        test::runTask(engine->hangup(), &time.clock);
        time.clock.advance(CallService::kTearingDownMs);
        // offersSent() goes through all the broadcasts, so the next round has to start from an
        // empty list.
        transport->broadcasts.clear();
        pcs.clear();
    }
}

TEST_F(CallEngine, AnEarlyFailedIsIgnoredAndAFailedDuringARestartRebuildsAtOnce) {
    FakePeerConnection& pc = connectedOutgoing();
    Q_EMIT pc.iceConnectionStateChanged(IceConnectionState::checking);
    // The same report is ignored 1.5 s after the ICE checks began and acted on at 2.5 s, so the
    // bound between early and real lies between the two.
    time.clock.advance(1500);
    report(pc, PeerConnectionState::failed);
    EXPECT_FALSE(engine->currentCall()->isReconnecting);
    EXPECT_EQ(offersSent(), QStringList{"offer"});

    time.clock.advance(1000);
    report(pc, PeerConnectionState::failed);
    EXPECT_TRUE(engine->currentCall()->isReconnecting);
    EXPECT_EQ(offersSent(), (QStringList{"offer", "offer"}));  // a restart, no grace
    report(pc, PeerConnectionState::failed);  // while that restart is out
    // The second failure does not wait for the restart's ceiling: the new connection is there
    // without the clock being advanced.
    ASSERT_EQ(pcs.size(), 2);
    EXPECT_EQ(offersSent().last(), "rebuild");
    EXPECT_TRUE(logs.contains("CALL: Failed during restart — escalating to PC rebuild immediately (attempt 1/3)"));

    // The rebuilt connection comes up: the call is healthy and the budget is whole again.
    report(*pcs[1], PeerConnectionState::connected);
    EXPECT_FALSE(engine->currentCall()->isReconnecting);
    EXPECT_TRUE(logs.contains("CALL: reconnect SUCCESS — back to Connected"));
}

TEST_F(CallEngine, TheCalleeAsksTheCallerToRestartEveryThreeSecondsButNotWhileOffline) {
    FakePeerConnection& pc = connectedIncoming();
    // Counts the callee's requests. The callee makes no restart offer of its own; it asks the
    // caller, who does.
    auto pings = [this] { return int(sent().count("call:restart-needed")); };
    report(pc, PeerConnectionState::disconnected);
    time.clock.advance(CallService::kIceGraceMs);
    EXPECT_EQ(pings(), 1);
    time.clock.advance(CallService::kRestartNeededIntervalMs);
    EXPECT_EQ(pings(), 2);

    transport->fail();
    time.clock.flush();
    ASSERT_FALSE(signaling->inboxLive());
    // Three requests would have been due in this time. They are not made up for after the rejoin:
    // one more interval brings the count from 2 to 3.
    time.clock.advance(3 * CallService::kRestartNeededIntervalMs);
    EXPECT_EQ(pings(), 2) << "offline ticks send and count nothing";
    transport->join();
    time.clock.flush();
    time.clock.advance(CallService::kRestartNeededIntervalMs);
    EXPECT_EQ(pings(), 3);
    time.clock.advance(CallService::kRecoveryHardTimeoutMs);
    // The first request is not a retry, so there can be one more than the cap. The call still ends
    // by the hard limit, not because the requests have run out.
    EXPECT_LE(pings(), 1 + CallService::kRestartNeededRetryCap);
    EXPECT_EQ(engine->currentCall()->state, CallState::ended);
    EXPECT_EQ(lastUpdate()["status"], "failed");
}

TEST_F(CallEngine, TheCalleeAnswersARebuildOfferOnANewConnectionAndTheCallerDrivesAskedRestarts) {
    FakePeerConnection& pc = connectedIncoming();
    deliver(CallIceSignal("in-1", "cand-before", QString("0"), 0));
    // The connection has its remote description, so the candidate goes straight in without
    // waiting.
    EXPECT_EQ(pc.candidates, QStringList{"cand-before"});
    // The last argument marks the offer as a rebuild. The callee then throws its connection away
    // and answers on a new one; pc is not valid after this line.
    deliver(CallOfferSignal("in-1", "rebuild-offer", true));
    ASSERT_EQ(pcs.size(), 2);
    EXPECT_TRUE(disposedFlags[0]);
    EXPECT_EQ(pcs[1]->remote, QStringList{"rebuild-offer"});
    EXPECT_EQ(lastSent("call:answer")["sdp"], "answer-sdp");
    deliver(CallIceSignal("in-1", "cand-after", QString("0"), 0));
    // Candidates go to the new connection from here on, and its list does not contain
    // "cand-before".
    EXPECT_EQ(pcs[1]->candidates, QStringList{"cand-after"});
    test::runTask(engine->hangup(), &time.clock);
    time.clock.advance(CallService::kTearingDownMs);

    // The caller's side: a peer's request starts a restart at once, one at a time.
    transport->broadcasts.clear();
    connectedOutgoing();
    // No grace time here: the peer has already noticed the loss, so the offer goes out without the
    // clock moving.
    deliver(CallRestartNeededSignal("call-1"));
    EXPECT_TRUE(engine->currentCall()->isReconnecting);
    EXPECT_EQ(offersSent(), (QStringList{"offer", "offer"}));
    // A restart is already out, so the repeated request adds no offer. The request for another
    // call, further down, is dropped because of its id.
    deliver(CallRestartNeededSignal("call-1"));
    EXPECT_EQ(offersSent().size(), 2);
    deliver(CallRestartNeededSignal("other-call"));
    EXPECT_EQ(offersSent().size(), 2);
}

TEST_F(CallEngine, ARestartWhileSignallingIsDownWaitsAndThenRebuildsWithTheLongerCeiling) {
    FakePeerConnection& pc = connectedOutgoing();
    transport->fail();
    time.clock.flush();
    report(pc, PeerConnectionState::disconnected);
    time.clock.advance(CallService::kIceGraceMs);
    // The grace time is over, but an offer sent now would not reach the peer, so the restart is
    // put off.
    EXPECT_EQ(offersSent(), QStringList{"offer"});
    EXPECT_TRUE(logs.contains("CALL: signaling offline — deferring ICE restart until reconnect"));

    time.clock.advance(40000);
    transport->join();
    time.clock.flush();
    // Coming back online leads straight to a new connection; the plain restart that was put off is
    // skipped.
    ASSERT_EQ(pcs.size(), 2);
    EXPECT_EQ(offersSent().last(), "rebuild");
    EXPECT_TRUE(logs.contains("CALL: arming ICE-restart ceiling (15s, postOutage=true)"));
    // The 60 s clock started again when signalling came back, once.
    time.clock.advance(CallService::kRecoveryHardTimeoutMs - 1000);
    EXPECT_EQ(engine->currentCall()->state, CallState::connected);
    time.clock.advance(1000);
    EXPECT_EQ(engine->currentCall()->state, CallState::ended);
    EXPECT_EQ(engine->currentCall()->endReason, CallEndReason::iceFailed);
}

// The proximity lock darkens the screen while a call is at the ear: taken when the call's
// audio starts or it connects with the speaker off, released by the speaker and the end.
// This desktop has none, and says so.
TEST_F(CallEngine, TheProximityLockIsHeldWhileTheCallIsAtTheEarAndTheDesktopSaysItHasNone) {
    const Call first = startOutgoing();
    EXPECT_TRUE(logs.contains("PROXIMITY: not supported on this device"));
    test::runTask(engine->hangup(), &time.clock);
    time.clock.advance(CallService::kTearingDownMs);

    struct RecordingLock final : platform::ProximityLock {
        bool isSupported() override { return true; }
        void setActive(bool active) override {
            // Thrown before the step is noted, so a failed change does not show in steps.
            if (failing) throw platform::ProximityLockError("sensor busy");
            steps << (active ? "on" : "off");
        }
        QStringList steps;
        bool failing = false;
    } lock;
    platform::ProximityLock::install(&lock);
    // Serves as a scope guard: a shared_ptr runs its deleter even for a null pointer. Declared
    // after lock, it is destroyed first, so the installed pointer is taken back before the lock it
    // points to is gone, also when the test leaves early.
    const std::shared_ptr<void> uninstall(nullptr, [](void*) { platform::ProximityLock::install(nullptr); });
    nextCallId = "call-2";
    startOutgoing();
    // Taken while the call still rings: the local audio has started and the speaker is off.
    EXPECT_EQ(lock.steps, QStringList{"on"});
    engine->setSpeakerphone(true);
    engine->setSpeakerphone(true);  // held or not: nothing twice
    EXPECT_EQ(lock.steps, (QStringList{"on", "off"}));
    engine->setSpeakerphone(false);
    EXPECT_EQ(lock.steps, (QStringList{"on", "off", "on"}));
    test::runTask(engine->hangup(), &time.clock);
    EXPECT_EQ(lock.steps, (QStringList{"on", "off", "on", "off"}));
    engine->setSpeakerphone(false);  // no call: nothing to take
    EXPECT_EQ(lock.steps.size(), 4);

    time.clock.advance(CallService::kTearingDownMs);
    // A lock that fails is logged and does not stop the call: startOutgoing() below would throw if
    // the error came through.
    lock.failing = true;
    nextCallId = "call-3";
    startOutgoing();
    EXPECT_TRUE(logs.contains("PROXIMITY: setActive(true) failed: sensor busy"));
    Q_UNUSED(first);
}

}  // namespace

TEST_F(CallEngine, WithoutAMicrophoneNothingIsPlacedAndAnAnswerBecomesADecline) {
    microphone = false;
    // The microphone is asked for first, before the server and before a connection is made, so
    // there is nothing to undo when it is refused.
    try {
        startOutgoing();
        FAIL() << "placed without a microphone";
    } catch (const CallException& e) {
        EXPECT_EQ(e.reason(), CallEndReason::permissionDenied);
        EXPECT_EQ(e.message(), "Microphone permission denied.");
    }
    EXPECT_TRUE(placed.isEmpty());
    EXPECT_TRUE(pcs.isEmpty()) << "no connection, so no microphone opened";
    EXPECT_FALSE(engine->currentCall());

    rows["in-1"] = liveRow();
    deliver(invite());
    // The offer is delivered so that the missing microphone is the one thing that can make
    // answer() fail.
    deliver(CallOfferSignal("in-1", "remote-offer"));
    try {
        test::runTask(engine->answer(), &time.clock);
        FAIL() << "answered without a microphone";
    } catch (const CallException& e) {
        EXPECT_EQ(e.reason(), CallEndReason::permissionDenied);
        EXPECT_EQ(e.message(), "Microphone permission denied.");
    }
    // Lets the reject and the row write that the refused answer started reach their lists before
    // they are checked.
    time.clock.flush();
    EXPECT_EQ(lastSent("call:reject")["reason"], "permission_denied") << "the caller sees a decline";
    EXPECT_FALSE(sent().contains("call:hangup"));
    EXPECT_EQ(lastUpdate()["status"], "declined");
    EXPECT_EQ(lastUpdate()["end_reason"], "permission_denied");
    EXPECT_TRUE(pcs.isEmpty());
}

// The caller cancels while the answer opens the microphone: the connection being made goes
// with the call, and the answer ends quietly, with neither a hangup nor an error.
TEST_F(CallEngine, AnAnswerCutShortByTheCallersCancelSendsNothingAndFailsNothing) {
    rows["in-1"] = liveRow();
    deliver(invite());
    deliver(CallOfferSignal("in-1", "remote-offer"));
    // Together these two make the connection's set-up fail because the call ended during it: the
    // cancel is delivered from inside the set-up, which then reports the error a disposed
    // connection would give.
    pcInitializeError = "the connection was disposed";
    pcInitialize = [this] { deliver(CallCancelSignal("in-1")); };
    // Collects the reason of each teardown. A single entry shows that the cancel ended the call
    // and that the failing answer did not end it a second time with a reason of its own.
    QList<std::optional<CallEndReason>> ends;
    QObject::connect(engine.get(), &CallService::callTornDown, [&](const Call& c, bool) { ends << c.endReason; });
    EXPECT_NO_THROW(test::runTask(engine->answer(), &time.clock));
    time.clock.flush();
    EXPECT_FALSE(sent().contains("call:hangup"));
    EXPECT_FALSE(logs.contains("CALL: answer failed"));
    EXPECT_EQ(ends, (QList<std::optional<CallEndReason>>{CallEndReason::cancelled}));
}
