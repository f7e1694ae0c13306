/*
 * Checks how user rows are stored and how missing profile data is fetched from the server. Local
 * tests write through the service and read the row back. Hydration tests queue replies on the fake
 * server, run the call, then compare both the number of profile requests and the stored row, since
 * skipping a needless request matters as much as storing the right name. The last test changes
 * account while a reply is outstanding.
 */
#include "velm_chat/services/data/user_profiles.h"

#include "core/async.h"
#include "velm_chat/services/data/database_service.h"
#include "tests/velm_chat/services/data/data_backend_fixture.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

class UserProfilesTest : public DataBackendTest {};

TEST_F(UserProfilesTest, UpsertsKeepTheNicknameAndMarkOnlyTheCurrentUser) {
    service().initializeCurrentUser("Ana", QStringLiteral("ana@example.org"), kOwnerB, "ana");
    // The old flag is cleared on its own row: the others are not written at all.
    for (int i = 0; i < 3; ++i) db().upsertUser(user(20 + i, QStringLiteral("other%1").arg(i)));
    db().execute("CREATE TEMP TABLE written (id TEXT)");
    // The trigger fires for each row an UPDATE touches, even if its values stay the same, so a
    // blanket update that clears the flag everywhere would list the three other users too.
    db().execute("CREATE TEMP TRIGGER users_written AFTER UPDATE ON users BEGIN INSERT INTO written VALUES (new.id); END");
    service().initializeCurrentUser("Alex", std::nullopt, kOwnerA, "alex");
    QStringList written;
    for (const auto& row : db().select("SELECT id FROM written")) written << row.value("id").toText();
    EXPECT_EQ(written, QStringList{kOwnerB});
    db().execute("DROP TRIGGER users_written");
    EXPECT_FALSE(service().getUserById(kOwnerB)->isCurrentUser);
    EXPECT_TRUE(service().getUserById(kOwnerA)->isCurrentUser);
    EXPECT_EQ(service().getCurrentUser()->username, "alex");

    const QString ben = testId('u', 2);
    db().upsertUser(user(2, "ben"));
    // Gives the row a phone number and an email, so that the upsert below can be seen to clear
    // them: it is passed neither, yet it must keep the nickname.
    db().execute("UPDATE users SET phone_number = '123', email = 'b@example.org' WHERE id = ?", {ben});
    // Trimming comes before the cut: 2 spaces, 25 letters and 1 space become 25 letters, then the
    // first 20.
    service().setContactNickname(ben, "  " + QString(25, QLatin1Char('x')) + " ");
    service().upsertUser("Ben B", ben, true, "benb");
    const auto row = *service().getUserById(ben);
    EXPECT_EQ(row.nickname, QString(20, QLatin1Char('x')));
    EXPECT_EQ(row.phoneNumber, std::nullopt);
    EXPECT_EQ(row.email, std::nullopt);
    EXPECT_EQ(row.displayName, "Ben B");
    EXPECT_TRUE(row.isContact);
    // A nickname that is blank after trimming removes the stored one, leaving NULL rather than an
    // empty string.
    service().setContactNickname(ben, "   ");
    EXPECT_EQ(service().getUserById(ben)->nickname, std::nullopt);
    EXPECT_TRUE(service().getUsersByIds({}).empty());
    // A repeated id yields one row, so three ids give two users.
    EXPECT_EQ(service().getUsersByIds({ben, ben, kOwnerA}).size(), 2u);
}

// A profile is requested if the user has no local row, or if either the username or the display
// name is a placeholder. The fourth case has the real display name "Fritz" but the username
// "unknown", and is still read. The server's username is trimmed, an empty display name falls back
// to it, and a null username is replaced by a generated one.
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
        // Each case gets a new id, so no row left by an earlier case can satisfy or block the
        // next.
        const QString id = testId('u', ++n);
        if (c.local) service().upsertUser(c.local->second, id, false, c.local->first);
        if (c.profile) {
            // The server answers with a list of rows, so a user it does not know is an empty list,
            // not an error. No row may be stored then.
            expectGet("profiles", c.profile->isObject() ? QJsonValue(QJsonArray{*c.profile}) : QJsonValue(QJsonArray()),
                      "id=eq." + id.toUtf8());
        }
        // Requests add up over the loop, so the count is taken before the call and the difference
        // is compared.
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

// The peers of direct chats are hydrated one by one: those stored with real names, group
// members and the placeholder peer are not asked for. A switch of account between two
// answers stores nothing in the new account and asks for no further peer.
TEST_F(UserProfilesTest, DirectChatPeersAreHydratedForTheAccountThatAsked) {
    signIn();
    const QString first = testId('u', 1), second = testId('u', 2), named = testId('u', 3);
    db().createChat(direct(testId('c', 1), first));
    db().createChat(direct(testId('c', 2), second));
    db().createChat(direct(testId('c', 3), named));
    db().createChat(direct(testId('c', 4), "unknown"));
    db().createChat(chat::ChatsCompanion::insert(testId('c', 5), "group", "[\"" + testId('u', 5) + "\"]", "{}", "[]", "{}"));
    service().upsertUser("Cara", named, false, "cara");
    const auto profile = [](const QString& id, const QString& name) {
        return QJsonArray{QJsonObject{{"id", id}, {"username", name.toLower()}, {"display_name", name}}};
    };

    expectGet("profiles", profile(first, "Dora"), "id=eq." + first.toUtf8());
    expectGet("profiles", profile(second, "Emil"), "id=eq." + second.toUtf8());
    run(service().hydrateDirectChatPeerProfiles());
    // Five chats lead to two requests: the named peer, the "unknown" peer and the group member are
    // left out.
    EXPECT_EQ(requestsTo("GET", "profiles").size(), 2);
    EXPECT_EQ(service().getUserById(first)->displayName, "Dora");
    EXPECT_EQ(service().getUserById(second)->displayName, "Emil");

    // Makes both peers placeholders again, otherwise the second run would have nothing to ask for.
    db().execute("UPDATE users SET display_name = 'Unknown Contact' WHERE id IN (?, ?)", {first, second});
    auto held = Reply::json(200, profile(first, "Dora"));
    // The reply is held back, which keeps the first peer's request open while the account is
    // switched.
    held.hold = true;
    server.expect("GET", "/rest/v1/profiles", held);
    // Started without waiting for its end, because the test has to act while the request is open.
    // The third request overall is this run's first.
    core::start(service().hydrateDirectChatPeerProfiles(), QStringLiteral("hydrate"));
    settleUntil([&] { return requestsTo("GET", "profiles").size() == 3; });
    signOut();
    run(chat::ChatSession::install(chat::AccountId(kOwnerB), chat::SessionOwner::host));
    server.releaseHeld(Reply::json(200, profile(first, "Dora")));
    // Leaves the resumed task time to do the wrong thing, either store the late reply or ask for
    // the second peer, before the checks rule out both.
    run(core::sleep(1000));
    EXPECT_EQ(requestsTo("GET", "profiles").size(), 3);
    // The first peer has a row in the old account, so finding none shows that the lookup now reads
    // the new account's data and that the late reply was not stored there.
    EXPECT_FALSE(service().getUserById(first).has_value());
}

}  // namespace
}  // namespace velm::test
