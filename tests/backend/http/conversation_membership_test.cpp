// Conversations and their members against accounts that try what they must not: another
// user's direct conversation, roles, names and removals without being an active admin,
// bringing a removed member back, inviting past the cap.
#include "backend/devserver/jwt.h"
#include "core/clock.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/json_text.h"
#include "tests/support/task_runner.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QUuid>

#include <gtest/gtest.h>
#include <qcoro/qcoronetworkreply.h>

#include <memory>
#include <vector>

using namespace velm;
using test::BackendClient;
using test::BackendResponse;
using test::BackendUser;
using test::json;

namespace {

// Builds direct conversations and groups through the REST tables and procedures, then tries
// changes as accounts of differing standing. Users act with their own tokens; where a test needs a
// state it does not want to reach by the normal route, such as an accepted invitation or an admin
// who has left, the fixture writes it with a service_role token. After the refusals the tests read
// the rows back, so that an error status alone does not count as proof. One test sends its
// requests in parallel, by means of a coroutine that starts them all before it waits for any.
class MembershipRules : public ::testing::Test {
protected:
    BackendResponse rpc(const BackendUser& user, const QString& name, const QJsonObject& args) {
        return backend.send("POST", "/rest/v1/rpc/" + name, json(args), {}, user.accessToken);
    }
    // The caller is put in as user1, the position the procedure demands of the account that asks.
    QString directConversation(const BackendUser& caller, const BackendUser& other) {
        const auto answer = rpc(caller, "get_or_create_direct_conversation",
                                {{"user1_id", caller.id}, {"user2_id", other.id}});
        EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
        return answer.json.toString();
    }
    // Asking for the representation makes the touched rows come back. An empty array with status
    // 200 thus means that the user could change none, and the tests read the array's size as the
    // number of rows changed.
    BackendResponse patch(const BackendUser& user, const QString& pathAndQuery, const QJsonObject& change) {
        return backend.send("PATCH", pathAndQuery, json(change), {{"Prefer", "return=representation"}},
                            user.accessToken);
    }
    BackendResponse get(const BackendUser& user, const QString& pathAndQuery) {
        return backend.send("GET", pathAndQuery, {}, {}, user.accessToken);
    }
    // Valid for 600 seconds and signed anew for each use; iat and exp are seconds, hence the
    // division of the clock's milliseconds.
    QString serviceToken() {
        const qint64 now = core::clock().nowMs() / 1000;
        return QString::fromLatin1(
            devserver::signJwt({{"role", "service_role"}, {"iat", now}, {"exp", now + 600}}, backend.secret()));
    }
    // A group with the admin as its first member.
    QString makeGroup(const BackendUser& admin) {
        // Takes two requests, as creating the conversation does not by itself make the creator a
        // member. The admin then adds his own row with the admin role.
        const auto created = backend.send("POST", "/rest/v1/conversations", json({{"is_group", true}, {"name", "Klasse 7b"}}),
                                          {{"Prefer", "return=representation"}}, admin.accessToken);
        EXPECT_EQ(created.status, 201) << created.body.toStdString();
        // The representation is an array even for one row, so the id is taken from its first
        // element.
        const QString id = created.json.toArray().first()["id"].toString();
        const auto joined = backend.send(
            "POST", "/rest/v1/participants",
            json({{"conversation_id", id}, {"user_id", admin.id}, {"role", "admin"}}), {}, admin.accessToken);
        EXPECT_EQ(joined.status, 201) << joined.body.toStdString();
        return id;
    }
    // What the invitees' acceptance does on the server (its procedure is not the subject here).
    void acceptPending(const QString& group) {
        // Accepts every invitation open in the group at that moment. A test that wants someone to
        // stay pending has to invite him after this call.
        const auto accepted = backend.send(
            "PATCH", "/rest/v1/participants?conversation_id=eq." + group + "&invite_status=eq.pending",
            json({{"invite_status", "accepted"}}), {}, serviceToken());
        ASSERT_EQ(accepted.status / 100, 2) << accepted.body.toStdString();
    }
    void setServerRow(const QString& group, const BackendUser& user, const QJsonObject& change) {
        const auto changed = backend.send("PATCH",
                                          "/rest/v1/participants?conversation_id=eq." + group + "&user_id=eq." + user.id,
                                          json(change), {}, serviceToken());
        ASSERT_EQ(changed.status / 100, 2) << changed.body.toStdString();
    }
    // Read with the service token, so the row shows whether or not the users of the test may see
    // it. If there is none, the result is an empty object.
    QJsonObject participant(const QString& group, const BackendUser& user) {
        const auto rows = backend.send("GET",
                                       "/rest/v1/participants?conversation_id=eq." + group + "&user_id=eq." + user.id,
                                       {}, {}, serviceToken());
        return rows.json.toArray().first().toObject();
    }
    // Returns the procedure's word for the outcome, such as "invited" or "already_member". It
    // expects status 200, so tests that count on a refusal call rpc directly.
    QString invite(const BackendUser& admin, const QString& group, const BackendUser& invitee) {
        const auto answer = rpc(admin, "invite_to_group", {{"p_conversation_id", group}, {"p_invitee", invitee.id}});
        EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
        return answer.json.toString();
    }

