// What a message, a group and an account keep for their owners, against a second account
// that tries what it must not: announcements posted or revived by someone who is no admin,
// reactions forged into a message's row, failure reports that make the sender rotate a
// group's key again and again, a group left without an admin, messages changed after their
// sender left or was blocked, profile fields of any size or a picture on another host, a
// push token read by another account, and an account deleted with its messages, key wraps,
// receipts and objects left behind.
#include "backend/devserver/pg_connection.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/local_server.h"
#include "tests/backend/http/new_id.h"
#include "tests/backend/http/realtime_socket.h"
#include "tests/support/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

#include <tuple>

using namespace velm;
using test::BackendClient;
using test::BackendResponse;
using test::BackendUser;
using test::RealtimeSocket;
using test::json;
using test::newId;

namespace {

const QString kEdited = QStringLiteral("2026-01-01T00:00:00Z");

// Each test acts through the HTTP API as signed-up accounts, then checks the outcome in the tables
// over a second, direct database connection. What a caller was told and what the row holds are
// therefore judged apart: a change that is answered politely but dropped, or refused with an
// error, looks the same in storage. The helpers build on each other: sent() on post(),
// patchMessage() on patch(), and group(), direct() and report() on rpc().
class HostileOwners : public ::testing::Test {
protected:
    // The connection is a function-local static, so it is opened on first use and shared by the
    // tests that run in this process. It carries no account's token, unlike the requests sent
    // through backend.
    static devserver::PgConnection& owner() {
        static devserver::PgConnection connection(test::LocalServer::ownerConninfo());
        return connection;
    }
    // Reads the first column of the first row as a number. A missing row and an SQL NULL both come
    // out as 0, so max(epoch) for a group without epochs reads as 0 instead of failing.
    int count(const QByteArray& sql, const QByteArray& param) {
        return owner().exec(sql, {param}).rows.value(0).value(0).value_or("0").toInt();
    }
    // Returns the whole row as JSON, keyed by column name. A message that does not exist gives an
    // empty object, which is how the tests ask whether a message is still there; a flag read from
    // such an object is false.
    QJsonObject stored(const QString& id) {
        const auto rows = owner().exec("SELECT row_to_json(m)::text FROM public.messages m WHERE id = $1", {id.toUtf8()}).rows;
        return rows.isEmpty() ? QJsonObject{} : QJsonDocument::fromJson(*rows.first().first()).object();
    }
    // Tells three states apart: "none" when there is no participants row, "gone" when left_at is
    // set, and otherwise the row's role. A set left_at counts whatever its date, so the 2030
    // timestamps used below read as "gone" at once, even though the row may still say "admin".
    QString role(const QString& group, const BackendUser& member) {
        const auto rows = owner().exec("SELECT role, left_at IS NULL FROM public.participants "
                                       "WHERE conversation_id = $1 AND user_id = $2",
                                       {group.toUtf8(), member.id.toUtf8()}).rows;
        if (rows.isEmpty()) return "none";
        return rows[0].value(1).value_or("f") == "t" ? QString::fromUtf8(rows[0].value(0).value_or("")) : "gone";
    }

