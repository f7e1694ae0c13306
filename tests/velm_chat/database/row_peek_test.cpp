/*
 * Compares two ways to look up a chat or a user by id, a peek and a get. Both have to agree while
 * the row is absent, once it is written and after a transaction on it was rolled back. Inside the
 * transaction the peek has to show the values not yet committed.
 */
#include "velm_chat/database/chat_database.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace velm;

namespace {

class RowPeekTest : public ::testing::Test, public test::ChatDbFixture {};

// A look without a copy answers what a copy would, between writes, inside a transaction and
// after it was rolled back.
TEST_F(RowPeekTest, APeekAnswersWhatALookupAnswers) {
    const QString userId = test::testId('u', 1);
    auto same = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(db->peekChatById(test::kChat1), db->getChatById(test::kChat1));
        EXPECT_EQ(db->peekUserById(userId), db->getUserById(userId));
    };
    same("absent");
    db->createChat(direct(test::kChat1, test::kOwnerB));
    db->upsertUser(user(1, "before"));
    same("written");
    EXPECT_EQ(db->peekChatById(test::kChat1)->participantId, test::kOwnerB);

    EXPECT_THROW(db->transaction([&] {
                     db->updateChatName(test::kChat1, "rolled back");
                     // The chat is changed through a method of the database and the user through
                     // raw SQL, so a peek has to notice both ways of writing.
                     db->execute("UPDATE users SET username = 'rolled back' WHERE id = ?", {userId});
                     EXPECT_EQ(db->peekChatById(test::kChat1)->name, "rolled back");
                     EXPECT_EQ(db->peekUserById(userId)->username, "rolled back");
                     // Leaving the body by an exception undoes both changes, and the exception
                     // still reaches the caller.
                     throw std::runtime_error("undo");
                 }),
                 std::runtime_error);
    EXPECT_EQ(db->peekChatById(test::kChat1)->name, std::nullopt);
    EXPECT_EQ(db->peekUserById(userId)->username, "before");
    same("rolled back");
}

}  // namespace
