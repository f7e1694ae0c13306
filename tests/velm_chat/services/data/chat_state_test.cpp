#include "velm_chat/services/data/chat_state.h"

#include "platform/app_badge.h"
#include "platform/preferences.h"
#include "velm_chat/database/live_query.h"
#include "velm_chat/services/data/database_service.h"
#include "tests/velm_chat/services/data/data_backend_fixture.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

using chat::Chat;
using core::DateTime;

class ChatStateTest : public DataServiceTest {
protected:
    Chat chat(const QString& id) { return *db().getChatById(id); }
    void setUnread(const QString& id, qint64 count, bool archived = false) {
        chat::ChatsCompanion change;
        change.unreadCount = count;
        change.isArchived = archived;
        db().update(change, chat::Filter::raw("id = ?", {id}));
    }
};

TEST_F(ChatStateTest, AMuteEndsWhenItsTimePassesWithoutAWrite) {
    db().createChat(direct(kChat1, kOwnerB));
    service().setChatMuted(kChat1, true);
    EXPECT_TRUE(service().isChatMutedNow(kChat1));
    clock.clock.advance(400LL * 24 * 3600 * 1000);
    EXPECT_TRUE(service().isChatMutedNow(kChat1)) << "no end";

    service().setChatMuted(kChat1, true, DateTime::now().addSeconds(3600));
    const auto written = chat(kChat1).updatedAt;
    EXPECT_TRUE(service().isChatMutedNow(kChat1));
    clock.clock.advance(3599 * 1000);
    EXPECT_TRUE(service().isChatMutedNow(kChat1));
    clock.clock.advance(2 * 1000);
    EXPECT_FALSE(service().isChatMutedNow(kChat1));
    EXPECT_TRUE(chat(kChat1).isMuted) << "an expired mute is not cleared";
    EXPECT_EQ(chat(kChat1).updatedAt, written);

    service().setChatMuted(kChat1, false, DateTime::now().addSeconds(3600));
    EXPECT_FALSE(chat(kChat1).isMuted);
    EXPECT_EQ(chat(kChat1).muteExpiresAt, std::nullopt);

    // A deleted muted chat counts while its remembered mute lives.
    db().rememberChatPrefs(kChat2, true, DateTime::now().addSeconds(60));
    EXPECT_TRUE(service().isChatMutedNow(kChat2));
    clock.clock.advance(61 * 1000);
    EXPECT_FALSE(service().isChatMutedNow(kChat2));
    EXPECT_FALSE(service().isChatMutedNow(testId('c', 9)));
}

TEST_F(ChatStateTest, TheUnreadTotalLeavesArchivedChatsOutAndFollowsChanges) {
    EXPECT_EQ(service().getTotalUnreadCountStream()->value(), 0) << "no chats";
    db().createChat(direct(kChat1, kOwnerB));
    db().createChat(direct(kChat2, testId('u', 3)));
    db().createChat(direct(testId('c', 3), testId('u', 4)));
    setUnread(kChat1, 2);
    setUnread(kChat2, 3);
    setUnread(testId('c', 3), 5, true);
    auto total = service().getTotalUnreadCountStream();
    EXPECT_EQ(total->value(), 5);

    int changes = 0;
    QObject::connect(total.get(), &chat::LiveQueryBase::changed, [&] { ++changes; });
    setUnread(kChat2, 0, true);
    clock.clock.advance(1);
    EXPECT_EQ(total->value(), 2);
    EXPECT_EQ(changes, 1);
    setUnread(testId('c', 3), 7, true);
    clock.clock.advance(1);
    EXPECT_EQ(changes, 1) << "an archived chat's count changes nothing";
}