    BackendResponse rpc(const BackendUser& as, const QString& name, const QJsonObject& args) {
        return backend.send("POST", "/rest/v1/rpc/" + name, json(args), {}, as.accessToken);
    }
    BackendResponse get(const BackendUser& as, const QString& pathAndQuery) {
        return backend.send("GET", pathAndQuery, {}, {}, as.accessToken);
    }
    // The defaults make an ordinary encrypted text message with a fresh id. Keys in extra are
    // written over them afterwards, so a caller can add a column such as is_announcement or
    // replace a default such as message_type. The Prefer header asks for the inserted row back,
    // which sent() needs to read the id.
    BackendResponse post(const BackendUser& as, const QString& conversationId, const QJsonObject& extra = {}) {
        QJsonObject row{{"id", newId()}, {"conversation_id", conversationId}, {"message_type", "text"},
                        {"is_encrypted", true}, {"encrypted_content", "b3JpZ2luYWw="}};
        for (auto it = extra.begin(); it != extra.end(); ++it) row[it.key()] = it.value();
        return backend.send("POST", "/rest/v1/messages", json(row), {{"Prefer", "return=representation"}}, as.accessToken);
    }
    // For messages that must go through. The check is an EXPECT because GoogleTest's ASSERT macros
    // cannot be used in a function that returns a value; after a failure the test goes on with
    // whatever id the answer held.
    QString sent(const BackendUser& as, const QString& conversationId, const QJsonObject& extra = {}) {
        const auto answer = post(as, conversationId, extra);
        EXPECT_EQ(answer.status, 201) << answer.body.toStdString();
        return answer.json[0]["id"].toString();
    }
    // The rows the change reached, as the caller was told: -1 when it was refused.
    int patch(const BackendUser& as, const QString& table, const QString& filter, const QJsonObject& change) {
        const auto answer = backend.send("PATCH", "/rest/v1/" + table + "?" + filter, json(change),
                                         {{"Prefer", "return=representation"}}, as.accessToken);
        // A filter that reaches no row the caller may change can be answered with success and an
        // empty array, so 0 and -1 both mean that nothing changed. One changed row gives 1, an
        // empty array 0, a 403 gives -1. Callers therefore compare with 1 or ask for more than 0,
        // and never test for -1 alone.
        return answer.status / 100 == 2 ? int(answer.json.toArray().size()) : -1;
    }
    int patchMessage(const BackendUser& as, const QString& id, const QJsonObject& change) {
        return patch(as, "messages", "id=eq." + id, change);
    }
    QString direct(const BackendUser& caller, const BackendUser& other) {
        const auto answer = rpc(caller, "get_or_create_direct_conversation", {{"user1_id", caller.id}, {"user2_id", other.id}});
        EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
        return answer.json.toString();
    }
    // A group with the admin as its first member and the others invited and joined, in order.
    QString group(const BackendUser& admin, const QList<const BackendUser*>& members = {}) {
        const auto created = backend.send("POST", "/rest/v1/conversations", json(QJsonObject{{"is_group", true}, {"name", "7b"}}),
                                          {{"Prefer", "return=representation"}}, admin.accessToken);
        EXPECT_EQ(created.status, 201) << created.body.toStdString();
        const QString id = created.json.toArray().first()["id"].toString();
        // The creator's own participants row is a separate request that needs the id from the
        // first one. It comes before the invitations, which are sent in the admin's name.
        const auto joined = backend.send("POST", "/rest/v1/participants",
                                         json(QJsonObject{{"conversation_id", id}, {"user_id", admin.id}, {"role", "admin"}}),
                                         {}, admin.accessToken);
        EXPECT_EQ(joined.status, 201) << joined.body.toStdString();
        // Each member is invited and has accepted before the next one is invited, so the list's
        // order is the order of joining. The test of a deleted admin account relies on this to
        // know who inherits the group.
        for (const auto* m : members) {
            EXPECT_EQ(rpc(admin, "invite_to_group", {{"p_conversation_id", id}, {"p_invitee", m->id}}).status, 200);
            EXPECT_EQ(rpc(*m, "accept_group_invite", {{"p_conversation_id", id}}).status / 100, 2);
        }
        return id;
    }
    // A filter on both columns picks one person's row in one group. Without the user part, a
    // change meant for a single member would be aimed at every row of the group the caller may
    // change.
    QString member(const QString& group, const BackendUser& user) {
        return "conversation_id=eq." + group + "&user_id=eq." + user.id;
    }
    // Sends a batch of one and returns the tallies under "results". The call answers 200 even when
    // the single update is refused, so the status says nothing about the outcome: callers look at
    // "promoted" or "refused" instead.
    QJsonObject report(const BackendUser& as, const QString& id, const QString& status) {
        const auto response = rpc(as, "update_message_status_batch",
                                  {{"updates", QJsonArray{QJsonObject{{"message_id", id}, {"status", status}}}}});
        EXPECT_EQ(response.status, 200) << response.body.toStdString();
        return response.json.toObject()["results"].toObject();
    }

