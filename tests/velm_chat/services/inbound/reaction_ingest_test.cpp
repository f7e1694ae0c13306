#include "velm_chat/services/inbound/reaction_previews.h"
#include "tests/velm_chat/services/inbound/inbound_fixture.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

using chat::IncomingResult;

class ReactionIngestTest : public InboundTest {
protected:
    ReactionIngestTest() {
        auto parent = ChatDbFixture::message(1, kChat1, kOwnerA);
        parent.content = QStringLiteral("a message of mine that is rather long");
        db().insert(parent);
    }
    QJsonObject reaction(int n, const QString& emoji, int parent = 1, const QString& conversation = kChat1) {
        const chat::EncryptedData sealed = run(b->service->encryptMessage(emoji, kOwnerB, kOwnerA, conversation));
        QJsonObject row = plainRow(n, "", kOwnerB, conversation);
        row["message_type"] = "reaction";
        row["is_encrypted"] = true;
        row["encrypted_content"] = sealed.encryptedContent;
        row["encryption_metadata"] = QJsonObject{{"iv", sealed.iv}};
        row["reply_to_message_id"] = testId('m', parent);
        return row;
    }
    QString reactionsOf(int n) { return stored(n)->reactions; }
};

TEST_F(ReactionIngestTest, AReactionIsAppliedOnceWithItsPreviewAndNotification) {
    const QJsonObject row = reaction(50, "👍");
    EXPECT_EQ(ingest(row), IncomingResult::skipped);
    EXPECT_EQ(reactionsOf(1), QString(R"({"👍":[")" + kOwnerB + "\"]}"));
    EXPECT_EQ(db().getChatById(kChat1)->lastMessageText, QStringLiteral("Reacted 👍 to your message"));
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications.front().body, QStringLiteral("Reacted with 👍"));
    run(core::sleep(10));
    ASSERT_EQ(backend.statusBatches.size(), 1u);
    EXPECT_EQ(backend.statusBatches.front().front().value("message_id").toString(), testId('m', 50));

    // The same row again (a sync after the realtime delivery): skipped as applied.
    EXPECT_EQ(ingest(row, true), IncomingResult::skipped);
    EXPECT_TRUE(logs.contains("🔁 REACTION"));
    EXPECT_EQ(notifications.size(), 1u);
    EXPECT_TRUE(prefs.sync.value("applied_reaction_ids_" + kOwnerA)->toString().contains(testId('m', 50)));

    // A removal restores the preview from the newest real message and never notifies.
    EXPECT_EQ(ingest(reaction(51, "")), IncomingResult::skipped);
    EXPECT_EQ(reactionsOf(1), QStringLiteral("{}"));
    EXPECT_EQ(db().getChatById(kChat1)->lastMessageText, QStringLiteral("a message of mine that is rather long"));
    EXPECT_EQ(notifications.size(), 1u);
}

// A reaction may only land on a message of the conversation it was posted in: at once,
// and when it waited for its target.
TEST_F(ReactionIngestTest, AReactionFromAnotherConversationNeverReachesItsTarget) {
    db().insert(chat::groupChatRow(kGroup, "Class", std::nullopt, {kOwnerA, kOwnerB}));  // B is of it too
    EXPECT_EQ(ingest(reaction(50, "😈", 1, kGroup)), IncomingResult::skipped);
    EXPECT_TRUE(logs.contains("belongs to another conversation"));
    EXPECT_EQ(reactionsOf(1), QStringLiteral("{}"));

    // Both wait for message 2, which then arrives in chat 1.
    EXPECT_EQ(ingest(reaction(51, "😈", 2, kGroup)), IncomingResult::skipped);
    EXPECT_EQ(ingest(reaction(52, "❤️", 2, kChat1)), IncomingResult::skipped);
    EXPECT_TRUE(logs.contains("⏳ REACTION: Parent not found, queued"));
    EXPECT_EQ(ingest(plainRow(2, "target")), IncomingResult::ingested);
    EXPECT_EQ(reactionsOf(2), QString(R"({"❤️":[")" + kOwnerB + "\"]}"));
}

