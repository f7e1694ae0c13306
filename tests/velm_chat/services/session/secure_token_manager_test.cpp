/*
 * Checks how an access token, a refresh token, a user id, a version and a refresh time are kept as
 * separate entries in the installed secure store, and how a JWT's remaining life is judged. The
 * manager's methods are static and reach the store through SecureStore::install, so the fixture
 * installs a fresh one per test. Tests use put and get to plant or inspect raw entries, and the
 * manager's own calls for the rest. The version counts up with each write and starts again after a
 * clear.
 */
#include "velm_chat/services/session/secure_token_manager.h"

#include "platform/secure_store.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/jwt_fixture.h"

#include <gtest/gtest.h>

using namespace velm;
using chat::SecureTokenManager;
using test::runTask;

namespace {

class SecureTokenManagerTest : public ::testing::Test {
protected:
    SecureTokenManagerTest() { platform::SecureStore::install(&store); }
    ~SecureTokenManagerTest() override { platform::SecureStore::install(nullptr); }

    // Bypasses the manager, which allows states that writeTokens would not leave, such as a
    // version that is not a number.
    void put(const char* key, const QString& value) { runTask(store.write(key, value)); }
    std::optional<QString> get(const char* key) { return runTask(store.read(key)); }

    test::FakeClockScope fake;
    platform::InMemorySecureStore store;
};

// An access token alone is not a usable set, so both readers report none. The version is read
// independently of the tokens and still answers 4.
TEST_F(SecureTokenManagerTest, MissingRefreshTokenMeansNoTokensButKeepsTheVersion) {
    put(SecureTokenManager::kAccessTokenKey, "access-token-value");
    put(SecureTokenManager::kTokenVersionKey, "4");
    EXPECT_EQ(runTask(SecureTokenManager::readTokens()), std::nullopt);
    EXPECT_FALSE(runTask(SecureTokenManager::hasTokens()));
    EXPECT_EQ(runTask(SecureTokenManager::getCurrentVersion()), 4);
}

TEST_F(SecureTokenManagerTest, WritesCountTheVersionOnFromWhatIsStored) {
    struct Case {
        std::optional<QString> stored;
        int written;
    };
    // Absent, empty and non-numeric versions are read as 0, so the next write stores 1; a stored 7
    // becomes 8.
    const Case cases[] = {{std::nullopt, 1}, {"abc", 1}, {"", 1}, {"7", 8}};
    // Berlin is never on UTC, so local text wrongly read back as UTC would be off by an hour or
    // two and fail the instant check below.
    test::ScopedTimeZone berlin("Europe/Berlin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<absent>").toStdString());
        // The previous case left a version behind, which would otherwise stand in for the absent
        // one.
        runTask(SecureTokenManager::clearTokens());
        if (c.stored) put(SecureTokenManager::kTokenVersionKey, *c.stored);
        EXPECT_EQ(runTask(SecureTokenManager::getCurrentVersion()), c.written - 1);
        ASSERT_TRUE(runTask(SecureTokenManager::writeTokens("access-1", "refresh-1", "user-1")));
        EXPECT_EQ(get(SecureTokenManager::kTokenVersionKey), QString::number(c.written));

        const auto tokens = runTask(SecureTokenManager::readTokens());
        ASSERT_TRUE(tokens);
        EXPECT_EQ(tokens->accessToken, "access-1");
        EXPECT_EQ(tokens->refreshToken, "refresh-1");
        EXPECT_EQ(tokens->userId, "user-1");
        EXPECT_EQ(tokens->version, c.written);
        // Zone-less local text that reads back as the same instant.
        EXPECT_FALSE(get(SecureTokenManager::kLastRefreshKey)->endsWith('Z'));
        ASSERT_TRUE(tokens->lastRefresh);
        EXPECT_EQ(tokens->lastRefresh->microsecondsSinceEpoch(), fake.clock.nowMicros());
    }
}

TEST_F(SecureTokenManagerTest, ClearRemovesTheSetAndTheNextWriteIsVersionOne) {
    ASSERT_TRUE(runTask(SecureTokenManager::writeTokens("a1", "r1", "")));
    ASSERT_TRUE(runTask(SecureTokenManager::writeTokens("a2", "r2", "")));
    runTask(SecureTokenManager::clearTokens());
    // An empty key list shows that the version entry went too, which is why the next write gives 1
    // and not 3.
    EXPECT_TRUE(runTask(store.keys()).isEmpty());
    ASSERT_TRUE(runTask(SecureTokenManager::writeTokens("a3", "r3", "")));
    EXPECT_EQ(runTask(SecureTokenManager::getCurrentVersion()), 1);
}