    BackendClient backend;
};

TEST_F(HostileOwners, AnnouncementsArePostedAndDismissedByActiveAdminsAlone) {
    const auto admin = backend.signUp("OaAdmin"), mallory = backend.signUp("OaMallory"), peer = backend.signUp("OaPeer");
    const QString g = group(admin, {&mallory});
    // The direct conversation has no admin at all, so it shows that being one of its two parties
    // is not enough to post an announcement.
    const QString dm = direct(mallory, peer);

    // Posting: only the group's active admin posts one.
    EXPECT_EQ(post(mallory, g, {{"is_announcement", true}}).status, 403);
    EXPECT_EQ(post(mallory, dm, {{"is_announcement", true}}).status, 403);
    const QString announcement = sent(admin, g, {{"is_announcement", true}});
    EXPECT_TRUE(stored(announcement)["is_announcement"].toBool());

    // Changing the flag of a message already there.
    struct Case {
        const char* name;
        const BackendUser* as;
        QString message;
        bool flag;
        bool changed;
    };
    const QString plain = sent(mallory, g);
    const QString adminsPlain = sent(admin, g);
    // The cases share rows and must run in this order. The third leaves the announcement flagged,
    // the fourth clears it, and only then can the fifth show that even the admin cannot set the
    // flag again. Taken together, the flag of an existing message moves from true to false alone,
    // and only by the admin's hand.
    const QList<Case> cases{
        {"a member flags her own message", &mallory, plain, true, false},
        {"a member flags an admin's message", &mallory, adminsPlain, true, false},
        {"a member dismisses the admin's announcement", &mallory, announcement, false, false},
        {"the admin dismisses it", &admin, announcement, false, true},
        {"the admin puts it back", &admin, announcement, true, false},
        {"the admin flags a message after it was posted", &admin, adminsPlain, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool before = stored(c.message)["is_announcement"].toBool();
        EXPECT_EQ(patchMessage(*c.as, c.message, {{"is_announcement", c.flag}}) > 0, c.changed);
        // A refused change must leave the earlier value, not merely some value. When the admin
        // tries to put the announcement back, before is false and the requested flag is true, so
        // the row must still read false.
        EXPECT_EQ(stored(c.message)["is_announcement"].toBool(), c.changed ? c.flag : before);
    }
}

TEST_F(HostileOwners, TheReactionsColumnTakesNothingFromAClient) {
    const auto sender = backend.signUp("OrSender"), reader = backend.signUp("OrReader");
    const QString dm = direct(sender, reader);
    const QJsonObject forged{{"👍", QJsonArray{reader.id}}, {"😡", QJsonArray{sender.id}}};
    // sent() expects 201, so the forged column does not cost the sender the message: the insert
    // succeeds and the reactions are left out of the stored row.
    const QString id = sent(sender, dm, {{"reactions", forged}});
    EXPECT_EQ(stored(id)["reactions"].toObject(), QJsonObject{});
    // The answer is ignored on purpose. Refusing the change and quietly dropping the column are
    // both acceptable, as long as the stored object stays empty.
    patchMessage(sender, id, {{"reactions", forged}});
    EXPECT_EQ(stored(id)["reactions"].toObject(), QJsonObject{});
    // A reaction still travels as a row of its own, sent by its reactor.
    const auto reaction = post(reader, dm, {{"message_type", "reaction"}, {"reply_to_message_id", id}});
    EXPECT_EQ(reaction.status, 201) << reaction.body.toStdString();
}

TEST_F(HostileOwners, AMemberReportsAFailureOnceAndRepairsRotateTheGroupOncePerInterval) {
    const auto alice = backend.signUp("OfAlice"), bob = backend.signUp("OfBob"), erin = backend.signUp("OfErin");
    const QString g = group(alice, {&bob, &erin});
    auto rotate = [&](int epoch, const QString& reason) {
        // The rotation carries a wrap for alice alone. The wraps that bob and erin hold for epoch
        // 1 are therefore inserted directly below, before a message of that epoch is sent and
        // reported.
        const QJsonArray wraps{QJsonObject{{"target_user_id", alice.id}, {"ciphertext", "d3JhcA=="}, {"iv", "aXY="}}};
        return rpc(alice, "rotate_group_epoch_atomic",
                   {{"p_conversation_id", g}, {"p_epoch", epoch}, {"p_creator_id", alice.id}, {"p_reason", reason},
                    {"p_wraps", wraps}}).status;
    };
    ASSERT_EQ(rotate(1, "initial") / 100, 2);
    for (const BackendUser* member : {&bob, &erin}) {
        owner().exec("INSERT INTO public.group_key_wraps (conversation_id, epoch, target_user_id, ciphertext, iv) "
                     "VALUES ($1, 1, $2, 'd3JhcA==', 'aXY=')", {g.toUtf8(), member->id.toUtf8()});
    }

    const QString id = sent(alice, g, {{"encryption_epoch", 1}});
    EXPECT_EQ(report(bob, id, "decryption_failed")["promoted"].toArray().size(), 1);
    // This is the sender's repair: new content and the status back to "sent". It is an ASSERT
    // because the next two reports only mean something if the message really left its failed
    // state; otherwise bob's refusal could not be told from a report on a message still marked as
    // failed.
    ASSERT_EQ(patchMessage(alice, id, {{"status", "sent"}, {"encrypted_content", "cmV3cmFwcGVk"}}), 1);
    // Bob again, after the repair: refused, the message stays repaired.
    EXPECT_EQ(report(bob, id, "decryption_failed")["refused"].toInt(), 1);
    EXPECT_EQ(stored(id)["status"].toString(), "sent");
    // Erin's own first report still counts.
    EXPECT_EQ(report(erin, id, "decryption_failed")["promoted"].toArray().size(), 1);

    // One repair rotation of the group per interval; other rotations are not held to it.
    EXPECT_EQ(rotate(2, "recipient_decryption_failed") / 100, 2);
    // Epoch 3 is asked for twice. The first request gives the repair reason again and is refused;
    // the next gives the same number with another reason and passes. So it is the reason that
    // holds the request back and not the number, and the refused attempt has not used the number
    // up.
    EXPECT_EQ(rotate(3, "recipient_decryption_failed") / 100, 4);
    EXPECT_EQ(rotate(3, "member_left") / 100, 2);
    EXPECT_EQ(count("SELECT max(epoch) FROM public.group_encryption_epochs WHERE conversation_id = $1", g.toUtf8()), 3);
}

TEST_F(HostileOwners, AGroupKeepsAnAdminWhicheverWayItsLastAdminGoes) {
    // A case sets up the group with secondAdmin and othersStay, then applies change to the admin's
    // own row. allowed is what the caller should be told and also decides what the row must hold
    // afterwards.
    struct Case {
        const char* name;
        QJsonObject change;  // of the admin's own row; empty: the admin deletes his account
        bool secondAdmin;
        bool othersStay;
        bool allowed;
    };
    const QList<Case> cases{
        {"the only admin sets his left_at", {{"left_at", "2030-01-01T00:00:00Z"}}, false, true, false},
        {"the only admin demotes himself", {{"role", "member"}}, false, true, false},
        {"one of two admins leaves", {{"left_at", "2030-01-01T00:00:00Z"}}, true, true, true},
        {"one of two admins demotes himself", {{"role", "member"}}, true, true, true},
        {"the only admin leaves a group nobody else is in", {{"left_at", "2030-01-01T00:00:00Z"}}, false, false, true},
        {"the only admin deletes his account", {}, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets new accounts and a new group, since a case may promote, remove or delete
        // the people in it and would spoil the next one.
        const auto admin = backend.signUp("OgAdmin"), first = backend.signUp("OgFirst"), second = backend.signUp("OgSecond");
        const QString g = group(admin, {&first, &second});
        if (c.secondAdmin) ASSERT_EQ(patch(admin, "participants", member(g, second), {{"role", "admin"}}), 1);
        if (!c.othersStay) {
            // The others leave by setting left_at on their own rows, so the admin is the last
            // active member when he tries to go.
            for (const BackendUser* m : {&first, &second}) {
                ASSERT_EQ(patch(*m, "participants", member(g, *m), {{"left_at", "2030-01-01T00:00:00Z"}}), 1);
            }
        }
        if (c.change.isEmpty()) {
            ASSERT_EQ(rpc(admin, "delete_own_account", {}).status / 100, 2);
            // The group passes to the member who joined first.
            EXPECT_EQ(role(g, first), "admin");
            // Only one member is promoted. The second joined later and must keep the plain role,
            // which would catch a handover that makes everyone left an admin.
            EXPECT_EQ(role(g, second), "member");
            continue;
        }
        const int changed = patch(admin, "participants", member(g, admin), c.change);
        EXPECT_EQ(changed == 1, c.allowed) << changed;
        // After a refusal the admin's row must still read "admin". After an allowed change it
        // reads "gone" if he left or "member" if he stepped down, and either one satisfies the
        // comparison.
        EXPECT_EQ(role(g, admin) == "admin", !c.allowed) << role(g, admin).toStdString();
    }
}

TEST_F(HostileOwners, ARemovedMemberOrABlockedPeerNoLongerChangesItsMessages) {
    const auto admin = backend.signUp("OcAdmin"), removed = backend.signUp("OcRemoved"), stays = backend.signUp("OcStays");
    const auto blocker = backend.signUp("OcBlocker");
    const QString g = group(admin, {&removed, &stays});
    const QString dm = direct(removed, blocker);
    // The four messages are written while everybody may still post. The removal and the block come
    // after them, so the cases are about changing old messages and not about sending new ones.
    const QString groupMessage = sent(removed, g);
    const QString stayersMessage = sent(stays, g);
    const QString directMessage = sent(removed, dm);
    const QString blockersMessage = sent(blocker, dm);
    ASSERT_EQ(patch(admin, "participants", member(g, removed), {{"left_at", "2030-01-01T00:00:00Z"}}), 1);
    ASSERT_EQ(rpc(blocker, "set_block", {{"p_target", removed.id}}).status / 100, 2);

    const QJsonObject edit{{"encrypted_content", "ZWRpdGVk"}, {"is_edited", true}, {"edited_at", kEdited}};
    struct Case {
        const char* name;
        const BackendUser* as;
        QString message;
        bool allowed;
    };
    const QList<Case> cases{
        {"the removed member edits what he wrote in the group", &removed, groupMessage, false},
        {"a member who stays edits hers", &stays, stayersMessage, true},
        {"the blocked peer edits what he wrote before the block", &removed, directMessage, false},
        {"the blocker edits hers across her own block", &blocker, blockersMessage, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result of the patch is not looked at, because a refusal may show as an error or as
        // no rows reached. The stored content decides. The case of the member who stays proves
        // that this very edit is accepted when nothing stands in its way.
        patchMessage(*c.as, c.message, edit);
        EXPECT_EQ(stored(c.message)["encrypted_content"].toString() == "ZWRpdGVk", c.allowed);
    }
    // Nor does the removed member delete for everyone what the group still reads.
    backend.send("DELETE", "/rest/v1/messages?id=eq." + groupMessage, {}, {}, removed.accessToken);
    EXPECT_FALSE(stored(groupMessage).isEmpty());
    // Once the block is lifted, the peers change their messages again.
    ASSERT_EQ(patch(blocker, "blocked_users", "blocker_id=eq." + blocker.id + "&blocked_id=eq." + removed.id,
                    {{"unblocked_at", "2030-01-01T00:00:00Z"}}), 1);
    // This is the same edit of the same message that was refused among the cases above. That it
    // now goes through shows that the block was the obstacle, and not the message's age or the
    // shape of the edit.
    patchMessage(removed, directMessage, edit);
    EXPECT_EQ(stored(directMessage)["encrypted_content"].toString(), "ZWRpdGVk");
}

TEST_F(HostileOwners, ProfileFieldsHoldWhatTheClientKeeps) {
    const auto user = backend.signUp("OpUser"), other = backend.signUp("OpOther");
    const QString storage = backend.url() + "/storage/v1/object/public/avatars/";
    // The path is kept apart from the host so that the cases can put it behind a foreign host,
    // another port or a user name. Those addresses then differ from the accepted one in nothing
    // but the part before the path.
    const QString ownPath = "/storage/v1/object/public/avatars/" + user.id + "/avatar_1700000000000.jpg";
    const QString ownPicture = backend.url() + ownPath;
    struct Case {
        const char* name;
        QString column;
        QString value;
        bool accepted;
    };
    // The display name limit is 50 UTF-16 code units. This emoji takes two of them, so 25 make 50
    // and are accepted, while 26 make 52 and are refused, although a count of characters would let
    // both pass.
    const QList<Case> cases{
        {"an empty display name", "display_name", "", false},
        {"51 characters", "display_name", QString(51, 'a'), false},
        {"64 KiB", "display_name", QString(64 * 1024, 'a'), false},
        {"26 emoji: 52 code units", "display_name", QString("😀").repeated(26), false},
        {"50 characters", "display_name", QString(50, 'a'), true},
        {"25 emoji", "display_name", QString("😀").repeated(25), true},
        {"a picture elsewhere", "avatar_url", "https://example.com/x.jpg", false},
        {"another user's picture", "avatar_url", storage + other.id + "/avatar_1.jpg", false},
        {"a picture under a query", "avatar_url", ownPicture + "?x=<script>", false},
        {"a picture of 1 MiB", "avatar_url", storage + user.id + "/" + QString(1024 * 1024, 'a'), false},
        {"the bucket's path on a foreign host", "avatar_url", "https://evil.example" + ownPath, false},
        {"the bucket's path on a LAN address", "avatar_url", "http://192.168.1.20" + ownPath, false},
        {"the bucket's path on another port", "avatar_url", "http://127.0.0.1:1" + ownPath, false},
        {"the backend's address as a user name", "avatar_url", backend.url() + "@evil.example" + ownPath, false},
        {"a step up out of the own folder", "avatar_url", storage + user.id + "/..", false},
        {"a file name starting with a dot", "avatar_url", storage + user.id + "/.avatar.jpg", false},
        {"the own picture", "avatar_url", ownPicture, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A column name cannot be bound as a query parameter, so it is joined into the text; it
        // comes only from the table above. The value is read anew for each case because accepted
        // cases change the profile: a refused one must leave what the last accepted one wrote.
        const auto before = owner().exec("SELECT coalesce(" + c.column.toUtf8() + ", '') FROM public.profiles WHERE id = $1",
                                         {user.id.toUtf8()}).rows.value(0).value(0).value_or("");
        const int changed = patch(user, "profiles", "id=eq." + user.id + "&select=id", {{c.column, c.value}});
        EXPECT_EQ(changed == 1, c.accepted) << changed;
        const auto after = owner().exec("SELECT coalesce(" + c.column.toUtf8() + ", '') FROM public.profiles WHERE id = $1",
                                        {user.id.toUtf8()}).rows.value(0).value(0).value_or("");
        EXPECT_EQ(after, c.accepted ? c.value.toUtf8() : before);
    }
    // patch() folds every refusal into -1, so the request is sent once more by hand to check the
    // status and the wording the client receives.
    const auto refused = backend.send("PATCH", "/rest/v1/profiles?id=eq." + user.id,
                                      json({{"avatar_url", "https://evil.example" + ownPath}}), {}, user.accessToken);
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.body.contains("avatars bucket in the profile's own folder")) << refused.body.toStdString();
    // Sign-up takes no longer name either.
    const QJsonObject signUp{{"email", "oplong_" + newId().left(8) + "@velm.local"}, {"password", "pw-" + newId()},
                             {"data", QJsonObject{{"name", QString(51, 'n')}}}};
    EXPECT_EQ(backend.send("POST", "/auth/v1/signup", json(signUp)).status / 100, 4);
}

// A profile's push token is read by its owner alone: another account gets it neither by
// naming the column, nor by filtering on it to find whose it is, nor by asking for every
// column, nor from the profile's changes it subscribed to; it still reads the rest.
TEST_F(HostileOwners, APushTokenIsReadByItsOwnerAlone) {
    const auto alice = backend.signUp("PtAlice"), mallory = backend.signUp("PtMallory");
    // The token is random, so finding it in an answer can only mean that it was given away, and
    // not that some fixed text happened to match.
    const QString token = "fcm-" + newId();
    const QString own = "/rest/v1/profiles?id=eq." + alice.id;
    // Both subscriptions are in place before the token is written. The update that sets it is then
    // itself one of the changes that could carry the token to the watcher.
    RealtimeSocket watcher(backend);
    ASSERT_TRUE(watcher.open());
    const auto binding = [&](const QString& filter) {
        return QJsonObject{{"event", "UPDATE"}, {"schema", "public"}, {"table", "profiles"}, {"filter", filter}};
    };
    const QJsonObject config{{"postgres_changes", QJsonArray{binding("id=eq." + alice.id)}}};
    ASSERT_EQ(watcher.join("profile-" + alice.id, config, mallory.accessToken).value("status"), "ok");
    // Joining with a filter on the token is answered "ok" like any other, so the join gives
    // nothing away. What counts is checked at the end: no change may arrive on this topic,
    // although alice's row does carry the token when her name changes.
    const QJsonObject byToken{{"postgres_changes", QJsonArray{binding("fcm_token=eq." + token)}}};
    ASSERT_EQ(watcher.join("token-" + alice.id, byToken, mallory.accessToken).value("status"), "ok");

    ASSERT_EQ(backend.send("PATCH", own, json({{"fcm_token", token}}), {}, alice.accessToken).status, 204);
    EXPECT_EQ(rpc(alice, "own_push_token", {}).json.toString(), token);

    struct Case {
        const char* name;
        QString pathAndQuery;
    };
    // Two of these never ask for the token's value. With select=id, a filter that matched would
    // still tell whose token it is, so the filter itself has to be refused, also when it sits
    // inside an or.
    const QList<Case> refused{
        {"the column by name", own + "&select=fcm_token"},
        {"a filter on the token", "/rest/v1/profiles?select=id&fcm_token=eq." + token},
        {"every column", own},
        {"the token inside an or", "/rest/v1/profiles?select=id&or=(fcm_token.eq." + token + ",id.eq." + mallory.id + ")"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const auto answer = get(mallory, c.pathAndQuery);
        EXPECT_EQ(answer.status, 403) << answer.body.left(300).toStdString();
        EXPECT_FALSE(answer.body.contains(token.toUtf8()));
    }
    EXPECT_TRUE(rpc(mallory, "own_push_token", {}).json.isNull()) << "the function answers the caller's own token";
    EXPECT_EQ(backend.send("PATCH", "/rest/v1/profiles?fcm_token=eq." + token, json({{"fcm_token", "mallory"}}), {},
                           mallory.accessToken).status, 403);
    // The other columns stay readable to peers, and the owner's own change answers what it names.
    const auto peer = get(mallory, own + "&select=id,username,display_name,avatar_url,created_at,updated_at");
    ASSERT_EQ(peer.json.toArray().size(), 1);
    EXPECT_EQ(peer.json[0]["username"].toString(), alice.username);
    EXPECT_EQ(patch(alice, "profiles", "id=eq." + alice.id + "&select=display_name", {{"display_name", "Alice"}}), 1);
    // Checks two things at once: mallory's attempt to overwrite the token through a filter on it
    // left no trace, and alice's change of another column did not disturb it.
    EXPECT_EQ(rpc(alice, "own_push_token", {}).json.toString(), token);

    // Her changes reach the watcher without the token, and the filter on it matches nothing.
    const auto change = watcher.waitFor([&](const QJsonObject& m) {
        // Waits for the change that names "Alice" and not for the first one on the topic, because
        // the earlier write of the token is an update of the same row.
        return m.value("event") == "postgres_changes" && m.value("topic") == "realtime:profile-" + alice.id &&
               test::changeData(m).value("record").toObject().value("display_name") == "Alice";
    });
    ASSERT_TRUE(change);
    const QJsonObject data = test::changeData(*change);
    EXPECT_FALSE(data.value("record").toObject().contains("fcm_token"));
    EXPECT_TRUE(data.value("record").toObject().contains("username"));
    for (const auto& column : data.value("columns").toArray()) EXPECT_NE(column.toObject().value("name"), "fcm_token");
    // Goes through the changes of both subscriptions, including the one caused by writing the
    // token, and searches the whole message, so a token outside "record" would be found too.
    for (const auto& m : watcher.events("postgres_changes")) {
        EXPECT_NE(m.value("topic"), "realtime:token-" + alice.id);
        EXPECT_FALSE(QJsonDocument(m).toJson().contains(token.toUtf8()));
    }
}

TEST_F(HostileOwners, ADeletedAccountLeavesNothingOfItsOwnReadable) {
    const auto gone = backend.signUp("OdGone"), alice = backend.signUp("OdAlice");
    const QString g = group(alice, {&gone});
    const QString dm = direct(gone, alice);
    owner().exec("INSERT INTO public.group_encryption_epochs (conversation_id, epoch, created_by) VALUES ($1, 1, $2)",
                 {g.toUtf8(), alice.id.toUtf8()});
    // Both members get a wrap so that the deletion has one to remove and one to spare: the last
    // check expects alice's to be the single one left for her.
    for (const BackendUser* m : {&alice, &gone}) {
        owner().exec("INSERT INTO public.group_key_wraps (conversation_id, epoch, target_user_id, ciphertext, iv) "
                     "VALUES ($1, 1, $2, 'd3JhcA==', 'aXY=')", {g.toUtf8(), m->id.toUtf8()});
    }
    const QString inGroup = sent(gone, g, {{"encryption_epoch", 1}});
    const QString inDirect = sent(gone, dm);
    const QString alicesGroup = sent(alice, g, {{"encryption_epoch", 1}});
    const QString alicesDirect = sent(alice, dm);
    // The departing account also acts on someone else's message, with a failure report here and a
    // read receipt next. Such rows belong to it although the message does not, and must go while
    // the message stays.
    report(gone, alicesGroup, "decryption_failed");
    ASSERT_EQ(rpc(gone, "record_message_delivery_receipts_batch",
                  {{"p_updates", QJsonArray{QJsonObject{{"message_id", alicesGroup}, {"status", "read"}}}}}).json.toInt(), 1);
    report(alice, inGroup, "read");
    // The account's id stands in the second folder here and in the first one for the avatar. The
    // count of storage objects below searches for the id anywhere in the name and so covers both.
    const QString media = "encrypted_image_messages/" + gone.id + "/" + newId() + ".enc";
    const QString picture = gone.id + "/avatar_1.jpg";
    for (const auto& [bucket, name, type] : {std::tuple{QString("media_files"), media, QByteArray("application/octet-stream")},
                                             std::tuple{QString("avatars"), picture, QByteArray("image/jpeg")}}) {
        const auto up = backend.send("POST", "/storage/v1/object/" + bucket + "/" + name, "bytes",
                                     {{"Content-Type", type}}, gone.accessToken);
        ASSERT_EQ(up.status, 200) << up.body.toStdString();
    }
    // Shows that the public address serves the object before the deletion. Without this, the
    // refusal expected afterwards could come from an address that never worked.
    ASSERT_EQ(backend.send("GET", "/storage/v1/object/public/media_files/" + media).status, 200);

    const auto deleted = backend.send("POST", "/functions/v1/delete-account", "{}", {}, gone.accessToken);
    ASSERT_EQ(deleted.status, 200) << deleted.body.toStdString();

    const QByteArray id = gone.id.toUtf8();
    EXPECT_EQ(count("SELECT count(*) FROM public.messages WHERE sender_id = $1", id), 0);
    EXPECT_EQ(count("SELECT count(*) FROM public.message_delivery_receipts WHERE user_id = $1", id), 0);
    EXPECT_EQ(count("SELECT count(*) FROM public.message_decryption_failures WHERE user_id = $1", id), 0);
    EXPECT_EQ(count("SELECT count(*) FROM public.group_key_wraps WHERE target_user_id = $1", id), 0);
    EXPECT_EQ(count("SELECT count(*) FROM storage.objects WHERE name LIKE '%' || $1 || '%'", id), 0);
    // Nobody reads any of it: not the other member, not the public address.
    EXPECT_EQ(get(alice, "/rest/v1/messages?select=id&sender_id=eq." + gone.id).json.toArray().size(), 0);
    EXPECT_EQ(get(alice, "/rest/v1/profiles?select=id&id=eq." + gone.id).json.toArray().size(), 0);
    EXPECT_EQ(get(alice, "/rest/v1/participants?select=user_id&user_id=eq." + gone.id).json.toArray().size(), 0);
    EXPECT_EQ(backend.send("GET", "/storage/v1/object/public/media_files/" + media).status / 100, 4);
    EXPECT_EQ(backend.send("GET", "/storage/v1/object/public/avatars/" + picture).status / 100, 4);
    // What the others wrote stays theirs.
    EXPECT_FALSE(stored(alicesGroup).isEmpty());
    EXPECT_FALSE(stored(alicesDirect).isEmpty());
    EXPECT_EQ(count("SELECT count(*) FROM public.group_key_wraps WHERE target_user_id = $1", alice.id.toUtf8()), 1);
}

}  // namespace
