/*
 * Exercises how message reactions are edited, parked and retried. Edits rewrite the reactions JSON
 * of a stored message; a reaction whose target has not arrived waits in preferences and in memory
 * until insertMessageIfNotExists brings the message in; ids of failed ingests sit in a separate
 * bounded queue that is emptied when taken. Tests seed rows or preference values directly, act
 * through the service, then compare the raw stored text, so key order and user order matter.
 * Several run the service from two threads at once to show that no update overwrites another.
 */
#include "velm_chat/services/data/database_service.h"

#include "platform/preferences.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/chat_message.h"
#include "tests/support/thread_run.h"
#include "tests/velm_chat/services/data/data_service_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace velm::test {
namespace {

const QString kA = kOwnerA;
const QString kB = kOwnerB;
// Both keys must equal the ones the service uses, because tests read and seed the raw preference
// values behind its back.
const QString kPendingKey = "pending_reactions_v1";
const QString kFailedKey = "velm_failed_reaction_ingest_ids";

class ReactionsTest : public DataServiceTest {
protected:
    // Writes the JSON straight to the table without going through the service, which lets a test
    // start from a damaged value. Gives back the id of message n.
    QString storeWithReactions(int n, const QString& reactions) {
        auto m = message(n);
        m.reactions = reactions;
        db().insert(m);
        return testId('m', n);
    }
    // The row must already exist, since the lookup result is dereferenced unchecked.
    QString reactionsOf(int n) { return db().getMessageById(testId('m', n))->reactions; }
    // The callback hands the value back unchanged, so this is a plain read. nullopt means that
    // nothing is stored under the key.
    std::optional<QJsonValue> pref(const QString& key) {
        return platform::Preferences::instance().update(key, [](const auto& v) { return v; });
    }
    // The target arriving through the receiving path.
    void receive(int n) {
        // The id depends on n alone, so a second call with the same n delivers a duplicate. The
        // conversation is kChat1, which decides which pending reactions match.
        chat::ChatMessage m;
        m.id = testId('m', n);
        m.conversationId = kChat1;
        m.senderId = kB;
        m.content = "hello";
        m.createdAt = core::DateTime::now();
        m.updatedAt = m.createdAt;
        run(service().insertMessageIfNotExists(m, core::DateTime::nowUtc()));
    }
};

// One row of the edit table: the JSON before, the edit, the exact JSON after, and the value the
// edit must return.
struct EditCase {
    const char* name;
    const char* before;
    std::function<bool(chat::DatabaseService&, const QString&)> edit;
    const char* after;
    bool answer;
};

TEST_F(ReactionsTest, EditsKeepOneEmojiPerUserAndTheOrderOfKeys) {
    using S = chat::DatabaseService;
    // An add first takes the user out everywhere, then appends. With 👍 [A,B], adding A again
    // leaves [B] and then gives [B,A]; the answer is false because A already had that emoji. When
    // A was the sole 👍 user, the key itself disappears and is created anew at the end, behind 😂.
    const std::vector<EditCase> cases{
        {"add to another user's emoji", R"({"👍":["B"]})",
         [](S& s, const QString& id) { return s.addReactionLocally(id, "👍", "A"); }, R"({"👍":["B","A"]})", true},
        {"add the same again moves the user last", R"({"👍":["A","B"]})",
         [](S& s, const QString& id) { return s.addReactionLocally(id, "👍", "A"); }, R"({"👍":["B","A"]})", false},
        {"another emoji moves the user", R"({"👍":["A"]})",
         [](S& s, const QString& id) { return s.addReactionLocally(id, "😂", "A"); }, R"({"😂":["A"]})", true},
        {"keys keep their order", R"({"😂":["A"],"👍":["B"]})",
         [](S& s, const QString& id) { return s.addReactionLocally(id, "👍", "C"); }, R"({"😂":["A"],"👍":["B","C"]})",
         true},
        {"a re-added emoji goes last", R"({"👍":["A"],"😂":["B"]})",
         [](S& s, const QString& id) { return s.addReactionLocally(id, "👍", "A"); }, R"({"😂":["B"],"👍":["A"]})",
         false},
        {"a damaged value is replaced", "not json",
         [](S& s, const QString& id) { return s.addReactionLocally(id, "👍", "A"); }, R"({"👍":["A"]})", true},
        {"remove one", R"({"👍":["A"],"😂":["B"]})",
         [](S& s, const QString& id) {
             // The lambda supplies the true itself; what the removal did is judged by the
             // resulting JSON alone.
             s.removeReactionLocally(id, "👍", "A");
             return true;
         },
         R"({"😂":["B"]})", true},
        {"remove all of the only user", R"({"👍":["A"]})",
         [](S& s, const QString& id) {
             s.removeAllReactionsByUser(id, "A");
             return true;
         },
         "{}", true},
        {"replace keeps the given order", "{}",
         [](S& s, const QString& id) {
             s.updateMessageReactions(id, {{"😂", {"A"}}, {"👍", {"B", "C"}}});
             return true;
         },
         R"({"😂":["A"],"👍":["B","C"]})", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh n per case gives each its own row, so no case sees the result of an earlier one.
        const QString id = storeWithReactions(++n, c.before);
        EXPECT_EQ(c.edit(service(), id), c.answer);
        EXPECT_EQ(reactionsOf(n), c.after);
    }
    // Left by the damaged-value case: the add succeeds, but the unreadable JSON is still reported.
    EXPECT_TRUE(logs.contains("❌ Error parsing reactions JSON: "));
}

TEST_F(ReactionsTest, RemovingAnAbsentEmojiWritesNothing) {
    const QString id = storeWithReactions(1, R"({"👍":["A"]})");
    const auto before = *db().getMessageById(id);
    // Time moves on so that a write stamping a new time would show up in the whole-row comparison
    // below.
    clock.clock.advance(5000);
    service().removeReactionLocally(id, "🎉", "A");
    EXPECT_EQ(*db().getMessageById(id), before);
}

TEST_F(ReactionsTest, AMissingRowOrSessionIsLoggedAndNeverThrown) {
    const QString missing = testId('m', 9);
    EXPECT_FALSE(service().addReactionLocally(missing, "👍", kA));
    service().removeReactionLocally(missing, "👍", kA);
    service().removeAllReactionsByUser(missing, kA);
    EXPECT_TRUE(logs.contains("❌ Cannot add reaction: Message not found: " + missing));
    EXPECT_TRUE(logs.contains("❌ Cannot remove reaction: Message not found: " + missing));
    EXPECT_TRUE(logs.contains("❌ Cannot remove reactions: Message not found: " + missing));

    // With the session gone the failure is no longer a missing row but a missing database, and it
    // too must end in a log line and a false answer.
    signOut();
    EXPECT_FALSE(service().addReactionLocally(missing, "👍", kA));
    service().updateMessageReactions(missing, {});
    EXPECT_TRUE(logs.contains("❌ Error adding reaction locally: NoChatSession"));
    EXPECT_TRUE(logs.contains("❌ Error updating message reactions: NoChatSession"));
}

TEST_F(ReactionsTest, ConcurrentEditsOfOneMessageLoseNoReaction) {
    const QString id = storeWithReactions(1, "{}");
    auto reactor = [&](char prefix) {
        return [&, prefix] {
            // Each context has its own connection to the account's file.
            runTask(chat::ChatSession::install(chat::AccountId(kOwnerA), chat::SessionOwner::isolate));
            // Each pass adds a different user under the same emoji, so all writers compete for one
            // JSON value. A read and write that were not atomic would drop users.
            for (int i = 0; i < 15; ++i) chat::DatabaseService::instance().addReactionLocally(id, "👍", testId(prefix, i));
            runTask(chat::ChatSession::uninstall());
        };
    };
    runOnThreads({reactor('a'), reactor('b')});
    // The fragment occurs once in each test id, so counting it counts users: 2 threads times 15
    // makes 30.
    EXPECT_EQ(reactionsOf(1).count("-4000-"), 30);
}

TEST_F(ReactionsTest, PendingReactionsWaitForTheirTargetAndApplyOnceInCreationOrder) {
    const QString target = testId('m', 1);
    const QString other = testId('m', 2);
    // Queued out of order: B's withdrawal was made after B's thumbs-up.
    service().queuePendingReaction(target, "", kB, "2026-01-01T10:00:02Z", testId('r', 2));
    service().queuePendingReaction(target, "👍", kB, "2026-01-01T10:00:01Z", testId('r', 1));
    service().queuePendingReaction(target, "😂", kA, "2026-01-01T10:00:03Z", testId('r', 3));
    // Has no creation time and a different target, so it must stay queued when the first message
    // arrives.
    service().queuePendingReaction(other, "🎉", kA, std::nullopt, testId('r', 4));
    EXPECT_TRUE(logs.contains("⏳ Queued pending reaction 😂 for message: " + target));

    receive(1);
    // Applied by creation time: B's 👍 at :01, B's empty emoji at :02, which withdraws it, then A's
    // 😂 at :03. In queuing order the 👍 would come after the withdrawal and B would wrongly remain.
    EXPECT_EQ(reactionsOf(1), R"({"😂":[")" + kA + R"("]})");
    EXPECT_TRUE(logs.contains("📬 Applying 3 pending reactions to message: " + target));
    // Only the other target still waits.
    const QString stored = pref(kPendingKey)->toString();
    EXPECT_FALSE(stored.contains(target));
    EXPECT_TRUE(stored.contains(other));

    // A second arrival of the target is a duplicate: nothing is applied again.
    service().removeAllReactionsByUser(target, kA);
    receive(1);
    // A's reaction was cleared first, so applying the queue again would be visible here as 😂
    // coming back.
    EXPECT_EQ(reactionsOf(1), "{}");

    receive(2);
    // Once the last target is served the key is removed, not left behind as an empty object.
    EXPECT_EQ(pref(kPendingKey), std::nullopt);
}

TEST_F(ReactionsTest, APendingReactionSurvivesTheContextThatQueuedIt) {
    const QString target = testId('m', 1);
    // Another context (a restart, the background pipeline): its in-memory map dies with it.
    runOnThreads({[&] { chat::DatabaseService::instance().queuePendingReaction(target, "👍", kB, {}, testId('r', 1)); }});
    const QString stored = pref(kPendingKey)->toString();
    // The creation time and conversation were not given, and their keys are left out instead of
    // being written as null.
    EXPECT_EQ(stored, R"({")" + target + R"(":[{"emoji":"👍","senderId":")" + kB + R"(","reactionMessageId":")" +
                          testId('r', 1) + R"("}]})");

    receive(1);
    EXPECT_EQ(reactionsOf(1), R"({"👍":[")" + kB + R"("]})");
    EXPECT_EQ(pref(kPendingKey), std::nullopt);
}

