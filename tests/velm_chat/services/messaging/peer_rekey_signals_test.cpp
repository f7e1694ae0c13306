// Group re-key signals: a member's new key or departure rotates the group to a new epoch
// for the members there are now, once per signal and once per 20 s window, and a departure
// merged into another rotation's window is checked again when the window ends.
#include "velm_chat/services/messaging/peer_rekey_signals.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "tests/velm_chat/services/session_upkeep_fixture.h"

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::test;

namespace {

// The ids start with distinct characters because log lines show just the first eight, as in
// "g0000000…" and "33333333…".
const QString kRekeyGroup = QStringLiteral("g0000000-0000-4000-8000-000000000001");
const QString kRekeyCarol = QStringLiteral("33333333-3333-4333-8333-333333333333");

// One recorded call of the rotate dependency, so a test can check who got the new epoch and why.
struct Rotation {
    QStringList members;
    QString reason;
};

// The map is read through its pointer when the call runs, so a test that changes the members
// between two signals changes what the next signal sees.
QCoro::Task<QStringList> membersOf(const QMap<QString, QStringList>* members, QString conversationId) {
    co_return members->value(conversationId);
}
// The epoch returned is the number of rotations so far plus one, counted after the push: the first
// rotation answers 2, the second 3.
QCoro::Task<qint64> rotateWith(std::vector<Rotation>* rotations, QStringList members, QString reason) {
    rotations->push_back({std::move(members), std::move(reason)});
    co_return qint64(rotations->size()) + 1;
}
QCoro::Task<> recordRekeyStep(QStringList* into, QString line) {
    *into << line;
    co_return;
}
QCoro::Task<QJsonArray> rowsAnswer(QJsonArray rows) { co_return rows; }

// A key id of "leave" stands for a departure; other values here are the id of a newly published
// key.
QJsonObject rekeySignal(const QString& id, const QString& affected, const QString& keyId) {
    return QJsonObject{{"id", id}, {"conversation_id", kRekeyGroup}, {"affected_user_id", affected}, {"public_key_id", keyId}};
}

class PeerRekeySignalsTest : public SessionUpkeepTest {
protected:
    // Account A is the signed-in one and must be among the members for a signal to rotate the
    // group.
    PeerRekeySignalsTest() { members[kRekeyGroup] = QStringList{kOwnerA, kOwnerB, kRekeyCarol}; }

    chat::PeerRekeySignals::Deps deps() {
        chat::PeerRekeySignals::Deps d;
        d.signedIn = [] { return std::optional<QString>(kOwnerA); };
        d.fetchRecentSignals = [this](QString) { return rowsAnswer(recent); };
        d.activeMembers = [this](QString conversationId) { return membersOf(&members, std::move(conversationId)); };
        d.rotate = [this](QStringList m, QString, QString, QString reason) {
            return rotateWith(&rotations, std::move(m), std::move(reason));
        };
        d.adoptEpoch = [this](QString, QString, qint64 epoch) { return recordRekeyStep(&adopted, QString::number(epoch)); };
        d.retryStale = [this](QString conversationId) { return recordRekeyStep(&retried, conversationId); };
        return d;
    }
    void handle(const QJsonObject& s) { run(signals.handleGroupPeerRekeySignal(s, kOwnerA)); }

