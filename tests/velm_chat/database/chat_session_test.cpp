/*
 * Checks how one chat session at a time is bound to an account, what happens to handles that
 * outlive it, and how the account id is remembered between runs. A session is installed and
 * uninstalled through tasks; runTask drives them to completion, and the revision counter moves
 * each time the slot is emptied or filled. The slot is static state, so the session fixture
 * empties it after each test, and scenarios that share a test have to empty it themselves. The
 * later tests cover AccountStore, which keeps the id under one key in each of two preference
 * stores, and finally the file behind such a store.
 */
#include "velm_chat/database/account_store.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <QFile>

#include <thread>

#include <gtest/gtest.h>

using namespace velm;
using chat::AccountId;
using chat::ChatSession;
using chat::SessionOwner;

namespace {

// The slot lives in ChatSession and not in the fixture, so a session left bound by one test would
// change what the next install does: a host session would refuse another account.
class ChatSessionTest : public ::testing::Test {
protected:
    // TearDown runs before the fixture's members are destroyed, so the temporary folder and the
    // fake clock still exist while the database is released.
    void TearDown() override { test::runTask(ChatSession::uninstall(), &clock.clock); }

    // A refused install is reported as a null pointer and not as an exception, so callers test the
    // result before using it.
    std::shared_ptr<ChatSession> install(const QString& owner, SessionOwner by) {
        return test::runTask(ChatSession::install(AccountId(owner), by, QStringLiteral("bg")), &clock.clock);
    }
    // The counter carries on from whatever earlier installs left, so tests compare a value before
    // and after a step, never an absolute number.
    int revision() const { return ChatSession::revision().value(); }

    test::TempDir dirs;
    test::FakeClockScope clock;
};

TEST(AccountIdTest, TryFromKeepsTextUnchanged) {
    // No value and an empty string both give no account id, while a single blank counts as text
    // and comes back untrimmed.
    EXPECT_FALSE(AccountId::tryFrom(std::nullopt));
    EXPECT_FALSE(AccountId::tryFrom(QString()));
    EXPECT_EQ(AccountId::tryFrom(QStringLiteral(" "))->owner(), " ");
    EXPECT_EQ(AccountId(test::kOwnerA), *AccountId::tryFrom(test::kOwnerA));
    EXPECT_NE(AccountId(test::kOwnerA), AccountId(test::kOwnerB));
}

// An AccountId may hold other text; the UUID form is demanded only where the id becomes part of a
// file name. That keeps path text such as "../" out of the name. Letter case is accepted both ways
// and kept, so the upper-case id appears in the name just as it was given.
TEST(AccountIdTest, OnlyCanonicalUuidsNameFiles) {
    struct Case { QString owner; bool ok; };
    // The refused ids each break one rule: path text, a last group of 11 or 13 digits where 12
    // belong, underscores for hyphens, a letter outside a to f, and a blank.
    const Case cases[] = {
        {test::kOwnerA, true},
        {QStringLiteral("ABCDEF01-2345-4789-8BCD-EF0123456789"), true},
        {QStringLiteral("../../etc/passwd"), false},
        {QStringLiteral("11111111-1111-4111-8111-11111111111"), false},
        {QStringLiteral("11111111-1111-4111-8111-1111111111111"), false},
        {QStringLiteral("11111111_1111_4111_8111_111111111111"), false},
        {QStringLiteral("g1111111-1111-4111-8111-111111111111"), false},
        {QStringLiteral(" "), false},
    };
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_EQ(chat::chatDatabaseFileName(AccountId(c.owner)), "velm_chat_" + c.owner + ".db");
        } else {
            EXPECT_THROW(chat::chatDatabaseFileName(AccountId(c.owner)), chat::InvalidAccountId) << c.owner.toStdString();
        }
    }
}

