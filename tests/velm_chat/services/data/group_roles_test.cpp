#include "velm_chat/services/data/group_roles.h"
#include "velm_chat/services/data/group_name_fit.h"

#include "velm_chat/services/data/database_service.h"
#include "tests/velm_chat/services/data/data_backend_fixture.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {


class GroupRolesTest : public DataBackendTest {
protected:
    void activeAdmin() {
        expectGet("participants",
                  QJsonArray{QJsonObject{{"role", "admin"}, {"left_at", QJsonValue()}}}, "user_id=eq." + kOwnerA.toUtf8());
    }
};

TEST_F(GroupRolesTest, RolesChangeOnlyForAnActiveAdminAndOnlyWhenTheServerChangedARow) {
    db().createChat(chat::groupChatRow(kChat1, "G", std::nullopt, {kOwnerA, kOwnerB}));
    signIn();
    const auto sent = server.requests().size();
    EXPECT_EQ(errorText([&] { run(service().promoteGroupMemberToAdmin(kChat1, kOwnerA)); }), "Exception: You are already an admin");
    EXPECT_EQ(server.requests().size(), sent);

    activeAdmin();
    server.expect("PATCH", "/rest/v1/participants", Reply::json(200, QJsonArray()));
    EXPECT_EQ(errorText([&] { run(service().promoteGroupMemberToAdmin(kChat1, kOwnerB)); }),
              "Exception: Could not promote: member not found or inactive");
    EXPECT_EQ(db().getChatById(kChat1)->adminIds, "[]");

    activeAdmin();
    server.expect("PATCH", "/rest/v1/participants", Reply::json(200, QJsonArray{QJsonObject{{"user_id", kOwnerB}}}));
    auto rows = members({kOwnerA, kOwnerB});
    for (auto&& row : rows) {
        auto o = row.toObject();
        o["role"] = "admin";
        row = o;
    }
    expectGet("participants", rows, "role");
    run(service().promoteGroupMemberToAdmin(kChat1, kOwnerB));
    EXPECT_EQ(db().getChatById(kChat1)->adminIds, chat::idListJson({kOwnerA, kOwnerB}));
    EXPECT_EQ(requestsTo("PATCH", "participants").last().json(), QJsonObject({{"role", "admin"}}));

    // An admin may demote himself.
    activeAdmin();
    server.expect("PATCH", "/rest/v1/participants", Reply::json(200, QJsonArray()));
    EXPECT_EQ(errorText([&] { run(service().demoteGroupAdminToMember(kChat1, kOwnerA)); }),
              "Exception: Could not update role: participant not found");
}

TEST_F(GroupRolesTest, RenamingTrimsCutsAndChecksTheNameFirst) {
    db().createChat(chat::groupChatRow(kChat1, "G", std::nullopt, {kOwnerA}));
    try {
        run(service().renameGroupConversation(kChat1, "   "));
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Group name cannot be empty");
    }
    EXPECT_EQ(errorText([&] { run(service().renameGroupConversation(kChat1, "Neu")); }), "Exception: Not authenticated");

    signIn();
    activeAdmin();
    server.expect("PATCH", "/rest/v1/conversations", Reply::json(200, QJsonArray{QJsonObject{{"id", kChat1}}}));
    const QString sixty = QString(60, QLatin1Char('n'));
    EXPECT_EQ(run(service().renameGroupConversation(kChat1, "  " + sixty + " ")), sixty.left(50));
    EXPECT_EQ(db().getChatById(kChat1)->name, sixty.left(50));
    EXPECT_EQ(requestsTo("PATCH", "conversations").first().json()["name"], sixty.left(50));
}

TEST(GroupNameFit, CutsAtAGraphemeBoundaryWithinFiftyCharacters) {
    const QString face = QString::fromUtf8("\xF0\x9F\x98\x80");   // one code point, two UTF-16 units
    const QString flag = QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");  // two code points, one character
    const QString accented = QString::fromUtf8("e\xCC\x81");      // a letter and its mark
    struct Case {
        const char* name;
        QString in;
        QString out;
    } const cases[]{
        {"short names stay", "  Klasse 7b ", "Klasse 7b"},
        {"sixty letters keep fifty", QString(60, 'n'), QString(50, 'n')},
        {"a pair after 49 letters is kept whole", QString(49, 'n') + face + "x", QString(49, 'n') + face},
        {"sixty emoji keep fifty", face.repeated(60), face.repeated(50)},
        {"a flag that would pass fifty code points goes", QString(49, 'n') + flag, QString(49, 'n')},
        {"a letter keeps its mark or goes with it", QString(49, 'n') + accented, QString(49, 'n')},
        {"blanks before the cut are dropped", QString(49, 'n') + "  x", QString(49, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString fitted = chat::fitGroupName(c.in);
        EXPECT_EQ(fitted, c.out);
        EXPECT_LE(fitted.toUcs4().size(), chat::kMaxGroupNameChars);
    }
}

TEST_F(GroupRolesTest, TheMetadataRefreshReadsFortyGroupsAtATimeAndSkipsFailedReads) {
    QStringList ids;
    for (int i = 1; i <= 85; ++i) {
        const QString id = testId('g', i);
        ids << id;
        auto row = chat::groupChatRow(id, "Old", QStringLiteral("https://old.example/a.png"), {kOwnerA});
        db().createChat(row);
    }
    db().createChat(chat::groupChatRow(testId('g', 99), "Archived", std::nullopt, {kOwnerA}));
    db().execute("UPDATE chats SET is_archived = 1 WHERE id = ?", {testId('g', 99)});
    QJsonArray first;
    for (int i = 0; i < 40; ++i)
        first.append(QJsonObject{{"id", ids[i]}, {"avatar_url", i == 0 ? QJsonValue("   ") : QJsonValue("https://old.example/a.png")},
                                 {"name", i == 0 ? QJsonValue("   ") : QJsonValue(" New ")}});
    server.expect("GET", "/rest/v1/conversations", Reply::json(200, first));
    server.expect("GET", "/rest/v1/conversations", Reply::json(503, QJsonObject{{"message", "down"}}));
    server.expect("GET", "/rest/v1/conversations",
                  Reply::json(200, QJsonArray{QJsonObject{{"id", ids[84]}, {"avatar_url", QJsonValue()}, {"name", "Last"}}}));
    run(service().refreshGroupChatsMetadataFromServer());

    const auto reads = requestsTo("GET", "conversations");
    ASSERT_EQ(reads.size(), 3);
    EXPECT_FALSE(reads[0].rawQuery().contains(testId('g', 99).toUtf8()));
    EXPECT_EQ(db().getChatById(ids[0])->avatarUrl, std::nullopt) << "a blank picture clears the local one";
    EXPECT_EQ(db().getChatById(ids[0])->name, "Old") << "a blank name is no name";
    EXPECT_EQ(db().getChatById(ids[1])->name, "New");
    EXPECT_EQ(db().getChatById(ids[50])->name, "Old");
    EXPECT_EQ(db().getChatById(ids[84])->name, "Last");
    EXPECT_EQ(db().getChatById(ids[84])->avatarUrl, std::nullopt);
    EXPECT_TRUE(logs.contains("refreshGroupChatsMetadataFromServer: chunk failed: "));
}

}  // namespace
}  // namespace velm::test
