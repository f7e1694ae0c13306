// Who reads, writes, changes and deletes messages, against accounts that try what they
// must not: a stranger, a member who left, a member who is not the sender, an admin who
// may only take a message off the announcement banner.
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

class MessagePolicies : public ::testing::Test {
protected:
    void SetUp() override {
        alice = backend.signUp("MpAlice");
        bob = backend.signUp("MpBob");
        carol = backend.signUp("MpCarol");
        mallory = backend.signUp("MpMallory");
        // Bob is the group's admin; Carol left it.
        group = newId();
        devserver::PgConnection owner(test::LocalServer::ownerConninfo());
        owner.exec("INSERT INTO public.conversations (id, is_group, created_by) VALUES ($1, true, $2)",
                   {group.toUtf8(), bob.id.toUtf8()});
        for (const auto& [member, role, left] : {std::tuple{alice.id, "member", false}, std::tuple{bob.id, "admin", false},
                                                  std::tuple{carol.id, "member", true}}) {
            owner.exec(left ? "INSERT INTO public.participants (conversation_id, user_id, role, left_at) VALUES ($1, $2, $3, now())"
                            : "INSERT INTO public.participants (conversation_id, user_id, role) VALUES ($1, $2, $3)",
                       {group.toUtf8(), member.toUtf8(), QByteArray(role)});
        }
        // An announcement of a member's, as rows written before only admins posted them hold.
        message = sent(alice);
        owner.exec("UPDATE public.messages SET is_announcement = true WHERE id = $1", {message.toUtf8()});
    }

    BackendResponse send(const BackendUser& as, const QJsonObject& extra = {}) {
        QJsonObject row{{"id", newId()}, {"conversation_id", group}, {"sender_id", as.id}, {"message_type", "text"},
                        {"content", ""}, {"encrypted_content", "c2VjcmV0"}, {"is_encrypted", true}};
        for (auto it = extra.begin(); it != extra.end(); ++it) row[it.key()] = it.value();
        return backend.send("POST", "/rest/v1/messages", json(row), {{"Prefer", "return=representation"}}, as.accessToken);
    }
    QString sent(const BackendUser& as, const QJsonObject& extra = {}) {
        const auto response = send(as, extra);
        EXPECT_EQ(response.status, 201) << response.body.toStdString();
        return response.json[0]["id"].toString();
    }
    // The rows the change reached (none when a policy hid the row).
    BackendResponse patch(const BackendUser& as, const QJsonObject& change) {
        return backend.send("PATCH", "/rest/v1/messages?id=eq." + message, json(change),
                            {{"Prefer", "return=representation"}}, as.accessToken);
    }
    int visibleTo(const BackendUser& as) {
        return backend.send("GET", "/rest/v1/messages?id=eq." + message, {}, {}, as.accessToken).json.toArray().size();
    }
    QJsonObject stored() {
        devserver::PgConnection owner(test::LocalServer::ownerConninfo());
        const auto rows =
            owner.exec("SELECT row_to_json(m)::text FROM public.messages m WHERE id = $1", {message.toUtf8()}).rows;
        return rows.isEmpty() ? QJsonObject{} : QJsonDocument::fromJson(*rows.first().first()).object();
    }

    BackendClient backend;
    BackendUser alice, bob, carol, mallory;
    QString group, message;
};

TEST_F(MessagePolicies, OnlyActiveMembersReadAndWriteAndOnlyAsThemselves) {
    EXPECT_EQ(visibleTo(alice), 1);
    EXPECT_EQ(visibleTo(bob), 1);
    EXPECT_EQ(visibleTo(carol), 0);
    EXPECT_EQ(visibleTo(mallory), 0);
    EXPECT_EQ(send(mallory).status, 403);
    EXPECT_EQ(send(carol).status, 403);
    EXPECT_EQ(send(bob, {{"sender_id", alice.id}}).status, 403);
    // The same id again is the backend's unique violation.
    const auto again = send(alice, {{"id", message}});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.json["code"].toString(), "23505");
}

TEST_F(MessagePolicies, OnlyTheSenderChangesContentCryptoAndEditColumns) {
    struct Case {
        const char* name;
        const BackendUser* caller;
        QJsonObject change;
        bool reaches;  // the change is stored
    };
    const std::vector<Case> cases{
        {"a stranger edits", &mallory, {{"encrypted_content", "bWFsbG9yeQ=="}}, false},
        {"a member who left edits", &carol, {{"encrypted_content", "Y2Fyb2w="}}, false},
        {"the admin edits the ciphertext", &bob, {{"encrypted_content", "Ym9i"}}, false},
        {"the admin marks it edited", &bob, {{"is_edited", true}}, false},
        {"the admin announces again", &bob, {{"is_announcement", true}}, false},
        {"the admin dismisses and edits at once", &bob, {{"is_announcement", false}, {"content", "x"}}, false},
        {"the sender edits", &alice, {{"encrypted_content", "YWxpY2U="}, {"is_edited", true}, {"edited_at", "2025-03-01T10:00:00Z"}}, true},
        {"the admin dismisses the announcement", &bob, {{"is_announcement", false}}, true},
    };
    for (const auto& c : cases) {
        const QJsonObject before = stored();
        const auto response = patch(*c.caller, c.change);
        const QJsonObject after = stored();
        bool changed = false;
        for (auto it = c.change.begin(); it != c.change.end(); ++it) changed |= before[it.key()] != after[it.key()];
        EXPECT_EQ(changed, c.reaches) << c.name << ": " << response.body.toStdString();
        QJsonObject beforeRest = before, afterRest = after;
        beforeRest.remove("updated_at");
        afterRest.remove("updated_at");
        if (!c.reaches) EXPECT_EQ(beforeRest, afterRest) << c.name;
    }
    EXPECT_EQ(stored()["encrypted_content"].toString(), "YWxpY2U=");
    EXPECT_FALSE(stored()["is_announcement"].toBool());
    EXPECT_EQ(stored()["status"].toString(), "sent");
}

TEST_F(MessagePolicies, OnlyTheSenderDeletes) {
    for (const auto* hostile : {&mallory, &carol, &bob}) {
        backend.send("DELETE", "/rest/v1/messages?id=eq." + message, {}, {}, hostile->accessToken);
        EXPECT_FALSE(stored().isEmpty()) << hostile->username.toStdString();
    }
    const auto response = backend.send("DELETE", "/rest/v1/messages?id=eq." + message, {}, {}, alice.accessToken);
    EXPECT_EQ(response.status / 100, 2) << response.body.toStdString();
    EXPECT_TRUE(stored().isEmpty());
}

}  // namespace