// Each step names the call, whether it gave a session, who is bound afterwards and how far the
// revision moved. A refused install must leave the bound session, its owner and the revision as
// they were.
TEST_F(ChatSessionTest, InstallAndUninstallFollowTheOwnerRules) {
    struct Step {
        enum Kind { Install, Uninstall } kind;
        QString owner;
        SessionOwner by;
        bool answered;       // install gave a session
        QString current;     // empty: no session afterwards
        SessionOwner currentBy;
        // Difference made by this one step: 0 when nothing was rebound, 1 for a plain install or
        // release, 2 when one account replaces another.
        int revisionDelta;
    };
    const auto A = test::kOwnerA, B = test::kOwnerB;
    const auto host = SessionOwner::host, iso = SessionOwner::isolate;
    const std::vector<std::vector<Step>> scenarios = {
        // none → install; the same account again changes nothing.
        {{Step::Install, A, iso, true, A, iso, 1}, {Step::Install, A, iso, true, A, iso, 0}},
        // isolate then host for the same account raises the owner; host is never lowered.
        {{Step::Install, A, iso, true, A, iso, 1}, {Step::Install, A, host, true, A, host, 0},
         {Step::Install, A, iso, true, A, host, 0}},
        // an isolate session is rebound: +1 for the release, +1 for the install.
        {{Step::Install, A, iso, true, A, iso, 1}, {Step::Install, B, iso, true, B, iso, 2}},
        // a host session refuses any other account, host or isolate.
        {{Step::Install, A, host, true, A, host, 1}, {Step::Install, B, host, false, A, host, 0},
         {Step::Install, B, iso, false, A, host, 0}},
        // uninstall, then uninstall again with nothing bound.
        {{Step::Install, A, host, true, A, host, 1}, {Step::Uninstall, {}, host, false, {}, host, 1},
         {Step::Uninstall, {}, host, false, {}, host, 0}},
        // a non-canonical account id is refused before anything changes.
        {{Step::Install, A, iso, true, A, iso, 1}, {Step::Install, "../x", iso, false, A, iso, 0}},
    };
    int n = 0;
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(n++);
        // The last session an install handed out; a refused install leaves it alone, so later
        // steps still compare against the real one.
        std::shared_ptr<ChatSession> previous;
        for (const auto& step : scenario) {
            int before = revision();
            if (step.kind == Step::Install) {
                auto s = install(step.owner, step.by);
                EXPECT_EQ(bool(s), step.answered);
                // Compares pointers: installing the same account again has to give back the same
                // object. When the host follows an isolate for account A, the owner is raised on
                // the existing session, so handles already held see the change too.
                if (s && previous && previous->account() == s->account()) {
                    EXPECT_EQ(s, previous);
                }
                if (s) previous = s;
            } else {
                test::runTask(ChatSession::uninstall(), &clock.clock);
            }
            EXPECT_EQ(revision() - before, step.revisionDelta);
            auto cur = ChatSession::current();
            // Stops the test here, because the following steps build on this state and would only
            // report the same mismatch again.
            ASSERT_EQ(bool(cur), !step.current.isEmpty());
            if (cur) {
                EXPECT_EQ(cur->account().owner(), step.current);
                EXPECT_EQ(cur->owner(), step.currentBy);
            }
        }
        // Each scenario expects an empty slot. Without this, A would stay bound by the host after
        // the fourth scenario, and the first install of the fifth would move the revision by 0
        // where 1 is expected.
        test::runTask(ChatSession::uninstall(), &clock.clock);
    }
}

TEST_F(ChatSessionTest, SessionNamesItsFileAndRebindClosesTheOldDatabase) {
    auto a = install(test::kOwnerA, SessionOwner::isolate);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->file(), dirs.folders()->applicationSupport() + "/velm_chat_" + test::kOwnerA + ".db");
    // Compares addresses, so requireDb has to hand out the session's own database object and not a
    // second one for the same file.
    EXPECT_EQ(&ChatSession::requireDb(), &a->db());
    EXPECT_FALSE(a->db().isOpened());  // nothing touched until the first query
    // Opens the first database, so that the rebind below has an open one to close.
    a->db().select("SELECT 1");
    auto b = install(test::kOwnerB, SessionOwner::isolate);
    ASSERT_TRUE(b);
    // The exception may come from db() or from select; either one keeps the old handle from
    // reaching a database.
    EXPECT_THROW(a->db().select("SELECT 1"), chat::NoChatSession);
    EXPECT_EQ(&ChatSession::requireDb(), &b->db());
}

