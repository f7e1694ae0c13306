/*
 * Exercises the sweep that re-keys groups whose latest epoch key the user cannot unwrap. The
 * fixture installs hooks into EncryptionService that read its enabled, signedIn, chats and u
 * fields; tests change those fields, start a sweep through the schedule calls and the fake clock
 * or by running it directly, and then read the rotations the fake backend recorded. The hooks are
 * static state shared by the whole process, so they are set and cleared around each test.
 */
#include "core/thread_context.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/encryption_accounts.h"
#include "velm_chat/services/identity/group_key_catchup.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace velm;
using namespace velm::chat;
using velm::test::runTask;

namespace {

// User u holds a key; the groups' epochs were made by b without a wrap for u.
class GroupCatchupTest : public ::testing::Test {
protected:
    GroupCatchupTest() {
        GroupCatchupHooks hooks;
        // The hooks capture this and read the fields when called, so a test can change a field
        // between scheduling and firing, or replace u, without installing them again.
        hooks.enabled = [this]() { return enabled; };
        hooks.signedInUserId = [this]() { return signedIn; };
        hooks.makeService = [this]() { return u->freshService(); };
        hooks.unarchivedChats = [this]() { return chats; };
        EncryptionService::installGroupCatchupHooks(hooks);
    }
    // The installed hooks point into this fixture. Empty ones must replace them before it goes, or
    // a later call would reach a destroyed object.
    ~GroupCatchupTest() override { EncryptionService::installGroupCatchupHooks(GroupCatchupHooks{}); }

    // A group of u and b whose latest epoch u cannot unwrap.
    void staleGroup(const QString& id) {
        backend->join(id, u->id);
        backend->join(id, b->id);
        // Epoch 1 is recorded with b as its creator and no wrap row is added, which is what makes
        // the key missing for u.
        backend->epochCreators[{id, 1}] = b->id;
        chats.push_back(CatchupChat{id, QStringLiteral("group"), memberList()});
    }
    // The chat carries its members as JSON text, here ["user-u","user-b"], which is why later
    // cases can put unreadable text there.
    QString memberList() const { return QStringLiteral("[\"") + u->id + "\",\"" + b->id + "\"]"; }
    QStringList rotated() const {
        QStringList out;
        for (const auto& r : backend->rotations) out << r.conversationId;
        return out;
    }

