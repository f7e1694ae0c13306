#include "velm_chat/services/data/database_service.h"

#include "velm_chat/database/chat_session.h"
#include "platform/preferences.h"
#include "tests/velm_chat/services/data/data_service_fixture.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

class DatabaseServiceFrameTest : public DataServiceTest {};

TEST_F(DatabaseServiceFrameTest, SequenceNumbersIncreaseWithinAMillisecondAndAfterTheClockStepsBack) {
    clock.clock.setNowMicros(1'700'000'000'000'000);
    const qint64 first = service().getNextSequenceNumber();
    EXPECT_EQ(first, 1'700'000'000'000);
    EXPECT_EQ(service().getNextSequenceNumber(), first + 1);

    clock.clock.setNowMicros(1'600'000'000'000'000);
    EXPECT_EQ(service().getNextSequenceNumber(), first + 2);
    EXPECT_EQ(platform::Preferences::instance().getInt("last_message_sequence_number"), first + 2);

    clock.clock.setNowMicros(1'800'000'000'000'000);
    EXPECT_EQ(service().getNextSequenceNumber(), 1'800'000'000'000);
}

TEST_F(DatabaseServiceFrameTest, GettersReadTheCurrentSessionsRows) {
    for (int n = 1; n <= 3; ++n) db().insert(message(n));
    auto deleted = message(4);
    deleted.isDeleted = true;
    db().insert(deleted);

    const auto page = service().getMessagesForChat(kChat1, 2);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].id, testId('m', 3));
    EXPECT_EQ(page[1].id, testId('m', 2));

    EXPECT_EQ(service().getMessageById(testId('m', 9)), std::nullopt);
    const auto some = service().getMessagesByIds({testId('m', 1), testId('m', 4), testId('m', 9)});
    EXPECT_EQ(some.size(), 2u);
}

TEST_F(DatabaseServiceFrameTest, WithoutASessionOnlyTheEmptyListAnswers) {
    signOut();
    EXPECT_TRUE(service().getMessagesByIds({}).empty());
    EXPECT_THROW(service().getMessagesByIds({testId('m', 1)}), chat::NoChatSession);
    EXPECT_THROW(service().getMessageById(testId('m', 1)), chat::NoChatSession);
    EXPECT_THROW(service().getMessagesForChat(kChat1, 10), chat::NoChatSession);
    EXPECT_GT(service().getNextSequenceNumber(), 0);
}

}  // namespace
}  // namespace velm::test
