/*
 * Checks how pending chat messages are matched against stored rows, merged with them for display
 * and dropped once a row confirms them. The fixture holds a subscription that keeps the list
 * alive, and the tests call its notifier directly, passing hand-built rows in place of a database
 * query. Merging returns its result at once but leaves the list alone until the fake clock is
 * flushed, so the state is checked both before and after that flush.
 */
#include "velm_chat/providers/pending_messages_provider.h"

#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <gtest/gtest.h>

using namespace velm;
using chat::Message;

namespace {

// A fixed base time, so that the offsets passed to message() are exact distances between two
// messages.
const core::DateTime kSent = core::DateTime::utc(2025, 3, 1, 10, 0, 0);

// The defaults give every message the same sender, type and time, so a case differs from its
// counterpart only in what it names. The status is "sending" even for messages that play stored
// rows.
Message message(const QString& id, std::optional<QString> content, qint64 offsetMs = 0,
                const QString& sender = test::kOwnerA, const QString& type = "text") {
    Message m{};
    m.id = id;
    m.conversationId = test::kChat1;
    m.senderId = sender;
    m.type = type;
    m.content = std::move(content);
    m.status = "sending";
    m.createdAt = kSent.addMilliseconds(offsetMs);
    return m;
}

class PendingMessagesTest : public ::testing::Test {
protected:
    test::TempDir dirs;
    test::FakeClockScope clock;
    test::LogCapture logs;
    core::ProviderScope scope;
    // Declared after the scope and before pending: pending is initialised from sub.value(), and
    // members are destroyed in reverse order, so the subscription ends while the scope still
    // exists.
    core::Subscription<core::NotifierElement<chat::PendingMessages>> sub = scope.listen(chat::pendingMessagesProvider);
    std::shared_ptr<chat::PendingMessages> pending = sub.value();
};

TEST_F(PendingMessagesTest, StoredRowsConfirmBySameIdOrByContentSenderTypeAndTime) {
    struct Case {
        const char* what;
        Message stored;
        bool confirms;
    };
    const QString other = test::kOwnerB;
    // Each row meets a pending "hello" with id "p" at offset 0, so its own offset is the time gap.
    // The window excludes its limit in both directions: 29900 ms confirms, 30000 and -30000 do
    // not. The first row differs in text, sender and time, which shows that an equal id is enough.
    const Case cases[] = {
        {"the same id", message("p", "anything else", 90000, other), true},
        {"the same text plus a trailing space, 10 s later", message("s", "hello ", 10000), true},
        {"29.9 s apart", message("s", "hello", 29900), true},
        {"30.0 s apart", message("s", "hello", 30000), false},
        {"30 s earlier", message("s", "hello", -30000), false},
        {"another sender", message("s", "hello", 0, other), false},
        {"another type", message("s", "hello", 0, test::kOwnerA, "image"), false},
        {"other text", message("s", "hell", 0), false},
        {"no text against a text", message("s", std::nullopt, 0), false},
    };
    for (const auto& c : cases) {
        // Every case reuses the id "p", so the list must be emptied or the earlier copies would
        // still be there to match.
        pending->clearAll();
        pending->addPendingMessage(message("p", "hello"));
        EXPECT_EQ(pending->getConfirmedPendingIds({c.stored}), c.confirms ? QStringList{"p"} : QStringList{}) << c.what;
    }
    // Without content, any stored row without content from the sender within 30 s confirms.
    pending->clearAll();
    pending->addPendingMessage(message("p", std::nullopt));
    EXPECT_EQ(pending->getConfirmedPendingIds({message("s", std::nullopt, 5000)}), QStringList{"p"});
}

TEST_F(PendingMessagesTest, OneStoredRowConfirmsOnePendingMessageAndNeverAFailedOne) {
    // Two sends of the same text: the first stored row stands for the first only.
    pending->addPendingMessage(message("p1", "ok"));
    pending->addPendingMessage(message("p2", "ok", 1000));
    // The row at 500 ms is equally far from p1 at 0 and p2 at 1000, so nearness cannot decide; the
    // message added first is expected.
    EXPECT_EQ(pending->getConfirmedPendingIds({message("s1", "ok", 500)}), QStringList{"p1"});
    EXPECT_EQ(pending->getConfirmedPendingIds({message("s1", "ok", 500), message("s2", "ok", 1500)}),
              (QStringList{"p1", "p2"}));
    // A row with a pending message's own id stands for that message, not for a look-alike.
    EXPECT_EQ(pending->getConfirmedPendingIds({message("p2", "ok", 1000)}), QStringList{"p2"});

    // A failed send keeps showing its failure beside a look-alike that was stored.
    pending->markAsFailed("p1", "Failed to send");
    // The same row confirmed p1 above; now that p1 has failed, it passes to p2.
    EXPECT_EQ(pending->getConfirmedPendingIds({message("s1", "ok", 500)}), QStringList{"p2"});
    const auto combined = pending->combineWithDbMessages({message("s1", "ok", 500)});
    // The stored s1 comes first, then the failed p1. p2 is left out because s1 stands for it.
    ASSERT_EQ(combined.size(), 2u);
    EXPECT_EQ(combined[1].id, "p1");
    EXPECT_EQ(combined[1].status, "failed");
    EXPECT_EQ(combined[1].failureReason, "Failed to send");
}

TEST_F(PendingMessagesTest, CombiningRemovesTheConfirmedOnesOnTheNextTurn) {
    pending->addPendingMessage(message("p1", "one"));
    pending->addPendingMessage(message("p2", "two"));
    const auto stored = std::vector<Message>{message("p1", "one")};
    // p1 is both stored and pending, p2 only pending, so two entries are expected rather than
    // three.
    const auto combined = pending->combineWithDbMessages(stored);
    ASSERT_EQ(combined.size(), 2u);
    EXPECT_EQ(combined[0].id, "p1") << "the stored row, once";
    EXPECT_EQ(combined[1].id, "p2");
    EXPECT_EQ(pending->state()->size(), 2u) << "the call itself changes nothing";
    // Added meanwhile: kept by the removal, which goes by id.
    pending->addPendingMessage(message("p3", "three"));
    // Runs the deferred removal. Only p1 was confirmed, so p2 and the late p3 stay, in the order
    // they were added.
    clock.clock.flush();
    ASSERT_EQ(pending->state()->size(), 2u);
    EXPECT_EQ(pending->state()->at(0).id, "p2");
    EXPECT_EQ(pending->state()->at(1).id, "p3");

    // Nothing pending: a copy of the stored rows and nothing scheduled.
    pending->clearAll();
    EXPECT_EQ(pending->combineWithDbMessages(stored).size(), 1u);
    EXPECT_EQ(clock.clock.pendingTimers(), 0);
}

TEST_F(PendingMessagesTest, UpdatesReplaceEveryCopyAndAlwaysAnnounce) {
    int told = 0;
    sub.onChange([&] { ++told; });
    pending->addPendingMessage(message("p", "hi"));
    // Called without a status, the update is expected to set "sent".
    pending->updateMessageStatus("p");
    EXPECT_EQ(pending->state()->front().status, "sent");
    pending->updateMessageConversationId("p", test::kChat2);
    EXPECT_EQ(pending->state()->front().conversationId, test::kChat2);
    const auto before = pending->state();
    pending->markAsFailed("missing", "Upload failed");
    // Compares the contents, not the pointers, so replacing the list with an equal one is allowed.
    EXPECT_EQ(*pending->state(), *before);
    // One each for the add, the status, the conversation id and the failure of an unknown id,
    // which announces although the list stays equal.
    EXPECT_EQ(told, 4);
    EXPECT_TRUE(logs.contains("Message missing marked as failed: Upload failed"));
    EXPECT_TRUE(logs.contains("Updated conversation ID for message p to " + test::kChat2));
    // The list goes with its last listener.
    sub.reset();
    EXPECT_FALSE(scope.contains(chat::pendingMessagesProvider));
    EXPECT_TRUE(scope.read(chat::unifiedPendingMessagesProvider)->state()->empty());
}

}  // namespace