    BackendClient backend;
};

// The parameters are taken by value because a coroutine suspends, and references to the caller's
// temporaries could be dead when it resumes.
QCoro::Task<QStringList> createAtOnce(QString url, QByteArray anonKey, std::vector<std::pair<BackendUser, BackendUser>> calls) {
    QNetworkAccessManager nam;
    // Declared after the network manager and so destroyed before it. The unique_ptrs own the
    // replies, which are also children of the manager.
    std::vector<std::unique_ptr<QNetworkReply>> replies;
    for (const auto& [caller, other] : calls) {
        QNetworkRequest request(QUrl(url + "/rest/v1/rpc/get_or_create_direct_conversation"));
        request.setRawHeader("apikey", anonKey);
        request.setRawHeader("Content-Type", "application/json");
        request.setRawHeader("Authorization", "Bearer " + caller.accessToken.toUtf8());
        // post() only starts a request, so all of them are under way before the first await below.
        replies.emplace_back(nam.post(request, json({{"user1_id", caller.id}, {"user2_id", other.id}})));
    }
    QStringList ids;
    for (auto& reply : replies) {
        co_await reply.get();
        // The answer is a bare JSON string, while a QJsonDocument has an array or object at its
        // top. The brackets make it a one-element array.
        ids << QJsonDocument::fromJson("[" + reply->readAll() + "]").array().at(0).toString();
    }
    co_return ids;
}

TEST_F(MembershipRules, ADirectConversationIsOnePerPairAndMadeOnlyByItsFirstUser) {
    const auto a = backend.signUp("DmA");
    const auto b = backend.signUp("DmB");
    const auto c = backend.signUp("DmC");

    const QString ab = directConversation(a, b);
    // A UUID in its usual form has 36 characters, so this rules out an empty or failed answer
    // before the id is compared.
    ASSERT_EQ(ab.size(), 36);
    EXPECT_EQ(directConversation(a, b), ab);
    // The pair has no order: the other user asking with the ids swapped gets the same
    // conversation.
    EXPECT_EQ(directConversation(b, a), ab);
    EXPECT_EQ(get(a, "/rest/v1/participants?select=user_id&conversation_id=eq." + ab).json.toArray().size(), 2);
    EXPECT_FALSE(get(b, "/rest/v1/conversations?select=is_group&id=eq." + ab).json.toArray().first()["is_group"].toBool());

    struct Attack {
        const char* name;
        QJsonObject args;
    };
    // All four are sent by c, whose id is user1 only in the last two. Those fail for another
    // reason: the pair is c twice, or the second user does not exist.
    const QList<Attack> attacks{
        {"in another user's name", {{"user1_id", a.id}, {"user2_id", c.id}}},
        {"between two others", {{"user1_id", a.id}, {"user2_id", b.id}}},
        {"with oneself", {{"user1_id", c.id}, {"user2_id", c.id}}},
        {"with nobody", {{"user1_id", c.id}, {"user2_id", QUuid::createUuid().toString(QUuid::WithoutBraces)}}},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        EXPECT_EQ(rpc(c, "get_or_create_direct_conversation", attack.args).status / 100, 4);
    }
    // A second direct conversation by hand: a may make one and join it, but neither adds b
    // nor invites b into it; b shares one conversation with a, the pair's.
    const auto made = backend.send("POST", "/rest/v1/conversations", json({{"is_group", false}}),
                                   {{"Prefer", "return=representation"}}, a.accessToken);
    ASSERT_EQ(made.status, 201) << made.body.toStdString();
    const QString second = made.json.toArray().first()["id"].toString();
    // Every request goes out with a's token, whoever is to be added.
    auto join = [&](const BackendUser& who, const char* role) {
        return backend.send("POST", "/rest/v1/participants",
                            json({{"conversation_id", second}, {"user_id", who.id}, {"role", role}}), {}, a.accessToken);
    };
    // Adding b is tried both before and after a has joined, so neither an empty conversation nor
    // a's admin role in it opens a way.
    EXPECT_EQ(join(b, "admin").status / 100, 4);
    EXPECT_EQ(join(a, "admin").status, 201);
    EXPECT_EQ(join(b, "member").status / 100, 4);
    EXPECT_EQ(rpc(a, "invite_to_group", {{"p_conversation_id", second}, {"p_invitee", b.id}}).status / 100, 4);
    // a is now in two conversations, but b sees only the row of the one they share.
    const QJsonArray shared = get(b, "/rest/v1/participants?select=conversation_id&user_id=eq." + a.id).json.toArray();
    ASSERT_EQ(shared.size(), 1);
    EXPECT_EQ(shared.first()["conversation_id"].toString(), ab);
    EXPECT_EQ(directConversation(a, b), ab);
    // The outsider sees nothing of the pair's conversation.
    EXPECT_TRUE(get(c, "/rest/v1/participants?conversation_id=eq." + ab).json.toArray().isEmpty());
    EXPECT_TRUE(get(c, "/rest/v1/conversations?id=eq." + ab).json.toArray().isEmpty());
    // The table behind the pairs answers with an error, unlike the two reads above, which succeed
    // with empty lists.
    EXPECT_EQ(backend.send("GET", "/rest/v1/direct_conversation_pairs", {}, {}, c.accessToken).status / 100, 4);
}

TEST_F(MembershipRules, ConcurrentCallsForOnePairYieldOneConversation) {
    const auto a = backend.signUp("RaceA");
    const auto b = backend.signUp("RaceB");
    std::vector<std::pair<BackendUser, BackendUser>> calls;
    // Even passes ask as b and odd ones as a, four each, so the race runs between both orders of
    // the pair and not just between repeats of one request.
    for (int i = 0; i < 8; ++i) calls.emplace_back(i % 2 ? std::pair{a, b} : std::pair{b, a});
    const QStringList ids = test::runTask(createAtOnce(backend.url(), backend.anonKey(), calls));
    ASSERT_EQ(ids.size(), 8);
    // Eight answers collapse to one id in the set if no call made a conversation of its own.
    EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), 1) << ids.join(' ').toStdString();
    EXPECT_EQ(ids.first().size(), 36);
    // Two rows also rule out that a losing request added its users a second time.
    EXPECT_EQ(get(a, "/rest/v1/participants?select=user_id&conversation_id=eq." + ids.first()).json.toArray().size(), 2);
}

