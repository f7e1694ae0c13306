/*
 * Tests how a chat's mute is kept in the settings table as one JSON row per chat, and when that
 * row is replaced, removed or pushed out by newer ones. The tests write through the database's own
 * methods, move the fake clock, and then look at the raw row as well as the value read back, so
 * the stored text and its reading are checked apart.
 */
#include "velm_chat/database/chat_database.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <gtest/gtest.h>

using namespace velm;
using core::DateTime;

namespace {

class ChatPrefsTest : public ::testing::Test, public test::ChatDbFixture {
protected:
    // A missing row gives an empty QString, which is what the cases that forget expect.
    QString stored(const QString& chatId) {
        auto rows = db->select("SELECT value FROM settings WHERE key = ?", {"chat_pref_" + chatId});
        return rows.empty() ? QString() : rows.front().at(0).toText();
    }
    qint64 count() {
        return db->select("SELECT COUNT(*) FROM settings WHERE category = 'chat_prefs'").front().at(0).toInteger();
    }
};

TEST_F(ChatPrefsTest, RememberReadAndForget) {
    const DateTime end = DateTime::utc(2025, 3, 1, 12, 30);  // the fake clock stands at 10:00Z
    struct Case { const char* what; bool muted; std::optional<DateTime> end; QString value; std::optional<chat::RememberedChatPrefs> read; };
    const Case cases[] = {
        {"timed mute", true, end, R"({"v":1,"muted":true,"muteExpiresAt":"2025-03-01T12:30:00.000Z"})",
         chat::RememberedChatPrefs{end.toLocal(), true}},
        {"mute without end", true, std::nullopt, R"({"v":1,"muted":true})", chat::RememberedChatPrefs{std::nullopt, true}},
        {"not muted forgets", false, end, QString(), std::nullopt},
        {"an ended mute forgets", true, DateTime::utc(2025, 3, 1, 9), QString(), std::nullopt},
    };
    for (const auto& c : cases) {
        db->rememberChatPrefs(test::kChat1, true, std::nullopt);  // an older row to replace or remove
        db->rememberChatPrefs(test::kChat1, c.muted, c.end);
        EXPECT_EQ(stored(test::kChat1), c.value) << c.what;
        EXPECT_EQ(db->readRememberedChatPrefs(test::kChat1), c.read) << c.what;
    }
    db->rememberChatPrefs(test::kChat2, true, end);
    // Three hours on from 10:00Z is 13:00Z, past the 12:30Z end of chat 2's mute.
    clock.clock.advance(3 * 3600 * 1000);
    EXPECT_FALSE(db->readRememberedChatPrefs(test::kChat2));
    EXPECT_TRUE(stored(test::kChat2).isEmpty()) << "read after its end removes it";

    // Unreadable values answer none and stay.
    for (const char* bad : {"not json", "[1]", R"({"muted":"yes"})"}) {
        // Written by raw SQL, since rememberChatPrefs would write only its own well-formed JSON.
        db->execute("INSERT OR REPLACE INTO settings (key, value, data_type, category) VALUES ('chat_pref_x', ?, 'json', 'chat_prefs')", {bad});
        EXPECT_FALSE(db->readRememberedChatPrefs("x")) << bad;
        EXPECT_EQ(stored("x"), bad);
    }
}

TEST_F(ChatPrefsTest, AtMost200AreKeptAndOtherCategoriesStay) {
    db->insert(chat::SettingsCompanion::insert("theme_mode", "system", "string", "appearance"));
    // Writes 201 chats, one more than are kept, so c0 has to go. The clock moves 1 ms after each,
    // which gives the rows distinct ages.
    for (int n = 0; n <= 200; ++n) {
        db->rememberChatPrefs(test::testId('c', n), true, std::nullopt);
        clock.clock.advance(1);
    }
    EXPECT_EQ(count(), 200);
    EXPECT_TRUE(stored(test::testId('c', 0)).isEmpty());
    EXPECT_FALSE(stored(test::testId('c', 1)).isEmpty());
    // Remembering again makes it the newest: the next one evicts c2, not c1.
    db->rememberChatPrefs(test::testId('c', 1), true, std::nullopt);
    clock.clock.advance(1);
    db->rememberChatPrefs(test::testId('c', 500), true, std::nullopt);
    EXPECT_FALSE(stored(test::testId('c', 1)).isEmpty());
    EXPECT_TRUE(stored(test::testId('c', 2)).isEmpty());
    EXPECT_EQ(db->select("SELECT COUNT(*) FROM settings WHERE key = 'theme_mode'").front().at(0), qint64(1));
}

TEST_F(ChatPrefsTest, FailuresAreSwallowed) {
    // With the database closed, none of the three calls below may let an exception out; one that
    // did would fail the test.
    db->close();
    db->rememberChatPrefs(test::kChat1, true, std::nullopt);
    EXPECT_FALSE(db->readRememberedChatPrefs(test::kChat1));
    db->forgetChatPrefs(test::kChat1);
}

}  // namespace