// A reaction names its target by id only: one posted in another conversation must not
// land on a message of a chat its sender may not be in.
TEST_F(ReactionsTest, APendingReactionFromAnotherConversationIsDropped) {
    const QString target = testId('m', 1);
    service().queuePendingReaction(target, "👍", kB, "2026-01-01T10:00:01Z", testId('r', 1), kChat2);
    service().queuePendingReaction(target, "😂", kA, "2026-01-01T10:00:02Z", testId('r', 2), kChat1);
    // Entries stored before the conversation was kept still apply.
    service().queuePendingReaction(target, "🎉", kB, "2026-01-01T10:00:03Z", testId('r', 3));

    receive(1);
    // receive delivers into kChat1, so B's 👍 queued for kChat2 is dropped. A's 😂 matches, and B's
    // 🎉 names no conversation and passes.
    EXPECT_EQ(reactionsOf(1), R"({"😂":[")" + kA + R"("],"🎉":[")" + kB + R"("]})");
    EXPECT_TRUE(logs.contains("REACTION: dropping a pending reaction for " + target + " posted in another conversation"));
    EXPECT_EQ(pref(kPendingKey), std::nullopt);
}

TEST_F(ReactionsTest, TheFailedIngestQueueKeepsTheNewestEightyWithoutRepeats) {
    // One more than the queue holds: adding id 81 pushes out id 1, so the front becomes id 2.
    for (int i = 1; i <= 81; ++i) service().enqueueFailedReactionIngest(testId('r', i));
    // A repeat neither grows the queue nor moves the id to the end, as id 81 is still last below.
    // The empty id after it is ignored.
    service().enqueueFailedReactionIngest(testId('r', 50));
    service().enqueueFailedReactionIngest("");
    EXPECT_TRUE(logs.contains("⏳ enqueueFailedReactionIngest: " + testId('r', 81) + " (queue=80)"));

    const QStringList ids = service().takeAllFailedReactionIngestIds();
    ASSERT_EQ(ids.size(), 80);
    EXPECT_EQ(ids.front(), testId('r', 2));
    EXPECT_EQ(ids.back(), testId('r', 81));
    // Taking hands over the ids and deletes the key, so a second take finds nothing.
    EXPECT_EQ(pref(kFailedKey), std::nullopt);
    EXPECT_TRUE(service().takeAllFailedReactionIngestIds().isEmpty());
}

