#include "velm_chat/services/data/user_profiles.h"

#include "velm_chat/services/data/database_service.h"
#include "tests/velm_chat/services/data/data_backend_fixture.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

class UserProfilesTest : public DataBackendTest {};

TEST_F(UserProfilesTest, UpsertsKeepTheNicknameAndMarkOnlyTheCurrentUser) {
    service().initializeCurrentUser("Ana", QStringLiteral("ana@example.org"), kOwnerB, "ana");
    service().initializeCurrentUser("Alex", std::nullopt, kOwnerA, "alex");
    EXPECT_FALSE(service().getUserById(kOwnerB)->isCurrentUser);
    EXPECT_TRUE(service().getUserById(kOwnerA)->isCurrentUser);
    EXPECT_EQ(service().getCurrentUser()->username, "alex");

    const QString ben = testId('u', 2);
    db().upsertUser(user(2, "ben"));
    db().execute("UPDATE users SET phone_number = '123', email = 'b@example.org' WHERE id = ?", {ben});
    service().setContactNickname(ben, "  " + QString(25, QLatin1Char('x')) + " ");
    service().upsertUser("Ben B", ben, true, "benb");
    const auto row = *service().getUserById(ben);
    EXPECT_EQ(row.nickname, QString(20, QLatin1Char('x')));
    EXPECT_EQ(row.phoneNumber, std::nullopt);
    EXPECT_EQ(row.email, std::nullopt);
    EXPECT_EQ(row.displayName, "Ben B");
    EXPECT_TRUE(row.isContact);
    service().setContactNickname(ben, "   ");
    EXPECT_EQ(service().getUserById(ben)->nickname, std::nullopt);
    EXPECT_TRUE(service().getUsersByIds({}).empty());
    EXPECT_EQ(service().getUsersByIds({ben, ben, kOwnerA}).size(), 2u);
}

TEST_F(UserProfilesTest, HydrationLoadsProfilesOnlyForPlaceholderNamesAndNeverFails) {
    signIn();
    struct Case {
        const char* name;
        std::optional<std::pair<QString, QString>> local;  // username, display name
        std::optional<QJsonValue> profile;                 // none: no read expected
        QString username;                                  // stored afterwards ("" = no row)
        QString displayName;
    };
    const QList<Case> cases{
        {"real names: no read", std::pair{QString("cara"), QString("Cara")}, std::nullopt, "cara", "Cara"},
        {"placeholder display name", std::pair{QString("dora"), QString("Unknown Contact")},
         QJsonObject{{"id", "x"}, {"username", "dora"}, {"display_name", "Dora D"}}, "dora", "Dora D"},
        {"trimmed username, empty display name", std::nullopt,
         QJsonObject{{"id", "x"}, {"username", "  emil  "}, {"display_name", ""}}, "emil", "emil"},
        {"no username", std::pair{QString("unknown"), QString("Fritz")},
         QJsonObject{{"id", "x"}, {"username", QJsonValue()}, {"display_name", "Fritz"}}, "user_u0000000", "Fritz"},
        {"no server row", std::nullopt, QJsonValue(), "", ""},
    };
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = testId('u', ++n);
        if (c.local) service().upsertUser(c.local->second, id, false, c.local->first);
        if (c.profile) {
            expectGet("profiles", c.profile->isObject() ? QJsonValue(QJsonArray{*c.profile}) : QJsonValue(QJsonArray()),
                      "id=eq." + id.toUtf8());
        }
        const auto reads = requestsTo("GET", "profiles").size();
        run(service().hydrateUserProfileFromServer(id));
        EXPECT_EQ(requestsTo("GET", "profiles").size(), reads + (c.profile ? 1 : 0));
        const auto row = service().getUserById(id);
        if (c.username.isEmpty()) {
            EXPECT_FALSE(row);
            continue;
        }
        ASSERT_TRUE(row);
        EXPECT_EQ(row->username, c.username);
        EXPECT_EQ(row->displayName, c.displayName);
    }

    // A failure is only logged, a missing session included.
    server.expect("GET", "/rest/v1/profiles", Reply::json(503, QJsonObject{{"message", "down"}}));
    run(service().hydrateUserProfileFromServer(testId('u', 40)));
    EXPECT_TRUE(logs.contains("[PROFILE_HYDRATE] " + testId('u', 40) + " failed: "));
    signOut();
    run(service().hydrateUserProfileFromServer(testId('u', 41)));
    EXPECT_TRUE(logs.contains("[PROFILE_HYDRATE] " + testId('u', 41) + " failed: NoChatSession"));
}

}  // namespace
}  // namespace velm::test