TEST_F(MembershipRules, OnlyActiveAdminsRenameChangeRolesAndRemove) {
    const auto admin = backend.signUp("GrAdmin");
    const auto member = backend.signUp("GrMember");
    const auto other = backend.signUp("GrOther");
    const auto former = backend.signUp("GrFormer");
    const auto outsider = backend.signUp("GrOut");
    const QString group = makeGroup(admin);
    for (const auto* user : {&member, &other, &former}) EXPECT_EQ(invite(admin, group, *user), "invited");
    acceptPending(group);
    // An admin who has left keeps his role in the row and nothing else.
    setServerRow(group, former, {{"role", "admin"}, {"left_at", "2026-01-01T00:00:00Z"}});

    const QString conv = "/rest/v1/conversations?id=eq." + group;
    const QString otherRow = "/rest/v1/participants?conversation_id=eq." + group + "&user_id=eq." + other.id;
    struct Attack {
        const char* name;
        const BackendUser* who;
        QString target;
        QJsonObject change;
    };
    // These aim at rows the account may not update. The backend filters such rows out instead of
    // raising an error, so the answer is 200 with an empty array, as the loop below expects.
    const QList<Attack> quietlyRefused{
        {"member renames", &member, conv, {{"name", "Hacked"}}},
        {"outsider renames", &outsider, conv, {{"name", "Hacked"}}},
        {"former admin renames", &former, conv, {{"name", "Hacked"}}},
        {"member changes the picture", &member, conv, {{"avatar_url", "https://evil.example/x.png"}}},
        {"member removes another", &member, otherRow, {{"left_at", "2026-02-01T00:00:00Z"}}},
        {"former admin removes", &former, otherRow, {{"left_at", "2026-02-01T00:00:00Z"}}},
        {"former admin promotes", &former, otherRow, {{"role", "admin"}}},
        {"outsider promotes", &outsider, otherRow, {{"role", "admin"}}},
    };
    for (const auto& attack : quietlyRefused) {
        SCOPED_TRACE(attack.name);
        const auto answer = patch(*attack.who, attack.target, attack.change);
        EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
        EXPECT_TRUE(answer.json.toArray().isEmpty()) << answer.body.toStdString();
    }
    // Only the beginning of the path; each case appends the id of the member whose row it
    // addresses.
    const QString ownRow = "/rest/v1/participants?conversation_id=eq." + group + "&user_id=eq.";
    // Unlike the quiet cases, these touch a row within the account's reach, or are the admin's
    // own, but ask for a change that is not allowed. They come back as 4xx.
    const QList<Attack> refused{
        {"member makes himself admin", &member, ownRow + member.id, {{"role", "admin"}}},
        {"former admin makes himself active", &former, ownRow + former.id, {{"left_at", QJsonValue::Null}}},
        {"admin turns the group direct", &admin, conv, {{"is_group", false}}},
        {"member moves his row", &member, ownRow + member.id, {{"conversation_id", group}, {"user_id", admin.id}}},
    };
    for (const auto& attack : refused) {
        SCOPED_TRACE(attack.name);
        EXPECT_EQ(patch(*attack.who, attack.target, attack.change).status / 100, 4);
    }
    // Read by the server after all the attempts: none of the promotions or removals above reached
    // this row.
    EXPECT_EQ(participant(group, other)["role"].toString(), "member");
    EXPECT_TRUE(participant(group, other)["left_at"].isNull());
    EXPECT_EQ(get(admin, conv).json.toArray().first()["name"].toString(), "Klasse 7b");

    // The active admin renames and removes; the removed member stays out.
    EXPECT_EQ(patch(admin, conv, {{"name", "Klasse 8b"}}).json.toArray().size(), 1);
    EXPECT_EQ(patch(admin, otherRow, {{"role", "admin"}}).json.toArray().size(), 1);
    // Demotes and removes in one update, with a leaving time set far in the past on purpose.
    EXPECT_EQ(patch(admin, otherRow, {{"role", "member"}, {"left_at", "2020-01-01T00:00:00Z"}}).json.toArray().size(), 1);
    const auto removedAt = QDateTime::fromString(participant(group, other)["left_at"].toString(), Qt::ISODateWithMs);
    // The stored time is later than the start of 2026, so the 2020 date in the request was not
    // used.
    EXPECT_GT(removedAt.toSecsSinceEpoch(), QDateTime::fromString("2026-01-01T00:00:00Z", Qt::ISODate).toSecsSinceEpoch())
        << "the time of leaving is the server's";
    // Not even an active admin can clear the leaving time; the way back is a new invitation.
    EXPECT_EQ(patch(admin, otherRow, {{"left_at", QJsonValue::Null}}).status / 100, 4);

    // A member leaves on his own and cannot come back by himself.
    EXPECT_EQ(patch(member, ownRow + member.id, {{"left_at", "2026-03-01T00:00:00Z"}}).json.toArray().size(), 1);
    EXPECT_EQ(patch(member, ownRow + member.id, {{"left_at", QJsonValue::Null}}).status / 100, 4);
}