TEST_F(ReactionsTest, TakingTheQueueDropsShortIdsAndEmptiesIt) {
    platform::Preferences::instance().setString(kFailedKey, R"(["abc",")" + testId('r', 1) + R"("])");
    EXPECT_EQ(service().takeAllFailedReactionIngestIds(), QStringList{testId('r', 1)});
    EXPECT_EQ(pref(kFailedKey), std::nullopt);

    // An unreadable value yields no ids and is removed as well, so it cannot block later takes.
    platform::Preferences::instance().setString(kFailedKey, "not a list");
    EXPECT_TRUE(service().takeAllFailedReactionIngestIds().isEmpty());
    EXPECT_EQ(pref(kFailedKey), std::nullopt);
}

TEST_F(ReactionsTest, ConcurrentEnqueuesLoseNoId) {
    auto enqueuer = [&](char prefix) {
        return [&, prefix] {
            // Two threads with 40 distinct ids each fill the queue to exactly its limit of 80.
            // Nothing is trimmed, so a smaller count can only mean a lost update; raising the loop
            // count would break that.
            for (int i = 0; i < 40; ++i) chat::DatabaseService::instance().enqueueFailedReactionIngest(testId(prefix, i));
        };
    };
    runOnThreads({enqueuer('a'), enqueuer('b')});
    EXPECT_EQ(service().takeAllFailedReactionIngestIds().size(), 80);
}