// A task that outlives its account holds the session it started under: once another account
// is installed (or nobody is), every road from that handle to a database is refused, and the
// next account's database is never reached through it.
TEST_F(ChatSessionTest, AnEndedSessionRefusesEveryReadAndWriteThroughItsHandles) {
    test::LogCapture logs;
    auto a = install(test::kOwnerA, SessionOwner::host);
    ASSERT_TRUE(a);
    // This reference is taken while the session is live, so using it later bypasses the check in
    // db(). The last line of the test relies on that.
    chat::ChatDatabase& heldBefore = a->db();
    // Marks account A's file: a database that has the notes table can only be A's.
    heldBefore.execute("CREATE TABLE IF NOT EXISTS notes (text TEXT)");
    EXPECT_TRUE(a->isCurrent());
    EXPECT_TRUE(ChatSession::stillCurrent(a));

    struct Next { const char* name; std::optional<QString> owner; };
    const Next nexts[] = {{"signed out", std::nullopt}, {"another account signed in", test::kOwnerB}};
    for (const Next& next : nexts) {
        SCOPED_TRACE(next.name);
        // Ends what the previous round left bound. In the first round that is session a; without
        // this the install below would return a itself and no new session would be started.
        test::runTask(ChatSession::uninstall(), &clock.clock);
        auto started = install(test::kOwnerA, SessionOwner::host);
        ASSERT_TRUE(started);
        test::runTask(ChatSession::uninstall(), &clock.clock);
        // In the signed-out round b stays null, which also tells the checks below that nobody is
        // bound.
        std::shared_ptr<ChatSession> b = next.owner ? install(*next.owner, SessionOwner::host) : nullptr;
        // Drops earlier lines, so that the count below covers only the refusals of this round.
        logs.reset();

        EXPECT_TRUE(started->ended());
        EXPECT_FALSE(started->isCurrent());
        EXPECT_FALSE(ChatSession::stillCurrent(started));
        // The call is repeated on purpose: with the two after it, four attempts are refused
        // against one expected log line.
        EXPECT_THROW(started->db(), chat::NoChatSession);
        EXPECT_THROW(started->db(), chat::NoChatSession);
        EXPECT_THROW(started->requireCurrent(), chat::NoChatSession);
        EXPECT_THROW(ChatSession::requireStillCurrent(started), chat::NoChatSession);
        // Refused once in the log, however often it is tried.
        EXPECT_EQ(logs.summaries().filter("has ended; nothing written").size(), 1) << logs.summaries().join("\n").toStdString();
        if (b) {
            EXPECT_TRUE(ChatSession::stillCurrent(b));
            // The notes table was created in A's file, so its absence shows that B's session works
            // on a database of its own.
            EXPECT_FALSE(b->db().hasRow("SELECT 1 FROM sqlite_master WHERE name = 'notes'"));
        }
        // A task that started with nobody signed in does not act for whoever came since.
        EXPECT_EQ(ChatSession::stillCurrent(nullptr), !b);
    }
    // B is bound by now, yet the old reference does not pass the write on to B's database; the
    // database object itself refuses.
    EXPECT_THROW(heldBefore.execute("INSERT INTO notes VALUES ('late')"), chat::NoChatSession);
}

TEST_F(ChatSessionTest, RequireDbWithoutSessionThrowsTheFixedError) {
    try {
        ChatSession::requireDb();
        // Reached only if requireDb returns, which would otherwise let the test pass without an
        // exception.
        FAIL();
    } catch (const chat::NoChatSession& e) {
        EXPECT_STREQ(e.what(), "NoChatSession: the chat database was accessed with no account installed");
    }
    EXPECT_EQ(chat::toString(SessionOwner::isolate), "SessionOwner.isolate");
}

TEST_F(ChatSessionTest, InstallsAndUninstallsOfOneContextRunInOrder) {
    // Tasks started together on one context take effect in the order they were started.
    auto first = install(test::kOwnerA, SessionOwner::isolate);
    ASSERT_TRUE(first);
    QStringList seen;
    // Reads the slot at each revision change, so the list shows the states in between and not just
    // the final one; "-" stands for an empty slot.
    auto watch = QObject::connect(&ChatSession::revision(), &chat::SessionRevision::changed, [&](int) {
        auto cur = ChatSession::current();
        seen << (cur ? cur->account().owner() : QStringLiteral("-"));
    });
    // All three tasks are created before the first is waited for. Running each to its end before
    // creating the next would prove nothing about their order.
    auto t1 = ChatSession::install(AccountId(test::kOwnerB), SessionOwner::isolate);
    auto t2 = ChatSession::uninstall();
    auto t3 = ChatSession::install(AccountId(test::kOwnerA), SessionOwner::host);
    test::runTask(std::move(t1), &clock.clock);
    test::runTask(std::move(t2), &clock.clock);
    auto last = test::runTask(std::move(t3), &clock.clock);
    // The callback refers to the local list, and the uninstall in TearDown changes the revision
    // after that list is gone.
    QObject::disconnect(watch);
    // B replaces A (release, install), the uninstall drops B, then A is bound by the host.
    EXPECT_EQ(seen, (QStringList{"-", test::kOwnerB, "-", test::kOwnerA}));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->owner(), SessionOwner::host);
}

// The install has not been waited for when the sign-out starts. The later call must win; otherwise
// the account would be bound again after its user had signed out.
TEST_F(ChatSessionTest, SignOutRacingAPendingInstallLeavesNothingBound) {
    auto pending = ChatSession::install(AccountId(test::kOwnerA), SessionOwner::host);
    auto signOut = ChatSession::uninstall();
    test::runTask(std::move(pending), &clock.clock);
    test::runTask(std::move(signOut), &clock.clock);
    EXPECT_FALSE(ChatSession::current());
    EXPECT_THROW(ChatSession::requireDb(), chat::NoChatSession);
}