// Those who are not active admins (a pending invitee, a removed admin, a member, an
// outsider) change neither the name nor the picture and bring nobody in by writing a
// participant row themselves; the active admin's change is taken.
TEST_F(MembershipRules, OnlyAnActiveAdminRenamesChangesThePictureOrBringsSomeoneIn) {
    const auto admin = backend.signUp("EdAdmin");
    const auto member = backend.signUp("EdMember");
    const auto pending = backend.signUp("EdPending");
    const auto former = backend.signUp("EdFormer");
    const auto outsider = backend.signUp("EdOut");
    const auto newcomer = backend.signUp("EdNew");
    const QString group = makeGroup(admin);
    for (const auto* user : {&member, &former}) EXPECT_EQ(invite(admin, group, *user), "invited");
    acceptPending(group);
    // Invited after acceptPending, which would otherwise have turned this invitation into a
    // membership.
    EXPECT_EQ(invite(admin, group, pending), "invited");
    setServerRow(group, former, {{"role", "admin"}, {"left_at", "2026-01-01T00:00:00Z"}});

    const QString conv = "/rest/v1/conversations?id=eq." + group;
    const QString picture = "https://evil.example/x.png";
    for (const auto* hostile : {&pending, &former, &member, &outsider}) {
        SCOPED_TRACE(hostile->username.toStdString());
        // Name and picture go in separate requests, so that the refusal of one cannot hide that
        // the other would be taken.
        for (const QJsonObject& change : {QJsonObject{{"name", "Hacked"}}, QJsonObject{{"avatar_url", picture}}}) {
            const auto answer = patch(*hostile, conv, change);
            // Both forms of refusal count, an error or an update that touched no row, since the
            // accounts differ in what they may see.
            EXPECT_TRUE(answer.status / 100 == 4 || answer.json.toArray().isEmpty()) << answer.body.toStdString();
        }
        // Tries the two ways in, a participant row written directly and then the invitation
        // procedure.
        const auto joined = backend.send(
            "POST", "/rest/v1/participants",
            json({{"conversation_id", group}, {"user_id", newcomer.id}, {"role", "member"}}), {}, hostile->accessToken);
        EXPECT_EQ(joined.status / 100, 4) << joined.body.toStdString();
        const auto invited = rpc(*hostile, "invite_to_group", {{"p_conversation_id", group}, {"p_invitee", newcomer.id}});
        EXPECT_EQ(invited.status / 100, 4) << invited.body.toStdString();
    }
    // Looks with the service token, because an empty list seen by a user could also mean that the
    // row is hidden from him.
    const auto rows = backend.send("GET", "/rest/v1/participants?conversation_id=eq." + group + "&user_id=eq." + newcomer.id,
                                   {}, {}, serviceToken());
    EXPECT_TRUE(rows.json.toArray().isEmpty()) << rows.body.toStdString();
    const QJsonObject stored = get(admin, conv).json.toArray().first().toObject();
    EXPECT_EQ(stored["name"].toString(), "Klasse 7b");
    EXPECT_NE(stored["avatar_url"].toString(), picture);

    const QString own = backend.url() + "/storage/v1/object/public/avatars/groups/" + group + "/avatar_1.jpg";
    EXPECT_EQ(patch(admin, conv, {{"name", "Klasse 8b"}, {"avatar_url", own}}).json.toArray().size(), 1);
    // "invited" rather than "already_invited" shows once more that the attempts above left no
    // invitation behind.
    EXPECT_EQ(invite(admin, group, newcomer), "invited");
}

