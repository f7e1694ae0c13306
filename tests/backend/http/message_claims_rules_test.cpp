// What a reaction, a group notice and an announcement dismissal may claim, against
// accounts that try what they must not: a reaction on a message of another conversation or
// on none, a notice naming another member as its actor, a plain member taking a message
// off the announcement banner.
#include "backend/devserver/pg_connection.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/local_server.h"
#include "tests/backend/http/new_id.h"
#include "tests/support/json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendClient;
using test::BackendResponse;
using test::BackendUser;
using test::json;
using test::newId;

namespace {

// Three accounts and three conversations for each test. Conversations and memberships are written
// straight to the database as its owner, while messages go over HTTP as a user, so the rules under
// test apply to the messages alone. stored() then reads the table as the owner, which shows the
// real outcome whatever the user was answered.
class MessageClaimsRules : public ::testing::Test {
protected:
    void SetUp() override {
        alice = backend.signUp("McAlice");
        bob = backend.signUp("McBob");
        mallory = backend.signUp("McMallory");
        // Bob administers the group; Mallory is a plain member of it and shares a direct
        // chat with Alice.
        group = conversation(true, {{bob.id, "admin"}, {alice.id, "member"}, {mallory.id, "member"}});
        direct = conversation(false, {{alice.id, "member"}, {mallory.id, "member"}});
        // Mallory is left out of this one, which gives the tests a message she has no access to.
        other = conversation(false, {{alice.id, "member"}, {bob.id, "member"}});
    }

    static devserver::PgConnection& owner() {
        // Opened on the first call and shared by the tests of this process, so they do not each
        // connect anew.
        static devserver::PgConnection connection(test::LocalServer::ownerConninfo());
        return connection;
    }
    // The first member is also recorded as the creator, so the list must not be empty and its
    // order counts: Bob creates the group he administers.
    QString conversation(bool isGroup, const QList<std::pair<QString, QByteArray>>& members) {
        const QString id = newId();
        owner().exec("INSERT INTO public.conversations (id, is_group, created_by) VALUES ($1, $2, $3)",
                     {id.toUtf8(), isGroup ? "true" : "false", members.first().first.toUtf8()});
        for (const auto& [user, role] : members) {
            owner().exec("INSERT INTO public.participants (conversation_id, user_id, role) VALUES ($1, $2, $3)",
                         {id.toUtf8(), user.toUtf8(), role});
        }
        return id;
    }
    BackendResponse post(const BackendUser& as, const QString& conversationId, const QJsonObject& extra) {
        QJsonObject row{{"id", newId()}, {"conversation_id", conversationId}, {"message_type", "text"},
                        {"content", ""}, {"encrypted_content", "c2VjcmV0"}, {"is_encrypted", true}};
        // Fields in extra replace the defaults or add to them: {"message_type", "reaction"} turns
        // the encrypted text into a reaction and leaves the rest of the row as it was.
        for (auto it = extra.begin(); it != extra.end(); ++it) row[it.key()] = it.value();
        return backend.send("POST", "/rest/v1/messages", json(row), {{"Prefer", "return=representation"}},
                            as.accessToken);
    }
    QString sent(const BackendUser& as, const QString& conversationId, const QJsonObject& extra = {}) {
        const auto response = post(as, conversationId, extra);
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        // After a failure the test goes on with whatever id the answer held. Use post where a
        // refusal is a possible result.
        EXPECT_EQ(response.status, 201) << response.body.toStdString();
        return response.json[0]["id"].toString();
    }
    QJsonObject stored(const QString& id) {
        const auto rows =
            owner().exec("SELECT row_to_json(m)::text FROM public.messages m WHERE id = $1", {id.toUtf8()}).rows;
        // A missing row gives an empty object, whose fields read as empty strings or false; a
        // check that expects false would pass on it too.
        return rows.isEmpty() ? QJsonObject{} : QJsonDocument::fromJson(*rows.first().first()).object();
    }