TEST_F(ChatSessionTest, EachThreadContextHasItsOwnSlot) {
    ASSERT_TRUE(install(test::kOwnerA, SessionOwner::host));
    // Written by the other thread and read only after join, which orders the accesses without a
    // lock.
    bool emptyThere = false, boundThere = false, stillEmptyAfter = false;
    std::thread other([&] {
        emptyThere = !ChatSession::current();
        // The host session of the main context does not refuse another context's install.
        auto s = test::runTask(ChatSession::install(AccountId(test::kOwnerB), SessionOwner::isolate, QString("bg")));
        // The session must be the one this thread's own requireDb reaches, although the main
        // thread has account A bound by the host.
        boundThere = s && &ChatSession::requireDb() == &s->db();
        // Empties only this thread's slot; the last check of the test shows that A is still bound
        // on the main thread.
        test::runTask(ChatSession::uninstall());
        stillEmptyAfter = !ChatSession::current();
    });
    other.join();
    EXPECT_TRUE(emptyThere);
    EXPECT_TRUE(boundThere);
    EXPECT_TRUE(stillEmptyAfter);
    EXPECT_EQ(ChatSession::current()->account().owner(), test::kOwnerA);
}

class AccountStoreTest : public ::testing::Test {
protected:
    // Covers both lookups in one call: the key in the sync store comes first, and the one in the
    // async store is used when that gives no usable id.
    std::optional<AccountId> read() { return test::runTask(chat::AccountStore::read(), &clock.clock); }
    test::TempDir dirs;
    test::FakeClockScope clock;
    test::PreferencesScope prefs;
};

// The legacy key wins when both hold an id. An empty legacy string counts as no id, so the second
// row falls through to the async key and reads account B.
TEST_F(AccountStoreTest, ReadsTheLegacyKeyThenTheAsyncKey) {
    struct Case { std::optional<QString> legacy; std::optional<QString> async; std::optional<QString> expected; };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {QString(), test::kOwnerB, test::kOwnerB},
        {test::kOwnerA, test::kOwnerB, test::kOwnerA},
        {std::nullopt, QString(), std::nullopt},
    };
    for (const auto& c : cases) {
        // Both stores are emptied for each row; the legacy id of the third row would otherwise be
        // found again in the fourth, which expects nothing.
        prefs.sync.clear();
        prefs.async.clear();
        // A row without a value leaves the key unset, while an empty string is really stored, so
        // the two cases stay distinct.
        if (c.legacy) prefs.sync.setValue("current_user_id", *c.legacy);
        if (c.async) prefs.async.setValue("velm_chat_account_v1", *c.async);
        auto got = read();
        EXPECT_EQ(got ? std::optional<QString>(got->owner()) : std::nullopt, c.expected);
    }
}

TEST_F(AccountStoreTest, WriteAndClearTouchBothKeysAndSurviveFailures) {
    test::runTask(chat::AccountStore::write(AccountId(test::kOwnerA)), &clock.clock);
    EXPECT_EQ(prefs.sync.value("current_user_id")->toString(), test::kOwnerA);
    EXPECT_EQ(prefs.async.value("velm_chat_account_v1")->toString(), test::kOwnerA);

    // A legacy value of the wrong kind is skipped for the async key.
    prefs.sync.setValue("current_user_id", 42);
    EXPECT_EQ(read()->owner(), test::kOwnerA);

    // A failing legacy store still lets the async write and clear happen.
    prefs.sync.setFailing(true);
    test::runTask(chat::AccountStore::write(AccountId(test::kOwnerB)), &clock.clock);
    EXPECT_EQ(prefs.async.value("velm_chat_account_v1")->toString(), test::kOwnerB);
    // The legacy store fails on reading as well, and read goes on to the async key instead of
    // giving up.
    EXPECT_EQ(read()->owner(), test::kOwnerB);
    test::runTask(chat::AccountStore::clear(), &clock.clock);
    EXPECT_FALSE(prefs.async.value("velm_chat_account_v1"));
    prefs.async.setFailing(true);
    // With both stores failing, read reports no account and does not throw.
    EXPECT_FALSE(read());
    prefs.sync.setFailing(false);
    prefs.async.setFailing(false);
    test::runTask(chat::AccountStore::clear(), &clock.clock);
    EXPECT_FALSE(read());
}

TEST(PreferencesFile, PersistsAcrossStoresOfTheSameFile) {
    test::TempDir dir(false);
    const QString path = dir.file("prefs.json");
    {
        // The inner block destroys this store before the second one is created, so the values read
        // below can only have come through the file.
        platform::PreferencesStore store(path);
        store.setValue("k", "v");
        store.setValue("b", true);
    }
    platform::PreferencesStore again(path);
    EXPECT_EQ(again.value("k")->toString(), "v");
    EXPECT_TRUE(again.value("b")->toBool());
    EXPECT_FALSE(again.value("missing"));
}

}  // namespace