// The group's own admin picks the picture, but only one of this backend's own objects in
// the group's own folder: every member's client fetches it.
TEST_F(MembershipRules, AGroupPictureIsAnObjectOfItsOwnFolderOnThisBackend) {
    const auto admin = backend.signUp("GpAdmin");
    const QString group = makeGroup(admin);
    // The same admin runs both groups, so a refusal of the other group's folder is about the
    // folder and not about missing rights there.
    const QString other = makeGroup(admin);
    const QString conv = "/rest/v1/conversations?id=eq." + group;
    const QString groups = backend.url() + "/storage/v1/object/public/avatars/groups/";
    const QString ownPath = "/storage/v1/object/public/avatars/groups/" + group + "/avatar_1.jpg";
    struct Case {
        const char* name;
        QString url;
        bool accepted;
    };
    // Most cases change one part of the accepted address. In the user name case the text starts
    // with the backend's address, but what precedes the @ is user information and the host is the
    // name after it, so comparing the beginning of the text would not be enough.
    const QList<Case> cases{
        {"a foreign host", "https://evil.example" + ownPath, false},
        {"another port", "http://127.0.0.1:1" + ownPath, false},
        {"the backend's address as a user name", backend.url() + "@evil.example" + ownPath, false},
        {"another group's folder", groups + other + "/avatar_1.jpg", false},
        {"the admin's own folder", backend.url() + "/storage/v1/object/public/avatars/" + admin.id + "/avatar_1.jpg", false},
        {"another bucket", backend.url() + "/storage/v1/object/public/media_files/groups/" + group + "/a.jpg", false},
        {"a step up out of the folder", groups + group + "/..", false},
        {"a deeper folder", groups + group + "/x/avatar_1.jpg", false},
        {"a query", groups + group + "/avatar_1.jpg?x=<script>", false},
        {"the group's own picture", backend.url() + ownPath, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = patch(admin, conv, {{"avatar_url", c.url}});
        // Compares two booleans, so one line covers the accepted and the refused cases.
        EXPECT_EQ(answer.status / 100 == 2, c.accepted) << answer.body.toStdString();
        // Reads the stored value back as well. The only accepted address comes last, so a match in
        // an earlier case would mean that a refused address was written.
        const QString stored = get(admin, conv + "&select=avatar_url").json[0]["avatar_url"].toString();
        EXPECT_EQ(stored == c.url, c.accepted);
    }
    // A new group starts with no picture from elsewhere either; clearing one is always taken.
    const auto created = backend.send("POST", "/rest/v1/conversations",
                                      json({{"is_group", true}, {"name", "Elsewhere"},
                                            {"avatar_url", "https://evil.example/x.jpg"}}),
                                      {{"Prefer", "return=representation"}}, admin.accessToken);
    EXPECT_EQ(created.status / 100, 4) << created.body.toStdString();
    // Null removes the picture set by the last case and is exempt from the rule about folders.
    EXPECT_EQ(patch(admin, conv, {{"avatar_url", QJsonValue::Null}}).status / 100, 2);
}

TEST_F(MembershipRules, AGroupNameHoldsFiftyCharactersWhoeverWritesIt) {
    const auto admin = backend.signUp("NameAdmin");
    const QString group = makeGroup(admin);
    const QString conv = "/rest/v1/conversations?id=eq." + group;
    // Fifty of these have a QString size of 100, so the second case passes only if the limit
    // counts characters and not UTF-16 units.
    const QString face = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two UTF-16 units
    struct Case {
        const char* name;
        QString text;
        bool taken;
    } const cases[]{
        {"fifty letters", QString(50, 'n'), true},
        {"fifty emoji, a hundred UTF-16 units", face.repeated(50), true},
        {"fifty-one letters", QString(51, 'n'), false},
        {"fifty-one emoji", face.repeated(51), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each name is tried as a rename and then in a new group, as the limit has to hold on both
        // ways of writing it.
        const auto renamed = patch(admin, conv, {{"name", c.text}});
        EXPECT_EQ(renamed.status / 100 == 2, c.taken) << renamed.body.toStdString();
        const auto created = backend.send("POST", "/rest/v1/conversations", json({{"is_group", true}, {"name", c.text}}),
                                          {{"Prefer", "return=representation"}}, admin.accessToken);
        EXPECT_EQ(created.status / 100 == 2, c.taken) << created.body.toStdString();
    }
    // The fifty emoji were the last name taken; the two longer names after it left the group as it
    // was.
    EXPECT_EQ(get(admin, conv).json.toArray().first()["name"].toString(), face.repeated(50));
}

TEST_F(MembershipRules, InvitationsComeFromActiveAdminsAndStopAtFiftyActiveMembers) {
    const auto admin = backend.signUp("CapAdmin");
    const QString group = makeGroup(admin);
    std::vector<BackendUser> members;
    // With the admin these make 49, one short of the limit of 50. The vector is complete before
    // the cases below take addresses of its elements.
    for (int i = 0; i < 48; ++i) members.push_back(backend.signUp("Cap"));
    for (const auto& user : members) ASSERT_EQ(invite(admin, group, user), "invited");
    acceptPending(group);  // 49 active

    const auto pending = backend.signUp("CapPend");
    const auto fiftieth = backend.signUp("Cap50");
    const auto late = backend.signUp("CapLate");
    const auto outsider = backend.signUp("CapOut");
    // Pending invitees do not count: at 49 active, two invitations are both taken.
    EXPECT_EQ(invite(admin, group, pending), "invited");
    EXPECT_EQ(invite(admin, group, fiftieth), "invited");
    // Accepts for this one user and not through acceptPending, which would also take in the other
    // open invitation and make 51.
    setServerRow(group, fiftieth, {{"invite_status", "accepted"}});  // 50 active
    // In a full group, a repeated invitation for someone already invited or already a member still
    // gets a word and not an error; only a new person meets the cap.
    EXPECT_EQ(invite(admin, group, pending), "already_invited");
    EXPECT_EQ(invite(admin, group, members.front()), "already_member");
    // Calls the procedure directly, since invite would report the expected refusal as a failure.
    const auto full = rpc(admin, "invite_to_group", {{"p_conversation_id", group}, {"p_invitee", late.id}});
    EXPECT_EQ(full.status / 100, 4);
    EXPECT_EQ(full.json["message"].toString(), "Group cannot exceed 50 members");

    // Nobody but an active admin invites or withdraws an invitation.
    setServerRow(group, members[1], {{"role", "admin"}, {"left_at", "2026-01-01T00:00:00Z"}});
    // The member made an admin who has left brings the group down to 49 active. There is room
    // again, so the refusals below cannot come from the cap.
    struct Attack {
        const char* name;
        const BackendUser* who;
        const char* procedure;
    };
    const QList<Attack> attacks{
        {"member invites", &members[0], "invite_to_group"},
        {"former admin invites", &members[1], "invite_to_group"},
        {"outsider invites", &outsider, "invite_to_group"},
        {"member cancels", &members[0], "cancel_group_invite"},
        {"outsider cancels", &outsider, "cancel_group_invite"},
        {"the invitee cancels for the admin", &pending, "cancel_group_invite"},
    };
    // Every case names the same pending invitee, whose status is checked after the loop to show
    // that no attempt to cancel took effect.
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        const auto answer = rpc(*attack.who, attack.procedure, {{"p_conversation_id", group}, {"p_invitee", pending.id}});
        EXPECT_EQ(answer.status / 100, 4) << answer.body.toStdString();
    }
    EXPECT_EQ(participant(group, pending)["invite_status"].toString(), "pending");

    // A direct conversation takes no invitations, even from one of its two.
    const QString dm = directConversation(admin, outsider);
    // The admin takes part in this conversation himself, so the refusal is due to its being direct
    // and not to his standing.
    EXPECT_EQ(rpc(admin, "invite_to_group", {{"p_conversation_id", dm}, {"p_invitee", late.id}}).status / 100, 4);

    EXPECT_EQ(rpc(admin, "cancel_group_invite", {{"p_conversation_id", group}, {"p_invitee", pending.id}}).status / 100, 2);
    // Withdrawing deletes the row and does not just mark it, so a second withdrawal finds nothing
    // and is refused.
    EXPECT_TRUE(get(admin, "/rest/v1/participants?conversation_id=eq." + group + "&user_id=eq." + pending.id)
                    .json.toArray()
                    .isEmpty());
    EXPECT_EQ(rpc(admin, "cancel_group_invite", {{"p_conversation_id", group}, {"p_invitee", pending.id}}).status / 100, 4);
    // An active member is no invitation to withdraw.
    EXPECT_EQ(rpc(admin, "cancel_group_invite", {{"p_conversation_id", group}, {"p_invitee", fiftieth.id}}).status / 100, 4);

    // A removed member comes back only as a new invitation, once there is room.
    ASSERT_EQ(patch(admin, "/rest/v1/participants?conversation_id=eq." + group + "&user_id=eq." + members[2].id,
                    {{"left_at", "2026-04-01T00:00:00Z"}})
                  .json.toArray()
                  .size(),
              1);
    // Two members have left by now, which makes 48 active. The procedure answers "invited"
    // although a row for this user exists from before.
    EXPECT_EQ(invite(admin, group, members[2]), "invited");
    const auto back = participant(group, members[2]);
    EXPECT_EQ(back["invite_status"].toString(), "pending");
    // The new invitation clears the old leaving time, which a direct update may not do, and puts
    // the member back to pending, so he has to accept again.
    EXPECT_TRUE(back["left_at"].isNull());
    EXPECT_EQ(back["invited_by"].toString(), admin.id);
}

}  // namespace