TEST_F(SecureTokenManagerTest, StoreFailuresAnswerNothingInsteadOfThrowing) {
    // A good set is stored first, so the empty answers below come from the failing store and not
    // from missing data. A version of 0 therefore means either nothing stored or a store that
    // could not be read.
    ASSERT_TRUE(runTask(SecureTokenManager::writeTokens("a1", "r1", "u")));
    store.setFailing(true);
    EXPECT_EQ(runTask(SecureTokenManager::readTokens()), std::nullopt);
    EXPECT_FALSE(runTask(SecureTokenManager::writeTokens("a2", "r2", "u")));
    EXPECT_FALSE(runTask(SecureTokenManager::hasTokens()));
    EXPECT_EQ(runTask(SecureTokenManager::getCurrentVersion()), 0);
    EXPECT_NO_THROW(runTask(SecureTokenManager::clearTokens()));
}

TEST_F(SecureTokenManagerTest, AWriteThatDoesNotReadBackFailsAfterRaisingTheVersion) {
    // A store that cuts every value it keeps to its first 8 characters.
    struct Truncating final : platform::SecureStore {
        platform::InMemorySecureStore inner;
        QCoro::Task<std::optional<QString>> read(QString key) override { co_return co_await inner.read(key); }
        // Both long tokens are cut, for example to "a-long-a", while the version "1" fits. So
        // writeTokens finds a mismatch and returns false, yet the raised version stays readable.
        QCoro::Task<> write(QString key, QString value) override { co_await inner.write(key, value.left(8)); }
        QCoro::Task<> remove(QString key) override { co_await inner.remove(key); }
        QCoro::Task<QStringList> keys() override { co_return co_await inner.keys(); }
    } truncating;
    platform::SecureStore::install(&truncating);
    EXPECT_FALSE(runTask(SecureTokenManager::writeTokens("a-long-access-token", "a-long-refresh-token", "u")));
    EXPECT_EQ(runTask(SecureTokenManager::getCurrentVersion()), 1);
    // truncating is a local, so the fixture's store is put back before it is destroyed.
    platform::SecureStore::install(&store);
}

TEST_F(SecureTokenManagerTest, ExpiryIsJudgedInWholeMinutesAgainstTheBuffer) {
    struct Case {
        qint64 secondsLeft;
        int bufferMinutes;
        bool expiring;
    };
    // Seconds are cut to whole minutes towards zero and must be strictly below the buffer to count
    // as expiring. So 119 s is 1 minute, below 2, while 120 s is exactly 2 and is not. Just past
    // expiry, -30 and -59 s both become 0, which a buffer of 0 does not catch; -60 s becomes -1
    // and is caught.
    const Case cases[] = {
        {119, 2, true},    {120, 2, false},  {3600, 180, true}, {3600, 2, false},
        {-30, 1, true},    {-30, 0, false},  {-59, 0, false},   {-60, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.secondsLeft) + "s buffer " + std::to_string(c.bufferMinutes));
        EXPECT_EQ(SecureTokenManager::isTokenExpiringSoon(test::jwtExpiringIn(c.secondsLeft), c.bufferMinutes), c.expiring);
    }
}

TEST_F(SecureTokenManagerTest, UnreadableTokensCountAsExpiring) {
    const QString valid = test::jwtExpiringIn(86400);
    const QStringList parts = valid.split('.');
    struct Case {
        const char* name;
        QString token;
    };
    // The fractional and text exp values lie far in the future, so only their type can make them
    // count as expiring. The four-part token still has three good parts in front, which shows that
    // the number of parts is checked.
    const Case cases[] = {
        {"two parts", parts[0] + "." + parts[1]},
        {"four parts", valid + ".x"},
        {"bad base64", parts[0] + ".!!!." + parts[2]},
        {"not JSON", test::jwtWithPayload("{exp:")},
        {"not an object", test::jwtWithPayload("[1740823200]")},
        {"no exp", test::jwtWithPayload(R"({"sub":"u"})")},
        {"fractional exp", test::jwtWithPayload(R"({"exp":99999999999.5})")},
        {"text exp", test::jwtWithPayload(R"({"exp":"99999999999"})")},
    };
    // The unaltered token has a day left and passes with the default buffer, so the answers below
    // come from the damage done to each token.
    EXPECT_FALSE(SecureTokenManager::isTokenExpiringSoon(valid));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(SecureTokenManager::isTokenExpiringSoon(c.token));
    }
}

}  // namespace