TEST_F(ChatStateTest, AnUnreadMentionIsSomeoneElsesUnreadMessageNamingMeOrAll) {
    db().createChat(direct(kChat1, kOwnerB));
    chat::ChatsCompanion opened;
    opened.lastOpenedAt = DateTime::now();
    opened.unreadCount = 1;
    db().update(opened, chat::Filter::raw("id = ?", {kChat1}));
    struct Case {
        const char* name;
        QString sender;
        QString mentions;
        qint64 ageSeconds;  // positive: after the last opening
        bool deleted;
        bool mention;
    };
    const QString me = kOwnerA;
    const QList<Case> cases{
        {"names me", kOwnerB, "[\"" + me + "\"]", 10, false, true},
        {"names all", kOwnerB, "[\"all\"]", 10, false, true},
        {"names another", kOwnerB, "[\"" + testId('u', 7) + "\"]", 10, false, false},
        {"my own message", me, "[\"all\"]", 10, false, false},
        {"read before", kOwnerB, "[\"all\"]", -10, false, false},
        {"deleted", kOwnerB, "[\"all\"]", 10, true, false},
        {"not JSON", kOwnerB, "@[all", 10, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db().execute("DELETE FROM messages");
        auto m = message(++n, kChat1, c.sender);
        m.mentions = c.mentions;
        m.isDeleted = c.deleted;
        m.createdAt = chat(kChat1).lastOpenedAt->addSeconds(c.ageSeconds);
        db().insert(m);
        EXPECT_EQ(service().chatHasUnreadMention(kChat1, me), c.mention);
    }
    // Nothing unread: no mention counts, however it is addressed.
    db().execute("DELETE FROM messages");
    auto m = message(99, kChat1, kOwnerB);
    m.mentions = "[\"all\"]";
    m.createdAt = DateTime::now().addSeconds(10);
    db().insert(m);
    setUnread(kChat1, 0);
    EXPECT_FALSE(service().chatHasUnreadMention(kChat1, me));
}

TEST_F(ChatStateTest, TheMentionCheckReadsTheNewestMessagesWhenMoreThanItsLimitAreUnread) {
    db().createChat(direct(kChat1, kOwnerB));
    chat::ChatsCompanion opened;
    opened.lastOpenedAt = DateTime::now();
    opened.unreadCount = 70;
    db().update(opened, chat::Filter::raw("id = ?", {kChat1}));
    const DateTime after = chat(kChat1).lastOpenedAt->addSeconds(1);
    // The newest message is also the last row and the highest id: any order but time's reads it last.
    for (int i = 1; i < 70; ++i) {
        auto m = message(i, kChat1, kOwnerB);
        m.createdAt = after.addSeconds(i);
        db().insert(m);
    }
    auto mention = message(70, kChat1, kOwnerB);
    mention.mentions = "[\"" + QString(kOwnerA) + "\"]";
    mention.createdAt = after.addSeconds(100);
    db().insert(mention);
    EXPECT_TRUE(service().chatHasUnreadMention(kChat1, kOwnerA));
}

TEST_F(ChatStateTest, ResetEmptiesTheAccountsRowsAndKeepsTheOtherTables) {
    db().createChat(direct(kChat1, kOwnerB));
    db().insert(message(1));
    service().upsertUser("Ben", kOwnerB, true, "ben");
    db().execute("INSERT INTO settings (key, value, data_type, category) VALUES ('k', 'v', 'string', 'test')");
    db().recordDeletedMessageTombstone(testId('m', 8), kChat1);
    service().resetDatabase();
    for (const char* table : {"messages", "chats", "users", "settings"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(db().select(QStringLiteral("SELECT COUNT(*) FROM ") + table).front().at(0).toInteger(), 0);
    }
    EXPECT_TRUE(db().isMessageTombstoned(testId('m', 8)));
    EXPECT_TRUE(logs.contains("[LOCAL_DB] resetDatabase() before DELETE: chats=1 messages=1 users=1 is_current_user_rows=0 (reason=settings_account_deletion)"));
}

TEST(ParseTs, TextsAreParsedAndEverythingElseIsNone) {
    EXPECT_EQ(chat::parseTs(QJsonValue("no date")), std::nullopt);
    EXPECT_EQ(chat::parseTs(QJsonValue(1700000000)), std::nullopt);
    EXPECT_EQ(chat::parseTs(QJsonValue()), std::nullopt);
    const auto utc = chat::parseTs(QJsonValue("2026-03-01T10:00:00Z"));
    ASSERT_TRUE(utc);
    EXPECT_TRUE(utc->isUtc());
    EXPECT_EQ(*utc, DateTime::utc(2026, 3, 1, 10));
}

class ChatRepairTest : public DataBackendTest {};

TEST_F(ChatRepairTest, PlaceholderChatsAreRepairedFromTheServerThenTheEmptyOnesPruned) {
    const QString peer = testId('u', 2);
    const QString direct1 = testId('c', 1), group = testId('c', 2), unreadable = testId('c', 3), kept = testId('c', 4);
    for (const auto& id : {direct1, group, unreadable, kept}) db().createChat(direct(id, "unknown"));
    db().execute("UPDATE chats SET participant_ids = '[]'");
    auto gone = message(1, unreadable, kOwnerB);
    gone.isDeleted = true;
    db().insert(gone);
    db().insert(message(2, kept, kOwnerB));

    expectGet("conversations", QJsonObject{{"is_group", false}, {"name", QJsonValue()}, {"avatar_url", QJsonValue()}},
              "eq." + direct1.toUtf8());
    expectGet("participants", members({kOwnerA, peer}), "eq." + direct1.toUtf8());
    expectGet("profiles", QJsonObject{{"id", peer}, {"username", " ben "}, {"display_name", ""}}, "eq." + peer.toUtf8());
    expectGet("conversations", QJsonObject{{"is_group", true}, {"name", "Klasse 7b"}, {"avatar_url", QJsonValue()}},
              "eq." + group.toUtf8());
    expectGet("participants", members({kOwnerA, peer, kOwnerB}), "eq." + group.toUtf8());
    for (const auto& id : {unreadable, kept})
        server.expect("GET", "/rest/v1/conversations", Reply::json(503, QJsonObject{{"message", "down"}}),
                      [id](const ScriptedServer::Request& r) { return r.rawQuery().contains(id.toUtf8()); });

    run(service().repairChatsWithPlaceholderDirectPeer(kOwnerA));
    EXPECT_EQ(db().getChatById(direct1)->participantId, peer);
    EXPECT_EQ(db().getChatById(direct1)->participantIds, "[\"" + peer + "\"]");
    EXPECT_EQ(db().getUserById(peer)->displayName, "ben");
    const auto repairedGroup = *db().getChatById(group);
    EXPECT_EQ(repairedGroup.type, "group");
    EXPECT_EQ(repairedGroup.name, "Klasse 7b");
    EXPECT_EQ(repairedGroup.participantIds, chat::idListJson({kOwnerA, peer, kOwnerB}));
    EXPECT_TRUE(logs.contains("DATABASE: repairChatsWithPlaceholderDirectPeer failed for " + unreadable));

    EXPECT_EQ(service().pruneEmptyPlaceholderDirectChats(), 1);
    EXPECT_FALSE(db().getChatById(unreadable));
    EXPECT_TRUE(db().getChatById(kept));
    EXPECT_TRUE(db().getMessageById(testId('m', 1))) << "message rows are not touched";
    EXPECT_TRUE(logs.contains("[CHAT_PRUNE] total_removed=1"));
}

class RecordingBadge final : public platform::AppBadge {
public:
    bool isSupported() const override { return true; }
    void setCount(int count) override { counts << count; }
    QList<int> counts;
};

TEST_F(ChatRepairTest, ReadingAChatSyncsTheBadgeAndTellsTheServer) {
    RecordingBadge badge;
    platform::AppBadge::install(&badge);
    signIn();
    db().createChat(direct(kChat1, kOwnerB));
    db().createChat(direct(kChat2, testId('u', 3)));
    db().execute("UPDATE chats SET unread_count = 4 WHERE id = ?", {kChat2});
    const auto before = db().getChatById(kChat1)->updatedAt;
    server.expect("POST", "/rest/v1/rpc/reset_badge_count", Reply::json(200, QJsonValue()));

    clock.clock.advance(5000);
    service().markChatAsRead(kChat1);
    const auto read = *db().getChatById(kChat1);
    EXPECT_EQ(read.updatedAt, before) << "nothing was unread";
    EXPECT_TRUE(read.lastOpenedAt);
    // The sync runs on without the caller; wait for its request to arrive.
    settleUntil([&] { return !requestsTo("POST", "rpc/reset_badge_count").isEmpty(); });
    platform::AppBadge::install(nullptr);
    EXPECT_EQ(badge.counts, QList<int>{4});
    ASSERT_EQ(requestsTo("POST", "rpc/reset_badge_count").size(), 1);
    EXPECT_EQ(requestsTo("POST", "rpc/reset_badge_count").first().json(), QJsonObject({{"p_count", 4}}));
}

}  // namespace
}  // namespace velm::test
