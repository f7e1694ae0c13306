#include "velm_chat/services/data/database_service.h"

#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/chat_message.h"
#include "velm_chat/services/data/profile_lookup.h"
#include "velm_chat/utils/group_sender_cache.h"
#include "tests/velm_chat/services/data/data_service_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace velm::test {
namespace {

using core::DateTime;
namespace profile_lookup = chat::profile_lookup;

const QString kOwn = kOwnerA;
const QString kBee = testId('u', 1);    // a contact with a nickname
const QString kNone = testId('u', 2);   // no local row, no server profile
const QString kDora = testId('u', 3);   // only a server profile
const QString kOther = testId('u', 4);  // no local row, no server profile
const QString kW = testId('u', 10), kX = testId('u', 11), kY = testId('u', 12), kZ = testId('u', 13);

QString notice(const QString& kind, const QString& by, const QString& rest = {}) {
    QString json = R"({"v":1,"k":")" + kind + '"';
    if (!by.isEmpty()) json += R"(,"by":")" + by + '"';
    return json + rest + '}';
}

QString list(const QString& key, const QStringList& ids) {
    return ",\"" + key + "\":[" + (ids.isEmpty() ? QString() : '"' + ids.join("\",\"") + '"') + ']';
}

class GroupNoticesTest : public DataServiceTest {
protected:
    GroupNoticesTest() {
        db().insert(direct(kChat1, kOwnerB));
        db().upsertUser(chat::UsersCompanion::insert(kOwn, "alice", "Alice", "system"));
        auto bee = chat::UsersCompanion::insert(kBee, "bob", "Bob", "system");
        bee.nickname = QStringLiteral(" Bee ");
        db().upsertUser(bee);
        const std::vector<std::pair<QString, QString>> letters{{kW, "W"}, {kX, "X"}, {kY, "Y"}, {kZ, "Z"}};
        for (const auto& [id, name] : letters) {
            db().upsertUser(chat::UsersCompanion::insert(id, name.repeated(3), name, "system"));
        }
        profile_lookup::Reader reader = [this](QStringList ids) -> QCoro::Task<std::vector<profile_lookup::ProfileRow>> {
            ++serverReads;
            if (signOutOnRead || switchOnRead) co_await chat::ChatSession::uninstall();
            if (switchOnRead) co_await chat::ChatSession::install(chat::AccountId(kOwnerB), chat::SessionOwner::host);
            if (serverFails) throw std::runtime_error("SocketFailure: offline");
            std::vector<profile_lookup::ProfileRow> rows;
            for (const auto& id : ids) {
                if (id == kDora) rows.push_back({kDora, "dora", "  Dora "});
            }
            co_return rows;
        };
        profile_lookup::setReader(std::move(reader));
    }
    ~GroupNoticesTest() override { profile_lookup::setReader({}); }

    // The chat-list text of a notice arriving from the sender.
    QString previewOf(const QString& kind, const QString& content, const QString& sender) {
        chat::ChatMessage m;
        m.id = testId('m', ++n_);
        m.conversationId = kChat1;
        m.senderId = sender;
        m.content = content;
        m.messageType = chat::MessageType::system;
        m.systemMessageType = kind;
        m.createdAt = DateTime::now();
        m.updatedAt = m.createdAt;
        run(service().insertMessageIfNotExists(m, DateTime::utc(2026, 1, 1).addSeconds(n_)));
        const chat::Chat chat = *db().getChatById(kChat1);
        EXPECT_EQ(chat.lastMessageId, m.id);
        EXPECT_EQ(chat.lastMessageSenderId, std::nullopt);
        return chat.lastMessageText.value_or("<none>");
    }

    int serverReads = 0;
    bool serverFails = false;
    bool signOutOnRead = false;
    bool switchOnRead = false;

private:
    int n_ = 0;
};

