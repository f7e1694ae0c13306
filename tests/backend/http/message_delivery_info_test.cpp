// The message info procedure against accounts that try what they must not: only the
// message's sender, while a member of its conversation, learns who received and read it.
#include "backend/devserver/pg_connection.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/local_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendClient;
using test::BackendUser;

namespace {

QString freshId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }
QByteArray compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

class MessageDeliveryInfoBackend : public ::testing::Test {
protected:
    void SetUp() override {
        alice = backend.signUp("MdiAlice");
        bob = backend.signUp("MdiBob");
        carol = backend.signUp("MdiCarol");
        mallory = backend.signUp("MdiMallory");
        group = freshId();
        direct = freshId();
        devserver::PgConnection owner(test::LocalServer::ownerConninfo());
        owner.exec("INSERT INTO public.conversations (id, is_group, created_by) VALUES ($1, true, $2), ($3, false, $2)",
                   {group.toUtf8(), alice.id.toUtf8(), direct.toUtf8()});
        for (const BackendUser* u : {&alice, &bob, &carol})
            owner.exec("INSERT INTO public.participants (conversation_id, user_id) VALUES ($1, $2)",
                       {group.toUtf8(), u->id.toUtf8()});
        for (const BackendUser* u : {&alice, &bob})
            owner.exec("INSERT INTO public.participants (conversation_id, user_id) VALUES ($1, $2)",
                       {direct.toUtf8(), u->id.toUtf8()});
    }

    QString sent(const BackendUser& as, const QString& conversationId) {
        const QJsonObject row{{"id", freshId()}, {"conversation_id", conversationId}, {"sender_id", as.id},
                              {"message_type", "text"}, {"encrypted_content", "c2VjcmV0"}};
        const auto response = backend.send("POST", "/rest/v1/messages", compact(row),
                                           {{"Prefer", "return=representation"}}, as.accessToken);
        EXPECT_EQ(response.status, 201) << response.body.toStdString();
        return response.json[0]["id"].toString();
    }
    void receipt(const BackendUser& as, const QString& messageId, const char* status) {
        const QJsonArray updates{QJsonObject{{"message_id", messageId}, {"status", status}}};
        const auto response = backend.send("POST", "/rest/v1/rpc/record_message_delivery_receipts_batch",
                                           compact({{"p_updates", updates}}), {}, as.accessToken);
        EXPECT_EQ(response.status, 200) << response.body.toStdString();
    }
    QJsonObject info(const BackendUser& as, const QString& messageId) {
        const auto response = backend.send("POST", "/rest/v1/rpc/get_group_message_delivery_info",
                                           compact({{"p_message_id", messageId}}), {}, as.accessToken);
        EXPECT_EQ(response.status, 200) << response.body.toStdString();
        return response.json.toObject();
    }

    BackendClient backend;
    BackendUser alice, bob, carol, mallory;
    QString group, direct;
};

TEST_F(MessageDeliveryInfoBackend, TheSenderSeesEachMembersDeliveryAndReadTimes) {
    const QString m = sent(alice, group);
    receipt(bob, m, "read");
    receipt(carol, m, "delivered");
    const QJsonObject answer = info(alice, m);
    ASSERT_TRUE(answer["success"].toBool()) << QJsonDocument(answer).toJson().toStdString();
    EXPECT_FALSE(answer["sent_at"].toString().isEmpty());
    QHash<QString, QJsonObject> byUser;
    for (const QJsonValue r : answer["recipients"].toArray()) byUser[r.toObject()["user_id"].toString()] = r.toObject();
    ASSERT_EQ(byUser.size(), 2);  // the sender is not his own recipient
    EXPECT_FALSE(byUser[bob.id]["read_at"].toString().isEmpty());
    EXPECT_FALSE(byUser[bob.id]["delivered_at"].toString().isEmpty());
    EXPECT_TRUE(byUser[carol.id]["read_at"].isNull());
    EXPECT_FALSE(byUser[carol.id]["delivered_at"].toString().isEmpty());
    EXPECT_EQ(byUser[carol.id]["display_name"].toString(), carol.username);
}

TEST_F(MessageDeliveryInfoBackend, NobodyButTheSenderWhileAMemberLearnsAnything) {
    const QString m = sent(alice, group);
    receipt(bob, m, "read");
    const QString inDirect = sent(alice, direct);
    struct Case {
        const char* name;
        const BackendUser* caller;
        QString message;
    };
    const QList<Case> cases{
        {"another member of the group", &bob, m},
        {"a stranger", &mallory, m},
        {"a stranger asking of a direct message", &mallory, inDirect},
        {"the recipient of a direct message", &bob, inDirect},
        {"an unknown message", &alice, freshId()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject answer = info(*c.caller, c.message);
        EXPECT_FALSE(answer["success"].toBool());
        EXPECT_FALSE(answer.contains("recipients"));
        EXPECT_FALSE(answer.contains("sent_at"));
    }
    // A sender who has left the group no longer follows who reads there.
    devserver::PgConnection owner(test::LocalServer::ownerConninfo());
    owner.exec("UPDATE public.participants SET left_at = now() WHERE conversation_id = $1 AND user_id = $2",
               {group.toUtf8(), alice.id.toUtf8()});
    EXPECT_FALSE(info(alice, m)["success"].toBool());
    // Without a session the procedure is not there at all.
    EXPECT_NE(backend.send("POST", "/rest/v1/rpc/get_group_message_delivery_info", compact({{"p_message_id", m}}), {}, {})
                  .status, 200);
}

}  // namespace