    BackendClient backend;
    BackendUser alice, bob, mallory;
    QString group, direct, other;
};

TEST_F(MessageClaimsRules, AReactionIsOnAMessageOfItsOwnConversation) {
    const QString inGroup = sent(alice, group);
    const QString elsewhere = sent(alice, other);  // Mallory is no member there
    const QString inDirect = sent(alice, direct);
    struct Case {
        const char* name;
        QString conversation;
        // A QJsonValue and not a QString, so that the last case can send a real JSON null.
        QJsonValue parent;
        bool accepted;
    };
    // Mallory posts each of these. In the third case she belongs to both conversations, so
    // membership cannot be the reason for the refusal: the parent has to be in the conversation
    // the reaction is posted to.
    const QList<Case> cases{
        {"on a message of the same group", group, inGroup, true},
        {"on a message of the same direct chat", direct, inDirect, true},
        {"posted in the group, on a message of her direct chat", group, inDirect, false},
        {"on a message of a chat she is not in", group, elsewhere, false},
        {"on a message that does not exist", group, newId(), false},
        {"on no message", group, QJsonValue::Null, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = post(mallory, c.conversation, {{"message_type", "reaction"}, {"reply_to_message_id", c.parent}});
        EXPECT_EQ(response.status == 201, c.accepted) << response.status << " " << response.body.toStdString();
        // 42501 is PostgreSQL's insufficient_privilege. A foreign parent, a nonexistent one and
        // none at all are expected to give the same code, so it does not reveal whether a message
        // exists.
        if (!c.accepted) EXPECT_EQ(response.json["code"].toString(), "42501") << response.body.toStdString();
    }
    // Nor does a stored reaction move to a message of another conversation afterwards.
    const QString reaction = sent(mallory, group, {{"message_type", "reaction"}, {"reply_to_message_id", inGroup}});
    const auto moved = backend.send("PATCH", "/rest/v1/messages?id=eq." + reaction,
                                    json({{"reply_to_message_id", inDirect}}), {}, mallory.accessToken);
    EXPECT_EQ(moved.status / 100, 4) << moved.body.toStdString();
    // Read from the table, since the status alone would not show that the old parent was kept.
    EXPECT_EQ(stored(reaction)["reply_to_message_id"].toString(), inGroup);
    // A text turned into a reaction on a foreign message is refused as well.
    const QString text = sent(mallory, group);
    backend.send("PATCH", "/rest/v1/messages?id=eq." + text,
                 json({{"message_type", "reaction"}, {"reply_to_message_id", inDirect}}), {}, mallory.accessToken);
    EXPECT_EQ(stored(text)["type"].toString(), "text");
}

TEST_F(MessageClaimsRules, ANoticeInTheClearNamesItsSenderAsTheActor) {
    // Builds the notice as the text that goes into content; "by" is the field that names the
    // actor.
    const auto notice = [](const QString& by) {
        return QString::fromUtf8(json({{"v", 1}, {"k", "group_member_left"}, {"by", by}}));
    };
    struct Case {
        const char* name;
        QString content;
        bool accepted;
    };
    // Mallory is the sender throughout. Claiming the admin is refused just like claiming a plain
    // member, so the actor's role makes no difference. Content that is empty or not JSON has no
    // "by" to compare and is accepted.
    const QList<Case> cases{
        {"names Bob, the admin", notice(bob.id), false},
        {"names Alice", notice(alice.id), false},
        {"names herself", notice(mallory.id), true},
        {"encrypted, nothing in the clear", "", true},
        {"not JSON", "left the group", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = post(mallory, group, {{"message_type", "system"}, {"content", c.content}});
        EXPECT_EQ(response.status == 201, c.accepted) << response.status << " " << response.body.toStdString();
    }
    // A notice of her own is not rewritten to name another afterwards.
    const QString own = sent(mallory, group, {{"message_type", "system"}, {"content", notice(mallory.id)}});
    backend.send("PATCH", "/rest/v1/messages?id=eq." + own, json({{"content", notice(bob.id)}}), {}, mallory.accessToken);
    // Compares the whole text, so a change to any part of the notice would show and not just one
    // to the actor.
    EXPECT_EQ(stored(own)["content"].toString(), notice(mallory.id));
}

TEST_F(MessageClaimsRules, OnlyAGroupAdminTakesAnAnnouncementOffTheBanner) {
    const QString id = sent(bob, group, {{"is_announcement", true}});
    const auto dismiss = [&](const BackendUser& as) {
        // Asks for the changed rows back, reduced to their id, so the size of the array tells how
        // many messages the dismissal reached.
        return backend.send("PATCH", "/rest/v1/messages?id=eq." + id + "&select=id", json({{"is_announcement", false}}),
                            {{"Prefer", "return=representation"}}, as.accessToken);
    };
    // A plain member's dismissal reaches no row.
    const auto refused = dismiss(mallory);
    EXPECT_EQ(refused.json.toArray().size(), 0) << refused.body.toStdString();
    EXPECT_TRUE(stored(id)["is_announcement"].toBool());
    // The admin's reaches it.
    EXPECT_EQ(dismiss(bob).json.toArray().size(), 1);
    EXPECT_FALSE(stored(id)["is_announcement"].toBool());
    // A member's own announcement, from before only admins posted them, is the admins'
    // to dismiss too: her own dismissal is refused.
    const QString second = sent(alice, group);
    // Set by the owner because the case needs a state that a member's own request is not meant to
    // produce.
    owner().exec("UPDATE public.messages SET is_announcement = true WHERE id = $1", {second.toUtf8()});
    const auto own = backend.send("PATCH", "/rest/v1/messages?id=eq." + second + "&select=id",
                                  json({{"is_announcement", false}}), {{"Prefer", "return=representation"}},
                                  alice.accessToken);
    // Unlike Mallory's attempt, which matched no row and came back empty, this one concerns the
    // sender's own message and is answered with an explicit 403.
    EXPECT_EQ(own.status, 403) << own.body.toStdString();
    EXPECT_TRUE(stored(second)["is_announcement"].toBool());
}

}  // namespace