    test::TempDir dir;
    test::FakeClockScope clock;
    // Declared before u and b because both accounts are built on it.
    std::shared_ptr<test::FakeEncryptionBackend> backend = std::make_shared<test::FakeEncryptionBackend>();
    std::unique_ptr<test::TestAccount> u = test::makeAccount(backend, QStringLiteral("user-u"));
    std::unique_ptr<test::TestAccount> b = test::makeAccount(backend, QStringLiteral("user-b"));
    bool enabled = true;
    std::optional<QString> signedIn = QStringLiteral("user-u");
    std::vector<CatchupChat> chats;
};

TEST_F(GroupCatchupTest, ABurstOfSchedulesGivesOneSweepForTheLastReasonAfterTheLastDelay) {
    staleGroup(QStringLiteral("g-1"));
    EncryptionService::scheduleGroupEncryptionCatchupAfterLogin(u->id);
    clock.clock.advance(1000);
    EncryptionService::scheduleGroupEncryptionCatchupAfterPublicKeyUpload(u->id);
    // The upload call came at 1 s and waits 5 s, so the sweep is due at 6 s: this step stops at
    // 5.999 s and the next millisecond fires it.
    clock.clock.advance(4999);
    EXPECT_TRUE(backend->rotations.isEmpty());
    clock.clock.advance(1);
    clock.clock.advance(1000);
    ASSERT_EQ(backend->rotations.size(), 1);
    EXPECT_EQ(backend->rotations[0].reason, QStringLiteral("device_key_publish_catchup"));
    EXPECT_EQ(backend->rotations[0].creatorId, u->id);
    // Runs past 30 s, when the first login call would have fired, and there is still one rotation.
    clock.clock.advance(60000);
    EXPECT_EQ(backend->rotations.size(), 1);

    // A later 30 s call during a 5 s wait moves the sweep later.
    backend->rotations.clear();
    // The first sweep made epoch 2, so an epoch 3 by b is the latest again and u has no wrap for
    // it.
    backend->epochCreators[{QStringLiteral("g-1"), 3}] = b->id;  // b re-keyed without a wrap for u
    EncryptionService::scheduleGroupEncryptionCatchupAfterPublicKeyUpload(u->id);
    EncryptionService::scheduleGroupEncryptionCatchupAfterLogin(u->id);
    // The 5 s wait of the upload call would have ended long ago; nothing at 29.999 s shows that
    // the login call replaced it, and the reason checked below is the login's too.
    clock.clock.advance(29999);
    EXPECT_TRUE(backend->rotations.isEmpty());
    clock.clock.advance(1000);
    ASSERT_EQ(backend->rotations.size(), 1);
    EXPECT_EQ(backend->rotations[0].reason, QStringLiteral("post_login_wrap_catchup"));
}

TEST_F(GroupCatchupTest, NothingIsScheduledOrSweptWhileDisabledOrForAnotherUser) {
    staleGroup(QStringLiteral("g-1"));
    struct Case {
        const char* name;
        bool enabledAtSchedule;
        std::optional<QString> signedInAtFire;
    };
    const QList<Case> cases{{"disabled", false, QStringLiteral("user-u")},
                            {"signed out before the timer fired", true, std::nullopt},
                            {"another user", true, QStringLiteral("user-b")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        enabled = c.enabledAtSchedule;
        EncryptionService::scheduleGroupEncryptionCatchupAfterPublicKeyUpload(u->id);
        // Switched back on before the clock moves, so the disabled case depends on the flag at the
        // time of scheduling. In the other two cases the signed-in user at firing time has to stop
        // the sweep.
        enabled = true;
        signedIn = c.signedInAtFire;
        // 10 s is well past the 5 s delay of the upload call, so a pending timer would have fired.
        clock.clock.advance(10000);
        EXPECT_TRUE(backend->rotations.isEmpty());
    }
}

TEST_F(GroupCatchupTest, OnlyGroupsWhoseLatestEpochTheUserCannotUnwrapAreRotated) {
    staleGroup(QStringLiteral("g-stale"));
    staleGroup(QStringLiteral("g-fine"));
    // b's rotation gives g-fine a newer epoch wrapped for both, so u can open the latest one. The
    // record is then cleared, or this setup step would show up in rotated().
    runTask(b->service->rotateGroupEncryptionEpoch({u->id, b->id}, b->id, QStringLiteral("g-fine"), "test"));
    backend->rotations.clear();
    // Has members but no epoch at all, so there is no key that u could be missing.
    backend->join(QStringLiteral("g-none"), u->id);
    backend->join(QStringLiteral("g-none"), b->id);
    chats.push_back(CatchupChat{QStringLiteral("g-none"), QStringLiteral("group"), memberList()});
    staleGroup(QStringLiteral("g-alone"));
    // Marks one of the two participants as having left; with one current member no re-key is
    // expected.
    backend->participants[QStringLiteral("g-alone")][1].leftAt = QStringLiteral("2025-02-01T00:00:00Z");
    staleGroup(QStringLiteral("g-unreadable"));
    chats.back().participantIds = QStringLiteral("not json");
    staleGroup(QStringLiteral("g-not-member"));
    chats.back().participantIds = QStringLiteral("[\"user-b\"]");
    staleGroup(QStringLiteral("g-direct"));
    chats.back().type = QStringLiteral("direct");
    // Comes after all the skipped groups, so its rotation proves that a skip, even for an
    // unreadable member list, does not end the sweep.
    staleGroup(QStringLiteral("g-last"));

    test::LogCapture logs;
    runTask(EncryptionService::runGroupEncryptionCatchupSweep(u->id, QStringLiteral("wrap_catchup")), &clock.clock);
    EXPECT_EQ(rotated(), (QStringList{"g-stale", "g-last"}));
    EXPECT_TRUE(logs.contains("GROUP_E2EE_CATCHUP: finished 2 rotation(s) for missing wraps"));
    // The re-key is useful only if the new epoch 2 is wrapped for u, so u loads it here.
    EXPECT_NO_THROW(runTask(u->service->loadOrFetchGroupSymmetricKey("g-stale", u->id, 2)));
}

// Only a definite refusal re-keys: a missing wrap or one that does not open. A server error
// on the wrap read skips the group; an outage ends the sweep. Neither makes an epoch.
TEST_F(GroupCatchupTest, OnlyADefiniteRefusalToUnwrapStartsARekey) {
    struct Case {
        const char* name;
        std::optional<QString> wrapReadFailure;
        bool badWrap;
        bool rekeyed;
        const char* logged;
    };
    const QList<Case> cases{
        {"no wrap for the user", std::nullopt, false, true, "GROUP_E2EE_CATCHUP: finished 1 rotation(s)"},
        {"a wrap that does not open", std::nullopt, true, true, "GROUP_E2EE_CATCHUP: finished 1 rotation(s)"},
        {"a server error", QStringLiteral("PostgrestException: 500 internal error"), false, false,
         "GROUP_E2EE_CATCHUP: could not load the key of conv=g-1 epoch 1, not re-keying: Could not read your group key "
         "wrap in g-1 epoch 1: PostgrestException: 500 internal error"},
        {"a network blip", QStringLiteral("SocketException: Connection reset by peer"), false, false,
         "GROUP_E2EE_CATCHUP: sweep failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new backend per case keeps epochs, wraps and read failures from leaking into the next.
        // It has to come before the accounts, which are built on it.
        backend = std::make_shared<test::FakeEncryptionBackend>();
        u = test::makeAccount(backend, QStringLiteral("user-u"));
        b = test::makeAccount(backend, QStringLiteral("user-b"));
        chats.clear();
        staleGroup(QStringLiteral("g-1"));
        if (c.badWrap) {
            // The row exists for u at epoch 1, so this case fails when the wrap is opened and not
            // when it is looked up.
            backend->wraps[{QStringLiteral("g-1"), 1, u->id}] =
                GroupKeyWrapRow{QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), QStringLiteral("AAAAAAAAAAAAAAAA"),
                                std::nullopt};
        }
        backend->wrapReadFailure = c.wrapReadFailure;
        test::LogCapture logs;
        runTask(EncryptionService::runGroupEncryptionCatchupSweep(u->id, QStringLiteral("wrap_catchup")), &clock.clock);
        EXPECT_EQ(rotated(), c.rekeyed ? QStringList{"g-1"} : QStringList{});
        EXPECT_TRUE(logs.contains(QString::fromUtf8(c.logged))) << logs.texts().join('\n').toStdString();
    }
}

TEST_F(GroupCatchupTest, ASweepStopsAtTwelveRotationsAndAFailedOneDoesNotCount) {
    for (int i = 0; i < 15; ++i) staleGroup(QStringLiteral("g-%1").arg(i, 2, 10, QLatin1Char('0')));
    // One refusal among 15 groups: g-00 to g-12 are tried, 13 attempts for 12 successes, and g-13
    // and g-14 are left alone. Had the refusal counted, g-12 would be missing.
    backend->rotateRefusals.insert(QStringLiteral("g-03"));
    test::LogCapture logs;
    runTask(EncryptionService::runGroupEncryptionCatchupSweep(u->id, QStringLiteral("wrap_catchup")), &clock.clock);

    QStringList expected;
    for (int i = 0; i < 13; ++i) {
        if (i != 3) expected << QStringLiteral("g-%1").arg(i, 2, 10, QLatin1Char('0'));
    }
    QStringList done = rotated();
    // Taken out so that the comparison holds whether or not the fake records a refused attempt.
    done.removeAll(QStringLiteral("g-03"));
    EXPECT_EQ(done, expected);
    EXPECT_TRUE(logs.contains("GROUP_E2EE_CATCHUP: rotate failed conv=g-03: "));
    // Two groups remain when the cap is reached, yet it is logged once.
    EXPECT_EQ(logs.texts().filter("GROUP_E2EE_CATCHUP: capped at 12 rotations this sweep").size(), 1);
    EXPECT_TRUE(logs.contains("GROUP_E2EE_CATCHUP: finished 12 rotation(s) for missing wraps"));
}

TEST_F(GroupCatchupTest, AFailureOutsideTheRotationsEndsTheSweepQuietly) {
    staleGroup(QStringLiteral("g-1"));
    // Unlike the refused rotation of g-03, which the sweep steps over, this failure ends the whole
    // sweep; it must be logged and not thrown to the caller.
    backend->failure = QStringLiteral("offline (no route)");
    test::LogCapture logs;
    EXPECT_NO_THROW(runTask(EncryptionService::runGroupEncryptionCatchupSweep(u->id, "wrap_catchup"), &clock.clock));
    EXPECT_TRUE(logs.contains("GROUP_E2EE_CATCHUP: sweep failed"));
    EXPECT_TRUE(backend->rotations.isEmpty());
}

}  // namespace