// The main context and the background pipeline queue reactions for one target at once;
// the stored queue keeps every one, and the target's arrival applies them all.
TEST_F(ReactionsTest, ConcurrentlyQueuedPendingReactionsAreAllKept) {
    const QString target = testId('m', 1);
    auto queuer = [&](char prefix) {
        return [&, prefix] {
            for (int i = 0; i < 20; ++i) {
                // The offset of 100 keeps the reaction message ids apart from the sender ids.
                // Senders differ as well, otherwise one emoji per user would merge the entries and
                // the final count would fall short of 40.
                chat::DatabaseService::instance().queuePendingReaction(target, "👍", testId(prefix, i), {},
                                                                       testId(prefix, 100 + i));
            }
        };
    };
    runOnThreads({queuer('a'), queuer('b')});
    // The reactions were queued in other contexts, so this one has to find them in the stored
    // queue.
    receive(1);
    EXPECT_EQ(reactionsOf(1).count("-4000-"), 40);
    EXPECT_EQ(pref(kPendingKey), std::nullopt);
}

TEST_F(ReactionsTest, AFailingStoreIsLoggedAndTheQueuesCountAsEmpty) {
    // While the store fails, each call must log and carry on: the enqueue is lost, the take
    // returns an empty list, and the pending reaction stays in memory.
    prefs.sync.setFailing(true);
    service().enqueueFailedReactionIngest(testId('r', 1));
    EXPECT_TRUE(service().takeAllFailedReactionIngestIds().isEmpty());
    service().queuePendingReaction(testId('m', 1), "👍", kB, {}, testId('r', 1));
    // The store works again, but nothing was written while it failed, so the arrival below can
    // find the reaction only in the service's memory.
    prefs.sync.setFailing(false);
    EXPECT_TRUE(logs.contains("enqueueFailedReactionIngest: "));
    EXPECT_TRUE(logs.contains("takeAllFailedReactionIngestIds: "));
    EXPECT_TRUE(logs.contains("Could not persist pending reactions to prefs: "));

    // The in-memory copy still applies.
    receive(1);
    EXPECT_EQ(reactionsOf(1), R"({"👍":[")" + kB + R"("]})");
}

}  // namespace
}  // namespace velm::test