    QMap<QString, QStringList> members;
    std::vector<Rotation> rotations;
    QStringList adopted, retried;
    QJsonArray recent;
    // Declared last: its dependencies hold pointers to the members above, which therefore exist
    // before it and outlive it.
    chat::PeerRekeySignals signals{deps()};
};

TEST_F(PeerRekeySignalsTest, ASignalRotatesForTheMembersThereAreNowOnce) {
    handle(rekeySignal("s1", kRekeyCarol, "key-2"));
    ASSERT_EQ(rotations.size(), 1u);
    EXPECT_EQ(rotations[0].members, (QStringList{kOwnerA, kOwnerB, kRekeyCarol}));
    EXPECT_EQ(rotations[0].reason, "peer_rekey");
    // The fake's first epoch, 2, has to reach the adopting step, and the group's stale messages
    // are retried once after the rotation.
    EXPECT_EQ(adopted, QStringList{"2"});
    EXPECT_EQ(retried, QStringList{kRekeyGroup});
    EXPECT_TRUE(signals.isHandled(kOwnerA, "s1"));
    EXPECT_TRUE(logs.contains("PEER_REKEY: rotated conv=g0000000… epoch=2 peer=33333333… reason=key_publication"));

    // The catch-up meets it again later: nothing more.
    clock.clock.advance(chat::PeerRekeySignals::kCoalesceMs);
    // The 20 s window has passed by now, so only the handled mark keeps this signal from rotating
    // the group a second time.
    recent = QJsonArray{rekeySignal("s1", kRekeyCarol, "key-2")};
    run(signals.catchUpMissedPeerRekeySignals(kOwnerA));
    EXPECT_EQ(rotations.size(), 1u);
}

TEST_F(PeerRekeySignalsTest, SignalsThatDoNotHoldAreIgnoredAndLeftForALaterCatchUp) {
    struct Case {
        const char* what;
        QJsonObject signal;
        QStringList members;
        bool handled;
    };
    // Only the account's own key is settled for good and marked handled. The other four depend on
    // a member list that may still be behind, so they stay unhandled and a later catch-up can
    // judge them against a newer list.
    const std::vector<Case> cases{
        {"own key", rekeySignal("s1", kOwnerA, "key-2"), {kOwnerA, kOwnerB}, true},
        {"a leaver still active", rekeySignal("s2", kRekeyCarol, "leave"), {kOwnerA, kOwnerB, kRekeyCarol}, false},
        {"a publisher no longer active", rekeySignal("s3", kRekeyCarol, "key-2"), {kOwnerA, kOwnerB}, false},
        {"the only member", rekeySignal("s4", kOwnerB, "leave"), {kOwnerA}, false},
        {"not a member", rekeySignal("s5", kRekeyCarol, "key-2"), {kOwnerB, kRekeyCarol}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        members[kRekeyGroup] = c.members;
        handle(c.signal);
        EXPECT_EQ(signals.isHandled(kOwnerA, c.signal.value("id").toString()), c.handled);
    }
    EXPECT_TRUE(rotations.empty());
}

// A departure inside the window of another rotation: that rotation may have wrapped the key
// for the member who left, so once the window ends the conversation is checked again and
// rotated for the members without him.
TEST_F(PeerRekeySignalsTest, ADepartureMergedIntoAnotherRotationIsRotatedAgainWhenTheWindowEnds) {
    // This rotation opens the 20 s window that the two departures below fall into, 5 s after its
    // start.
    handle(rekeySignal("s1", kOwnerB, "key-2"));
    ASSERT_EQ(rotations.size(), 1u);
    clock.clock.advance(5000);
    members[kRekeyGroup] = QStringList{kOwnerA, kOwnerB};
    // Carol is already out of the member list, so these signals hold; only the open window keeps
    // them from rotating at once.
    handle(rekeySignal("s2", kRekeyCarol, "leave"));
    handle(rekeySignal("s3", kRekeyCarol, "leave"));
    EXPECT_EQ(rotations.size(), 1u);
    EXPECT_TRUE(logs.contains("PEER_REKEY: coalesced conv=g0000000…"));
    // Left unhandled on purpose: a merged departure marked as done could not be rotated for later.
    EXPECT_FALSE(signals.isHandled(kOwnerA, "s2"));
    EXPECT_TRUE(signals.recheckPending(kRekeyGroup));

    // With 5000 ms already gone, this stops at 19999 ms of the 20000 ms window; the next advance
    // supplies the last millisecond.
    clock.clock.advance(chat::PeerRekeySignals::kCoalesceMs - 5000 - 1);
    EXPECT_EQ(rotations.size(), 1u) << "not before the window ends";
    clock.clock.advance(1);
    // The re-check runs as a task of its own once its timer fires, so it needs a moment to finish
    // before the rotations are counted.
    run(core::sleep(10));
    ASSERT_EQ(rotations.size(), 2u) << "one re-check for the conversation";
    EXPECT_EQ(rotations[1].members, (QStringList{kOwnerA, kOwnerB}));
    EXPECT_TRUE(logs.contains("reason=leave"));
    EXPECT_FALSE(signals.recheckPending(kRekeyGroup));

    // A key publication merged into a window waits for the next catch-up, as before.
    clock.clock.advance(5000);
    // This falls 5 s into the window that the re-check's own rotation opened, so it is merged too,
    // but a publisher is still a member and needs no re-check.
    handle(rekeySignal("s4", kOwnerB, "key-3"));
    EXPECT_FALSE(signals.recheckPending(kRekeyGroup));
}

TEST_F(PeerRekeySignalsTest, TheHandledSetKeepsTheNewest300AcrossInstances) {
    // Signals about the account's own key are marked handled without a rotation, so no window gets
    // in the way. The 301 ids run from s0 to s300, one more than the set holds, which pushes out
    // s0.
    for (int i = 0; i < 301; ++i) {
        members[kRekeyGroup] = QStringList{kOwnerA, kOwnerB};
        run(signals.handleGroupPeerRekeySignal(rekeySignal(QStringLiteral("s%1").arg(i), kOwnerA, "key"), kOwnerA));
    }
    // A new instance starts with nothing in memory, so what it knows of these ids must come from
    // the stored set.
    chat::PeerRekeySignals again{deps()};
    EXPECT_FALSE(again.isHandled(kOwnerA, "s0"));
    EXPECT_TRUE(again.isHandled(kOwnerA, "s1"));
    EXPECT_TRUE(again.isHandled(kOwnerA, "s300"));
    EXPECT_FALSE(again.isHandled(kOwnerB, "s300")) << "each account has its own set";
}

}  // namespace