// B reacts from a second direct conversation of the pair: the reaction lands on the message
// in the pair's chat, at once and when it waited for its target, with the chat's preview and
// notification. A sender who is not of that conversation changes nothing.
TEST_F(ReactionIngestTest, AReactionFromASecondConversationOfThePairLandsInThePairsChat) {
    serveConversationsOfThePair();
    EXPECT_EQ(ingest(reaction(50, "👍", 1, kChat2)), IncomingResult::skipped);
    EXPECT_EQ(reactionsOf(1), QString(R"({"👍":[")" + kOwnerB + "\"]}"));
    EXPECT_EQ(db().getChatById(kChat1)->lastMessageText, QStringLiteral("Reacted 👍 to your message"));
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications.front().conversationId, kChat1);
    EXPECT_FALSE(db().getChatById(kChat2));

    EXPECT_EQ(ingest(reaction(51, "❤️", 2, kChat2)), IncomingResult::skipped);
    EXPECT_EQ(ingest(plainRow(2, "target")), IncomingResult::ingested);
    EXPECT_EQ(reactionsOf(2), QString(R"({"❤️":[")" + kOwnerB + "\"]}"));

    const size_t shown = notifications.size();
    const QString mallory = testId('u', 9);
    QJsonObject intruder = plainRow(52, "😈", mallory, kChat2);
    intruder["message_type"] = "reaction";
    intruder["reply_to_message_id"] = testId('m', 1);
    EXPECT_EQ(ingest(intruder), IncomingResult::skipped);
    EXPECT_TRUE(logs.contains("REACTION: refusing " + testId('m', 52)));
    EXPECT_EQ(reactionsOf(1), QString(R"({"👍":[")" + kOwnerB + "\"]}"));
    EXPECT_EQ(notifications.size(), shown);
    EXPECT_FALSE(db().getChatById(kChat2));
    EXPECT_TRUE(chat::DatabaseService::instance().takeAllFailedReactionIngestIds().isEmpty());
}

TEST_F(ReactionIngestTest, AnUndecryptableReactionIsRetriedFromTheQueue) {
    QJsonObject row = reaction(50, "🎉");
    const QJsonObject good = row;
    row["encryption_metadata"] = QJsonObject{{"iv", "AAAAAAAAAAAAAAAA"}};
    EXPECT_EQ(ingest(row), IncomingResult::skipped);
    EXPECT_EQ(reactionsOf(1), QStringLiteral("{}"));
    // The backend now serves the row as it should be; the retry applies it.
    backend.messageRows.append(good);
    run(router->processFailedReactionIngestQueue());
    EXPECT_EQ(reactionsOf(1), QString(R"({"🎉":[")" + kOwnerB + "\"]}"));
    EXPECT_TRUE(chat::DatabaseService::instance().takeAllFailedReactionIngestIds().isEmpty());
}

TEST_F(ReactionIngestTest, ReactionMapsReadAndCompare) {
    using chat::ReactionPreviews;
    const chat::ReactionMap ab{{"👍", {"a", "b"}}};
    const chat::ReactionMap ba{{"👍", {"b", "a"}}};
    EXPECT_TRUE(ReactionPreviews::reactionMapsEqual(ab, ba));
    EXPECT_FALSE(ReactionPreviews::reactionMapsEqual(ab, {{"👍", {"a"}}}));
    EXPECT_TRUE(ReactionPreviews::parseReactionsMapFromServer(QJsonValue("{}")).empty());
    EXPECT_TRUE(ReactionPreviews::parseReactionsMapFromServer(QJsonValue("")).empty());
    EXPECT_TRUE(ReactionPreviews::parseReactionsMapFromServer(QJsonValue("[1]")).empty());
    EXPECT_TRUE(ReactionPreviews::reactionMapsEqual(
        ReactionPreviews::parseReactionsMapFromServer(QJsonObject{{"👍", QJsonArray{"b", "a"}}}), ab));
    EXPECT_TRUE(ReactionPreviews::parseReactions("{}").empty());
}

}  // namespace
}  // namespace velm::test