TEST_F(GroupNoticesTest, NoticePreviews) {
    const QString removed = "group_member_removed", added = "group_member_added", left = "group_member_left",
                  joined = "group_member_joined", renamed = "group_name_changed";
    struct Case {
        QString kind;
        QString content;
        QString sender;
        QString preview;
    };
    const std::vector<Case> cases{
        {removed, notice(removed, kDora, list("removed", {kBee, kNone})), kDora, "Dora removed Bee and Member"},
        {removed, notice(removed, kBee, list("removed", {kW, kX, kY, kZ})), kBee, "Bee removed W, X, Y, and Z"},
        {removed, notice(removed, kBee, list("removed", {kOwn})), kBee, "You were removed by Bee"},
        {removed, notice(removed, kOwn, list("removed", {kOwn})), kOwn, "You were removed by You"},
        {removed, notice(removed, kOwn, list("removed", {kBee, kBee})), kOwn, "You removed Bee and Bee"},
        {removed, notice(removed, kBee, list("removed", {})), kBee, "Member removed"},
        {removed, notice(removed, "", list("removed", {kW})), kBee, "Member removed"},
        {removed, "not json", kBee, "System message"},
        {removed, notice(removed, kBee, R"(,"removed":[1])"), kBee, "System message"},
        {left, notice(left, kBee), kBee, "Bee left the group"},
        {left, notice(left, kOwn), kOwn, "You left the group"},
        {left, notice(left, ""), kBee, "A member left the group"},
        {left, notice(left, kNone), kNone, "A member left the group"},
        {left, notice(left, kDora), kDora, "Dora left the group"},
        {left, "[1]", kBee, "System message"},
        {joined, notice(joined, kDora), kDora, "Dora joined the group"},
        {joined, notice(joined, kOwn), kOwn, "You joined the group"},
        {added, notice(added, kBee), kBee, "Member added"},
        {added, notice(added, kNone, list("added", {kOther})), kNone, "Member added Member"},
        {added, notice(added, kBee, list("added", {kOwn, kW})), kBee, "You were added by Bee"},
        {added, notice(added, kOwn, list("added", {kBee, kDora, kW})), kOwn, "You added Bee, Dora, and W"},
        {added, "not json", kBee, "Member added"},
        {added, notice(removed, kBee, list("added", {kW})), kBee, "Member added"},
        {renamed, notice(renamed, kBee, R"(,"to":"  Class 4b  ")"), kBee, "Bee renamed the group to 'Class 4b'"},
        {renamed, notice(renamed, kOwn, R"(,"to":"4b")"), kOwn, "You renamed the group to '4b'"},
        {renamed, notice(renamed, kDora, R"(,"to":"4b")"), kDora, "Dora renamed the group to '4b'"},
        {renamed, notice(renamed, kNone, R"(,"to":"4b")"), kNone, "A member renamed the group to '4b'"},
        {renamed, notice(renamed, kBee, R"(,"to":"   ")"), kBee, "Group renamed"},
        {renamed, notice(renamed, "", R"(,"to":"4b")"), kBee, "Group renamed"},
        {renamed, "not json", kBee, "Group renamed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.kind + " " + c.content).toStdString());
        EXPECT_EQ(previewOf(c.kind, c.content, c.sender), c.preview);
    }
}

TEST_F(GroupNoticesTest, ANoticeSpeakingForAnotherActorIsAPlainSystemMessage) {
    EXPECT_EQ(previewOf("group_member_removed", notice("group_member_removed", kOwn, list("removed", {kBee})), kDora),
              "System message");
    EXPECT_EQ(previewOf("group_member_added", notice("group_member_added", kOwn, list("added", {kDora})), kBee),
              "System message");
    EXPECT_EQ(previewOf("group_member_left", notice("group_member_left", kBee), kDora), "System message");
    EXPECT_EQ(previewOf("group_name_changed", notice("group_name_changed", kOwn, R"(,"to":"x")"), kBee),
              "System message");
    EXPECT_EQ(serverReads, 0);
}

TEST_F(GroupNoticesTest, NamesFoundAreRememberedForTheGroupWithOneServerReadPerNotice) {
    previewOf("group_member_removed", notice("group_member_removed", kDora, list("removed", {kBee, kNone})), kDora);
    EXPECT_EQ(serverReads, 1);
    const auto names = chat::GroupSenderCache::get(kChat1);
    EXPECT_EQ(names.value(kBee), "Bee");
    EXPECT_EQ(names.value(kDora), "Dora");
    EXPECT_FALSE(names.contains(kNone));

    previewOf("group_member_left", notice("group_member_left", kOwn), kOwn);
    previewOf("group_name_changed", notice("group_name_changed", kOwn, R"(,"to":"x")"), kOwn);
    EXPECT_EQ(serverReads, 1);
    chat::GroupSenderCache::evictUser(kBee);
    chat::GroupSenderCache::evictUser(kDora);
}

TEST_F(GroupNoticesTest, AFailedServerReadLeavesShorterNames) {
    serverFails = true;
    EXPECT_EQ(previewOf("group_member_left", notice("group_member_left", kDora), kDora), "A member left the group");
    EXPECT_EQ(previewOf("group_member_added", notice("group_member_added", kDora, list("added", {kBee})), kDora),
              "Member added Bee");
    EXPECT_EQ(previewOf("group_name_changed", notice("group_name_changed", kDora, R"(,"to":"x")"), kDora),
              "A member renamed the group to 'x'");
}

TEST_F(GroupNoticesTest, ASignOutDuringTheServerReadStoresNothing) {
    signOutOnRead = true;
    chat::ChatMessage m;
    m.id = testId('m', 1);
    m.conversationId = kChat1;
    m.senderId = kDora;
    m.content = notice("group_member_left", kDora);
    m.messageType = chat::MessageType::system;
    m.systemMessageType = "group_member_left";
    EXPECT_THROW(run(service().insertMessageIfNotExists(m, DateTime::nowUtc())), chat::NoChatSession);

    run(chat::ChatSession::install(chat::AccountId(kOwnerA), chat::SessionOwner::host));
    EXPECT_EQ(db().getMessageById(m.id), std::nullopt);
}

// The names remembered are one account's labels, its nicknames among them: they go with its
// session, and a lookup that answers after another account signed in leaves none behind.
TEST_F(GroupNoticesTest, TheRememberedNamesGoWithTheAccountThatFoundThem) {
    chat::GroupSenderCache::put(kChat1, kBee, "Bee");
    run(chat::ChatSession::uninstall());
    EXPECT_TRUE(chat::GroupSenderCache::get(kChat1).isEmpty()) << "forgotten at the sign-out";
    run(chat::ChatSession::install(chat::AccountId(kOwnerA), chat::SessionOwner::host));

    switchOnRead = true;
    chat::ChatMessage m;
    m.id = testId('m', 1);
    m.conversationId = kChat1;
    m.senderId = kDora;
    m.content = notice("group_member_removed", kDora, list("removed", {kBee}));
    m.messageType = chat::MessageType::system;
    m.systemMessageType = "group_member_removed";
    try {
        run(service().insertMessageIfNotExists(m, DateTime::nowUtc()));
    } catch (const chat::NoChatSession&) {
    }
    EXPECT_EQ(serverReads, 1);
    EXPECT_TRUE(chat::GroupSenderCache::get(kChat1).isEmpty())
        << "the last account's names: " << chat::GroupSenderCache::get(kChat1).keys().join(", ").toStdString();
    EXPECT_EQ(db().getMessageById(m.id), std::nullopt);
    run(chat::ChatSession::uninstall());
    run(chat::ChatSession::install(chat::AccountId(kOwnerA), chat::SessionOwner::host));
}

TEST_F(GroupNoticesTest, ASentNoticeIsStoredWithItsPreviewAndCountsUnreadOnlyFromAnother) {
    const QString content = notice("group_member_left", kOwn);
    const chat::Message sent =
        service().sendSystemMessage(kChat1, content, "You left the group", testId('m', 1), kOwn, "group_member_left");
    EXPECT_EQ(sent.status, "sending");
    EXPECT_EQ(sent.type, "system");
    EXPECT_TRUE(sent.isSystemMessage);
    const chat::Message stored = *db().getMessageById(testId('m', 1));
    EXPECT_EQ(stored.content, content);
    EXPECT_EQ(stored.systemMessageType, "group_member_left");
    EXPECT_EQ(stored.sequenceNumber, sent.sequenceNumber);
    EXPECT_EQ(stored.status, "sending");
    chat::Chat chat = *db().getChatById(kChat1);
    EXPECT_EQ(chat.lastMessageText, "You left the group");
    EXPECT_EQ(chat.lastMessageSenderId, std::nullopt);
    EXPECT_EQ(chat.lastMessageStatus, "sending");
    EXPECT_EQ(chat.unreadCount, 0);

    service().sendSystemMessage(kChat1, std::nullopt, "Member removed", testId('m', 2), kBee, std::nullopt);
    EXPECT_EQ(db().getChatById(kChat1)->unreadCount, 1);

    // A stored id fails the whole notice.
    const chat::Chat before = *db().getChatById(kChat1);
    EXPECT_ANY_THROW(service().sendSystemMessage(kChat1, content, "again", testId('m', 1), kBee, std::nullopt));
    EXPECT_EQ(*db().getChatById(kChat1), before);
}

}  // namespace
}  // namespace velm::test
