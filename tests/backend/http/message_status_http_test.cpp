// Messages and their delivery status against accounts that try what they must not: a
// status moves only forward, only by members who received the message, and receipts
// reach their owner's topic only from someone he shares a conversation with.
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

using namespace velm;
using test::BackendClient;
using test::BackendUser;
using test::json;
using test::newId;

namespace {

class MessageStatusBackend : public ::testing::Test {
protected:
    void SetUp() override {
        alice = backend.signUp("MsAlice");
        bob = backend.signUp("MsBob");
        carol = backend.signUp("MsCarol");
        mallory = backend.signUp("MsMallory");
        direct = conversation(false, {{alice.id, {}}, {bob.id, {}}});
        // Carol left the group; Mallory is in no conversation with anyone.
        group = conversation(true, {{alice.id, {}}, {bob.id, {}}, {carol.id, "now()"}});
    }

    // Conversations are set up as the server would after the invitation procedures.
    QString conversation(bool isGroup, const QList<QPair<QString, QString>>& members) {
        devserver::PgConnection owner(test::LocalServer::ownerConninfo());
        const QString id = newId();
        owner.exec("INSERT INTO public.conversations (id, is_group, created_by) VALUES ($1, $2, $3)",
                   {id.toUtf8(), isGroup ? "true" : "false", members.first().first.toUtf8()});
        for (const auto& [user, leftAt] : members) {
            owner.exec(leftAt.isEmpty()
                           ? "INSERT INTO public.participants (conversation_id, user_id) VALUES ($1, $2)"
                           : "INSERT INTO public.participants (conversation_id, user_id, left_at) VALUES ($1, $2, now())",
                       {id.toUtf8(), user.toUtf8()});
        }
        return id;
    }

    test::BackendResponse send(const BackendUser& as, const QString& conversationId, const QJsonObject& extra = {}) {
        QJsonObject row{{"id", newId()}, {"conversation_id", conversationId}, {"sender_id", as.id},
                        {"message_type", "text"}, {"encrypted_content", "c2VjcmV0"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) row[it.key()] = it.value();
        return backend.send("POST", "/rest/v1/messages", json(row), {{"Prefer", "return=representation"}}, as.accessToken);
    }
    QString sent(const BackendUser& as, const QString& conversationId) {
        const auto response = send(as, conversationId);
        EXPECT_EQ(response.status, 201) << response.body.toStdString();
        return response.json[0]["id"].toString();
    }

    QJsonObject statusBatch(const BackendUser& as, const QJsonArray& updates) {
        const auto response = backend.send("POST", "/rest/v1/rpc/update_message_status_batch",
                                           json(QJsonObject{{"updates", updates}}), {}, as.accessToken);
        EXPECT_EQ(response.status, 200) << response.body.toStdString();
        return response.json.toObject();
    }

    // The row as the server holds it, read past the policies.
    QJsonObject stored(const QString& messageId) {
        devserver::PgConnection owner(test::LocalServer::ownerConninfo());
        const auto rows = owner.exec("SELECT row_to_json(m)::text FROM public.messages m WHERE id = $1", {messageId.toUtf8()}).rows;
        return rows.isEmpty() ? QJsonObject{} : QJsonDocument::fromJson(*rows.first().first()).object();
    }

    BackendClient backend;
    BackendUser alice, bob, carol, mallory;
    QString direct, group;
};

QStringList texts(const QJsonValue& list) {
    QStringList out;
    for (const auto& v : list.toArray()) out << v.toString();
    return out;
}

TEST_F(MessageStatusBackend, TheServerFillsTheRecipientTheTypesAndTheFirstStatus) {
    const auto response = send(alice, direct, {{"status", "read"}, {"recipient_id", mallory.id}, {"type", "image"},
                                               {"message_type", QJsonValue::Null}, {"read_at", "2020-01-01T00:00:00Z"}});
    ASSERT_EQ(response.status, 201) << response.body.toStdString();
    const QJsonObject row = stored(response.json[0]["id"].toString());
    EXPECT_EQ(row["recipient_id"].toString(), bob.id);
    EXPECT_EQ(row["status"].toString(), "sent");
    EXPECT_TRUE(row["read_at"].isNull());
    EXPECT_EQ(row["type"].toString(), "image");
    EXPECT_EQ(row["message_type"].toString(), "image");
    EXPECT_EQ(row["status_order"].toInt(), 1);
    // A later change of one type column carries the other with it; two that differ are refused.
    const QString id = row["id"].toString();
    EXPECT_EQ(backend.send("PATCH", "/rest/v1/messages?id=eq." + id, json(QJsonObject{{"message_type", "video"}}), {},
                           alice.accessToken).status / 100, 2);
    EXPECT_EQ(stored(id)["type"].toString(), "video");
    EXPECT_EQ(send(alice, direct, {{"type", "image"}, {"message_type", "text"}}).status, 400);

    const QString inGroup = sent(alice, group);
    EXPECT_TRUE(stored(inGroup)["recipient_id"].isNull());
    // Nobody sends into a conversation he is not an active member of, nor as someone else.
    EXPECT_EQ(send(mallory, direct).status, 403);
    EXPECT_EQ(send(carol, group).status, 403);
    EXPECT_EQ(send(mallory, direct, {{"sender_id", alice.id}}).status, 403);
}

TEST_F(MessageStatusBackend, StatusMovesForwardOnlyAndOnlyForActiveRecipients) {
    const QString m1 = sent(alice, direct);
    const QString m2 = sent(alice, group);
    struct Case {
        const char* name;
        const BackendUser* caller;
        QJsonObject row;
        QString promoted, refused;  // the id expected in that list, if any
        int failed;
        QString statusAfter;
    };
    const QList<Case> cases{
        {"a stranger reads", &mallory, {{"message_id", m1}, {"status", "read"}}, {}, m1, 0, "sent"},
        {"a former member reads", &carol, {{"message_id", m2}, {"status", "read"}}, {}, m2, 0, "sent"},
        {"the sender acknowledges himself", &alice, {{"message_id", m1}, {"status", "read"}}, {}, m1, 0, "sent"},
        {"an unknown message", &bob, {{"message_id", newId()}, {"status", "read"}}, {}, "*", 0, "sent"},
        {"a row without an id", &bob, {{"status", "read"}}, {}, {}, 1, "sent"},
        {"an unknown status", &bob, {{"message_id", m1}, {"status", "seen"}}, {}, {}, 1, "sent"},
        {"a bad time", &bob, {{"message_id", m1}, {"status", "delivered"}, {"delivered_at", "half past nine"}}, {}, {}, 1, "sent"},
        {"the recipient: delivered", &bob, {{"message_id", m1}, {"status", "delivered"}}, m1, {}, 0, "delivered"},
        {"the recipient: read", &bob, {{"message_id", m1}, {"status", "read"}}, m1, {}, 0, "read"},
        {"the recipient: delivered after read", &bob, {{"message_id", m1}, {"status", "delivered"}}, {}, {}, 0, "read"},
        {"the recipient: decryption failed after read", &bob, {{"message_id", m1}, {"status", "decryption_failed"}}, {}, {}, 0, "read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject answer = statusBatch(*c.caller, QJsonArray{c.row});
        const QJsonObject results = answer["results"].toObject();
        EXPECT_EQ(results["total_updates"].toInt(), 1);
        EXPECT_EQ(results["failed"].toInt(), c.failed);
        EXPECT_EQ(answer["success"].toBool(), c.failed == 0);
        EXPECT_EQ(texts(results["promoted"]), c.promoted.isEmpty() ? QStringList{} : QStringList{c.promoted});
        EXPECT_EQ(texts(results["refused_ids"]).size(), c.refused.isEmpty() ? 0 : 1);
        if (!c.refused.isEmpty() && c.refused != "*") {
            EXPECT_EQ(texts(results["refused_ids"]), QStringList{c.refused});
        }
        EXPECT_EQ(results["successful"].toInt(), c.failed == 0 && c.refused.isEmpty() ? 1 : 0);
        const QString target = c.row["message_id"].toString() == m2 ? m2 : m1;
        EXPECT_EQ(stored(target)["status"].toString(), c.statusAfter);
    }
    const QJsonObject row = stored(m1);
    EXPECT_FALSE(row["delivered_at"].isNull());
    EXPECT_FALSE(row["read_at"].isNull());
    EXPECT_EQ(row["status_order"].toInt(), 3);

    // Around the procedure: the recipient cannot write the row, and the sender cannot
    // take the status back.
    EXPECT_EQ(backend.send("PATCH", "/rest/v1/messages?id=eq." + m2, json(QJsonObject{{"status", "read"}}),
                           {{"Prefer", "return=representation"}}, bob.accessToken).json.toArray().size(), 0);
    EXPECT_EQ(stored(m2)["status"].toString(), "sent");
    ASSERT_EQ(backend.send("PATCH", "/rest/v1/messages?id=eq." + m1,
                           json(QJsonObject{{"status", "sent"}, {"read_at", QJsonValue::Null}}), {}, alice.accessToken).status / 100, 2);
    EXPECT_EQ(stored(m1)["status"].toString(), "read");
    EXPECT_FALSE(stored(m1)["read_at"].isNull());
    // A stranger does not even see the rows.
    EXPECT_EQ(backend.send("GET", "/rest/v1/messages?select=id&id=in.(" + m1 + "," + m2 + ")", {}, {}, mallory.accessToken)
                  .json.toArray().size(), 0);
    EXPECT_EQ(backend.send("GET", "/rest/v1/messages?select=id&id=eq." + m1, {}, {}, bob.accessToken).json.toArray().size(), 1);
}

TEST_F(MessageStatusBackend, ADecryptionFailureIsReportedAndOnlyTheSenderPutsTheMessageBack) {
    const QString m = sent(alice, direct);
    EXPECT_EQ(texts(statusBatch(bob, {QJsonObject{{"message_id", m}, {"status", "decryption_failed"}}})["results"].toObject()["promoted"]),
              QStringList{m});
    // Stuck until the sender re-encrypts it: reads from the recipient change nothing.
    statusBatch(bob, {QJsonObject{{"message_id", m}, {"status", "read"}}});
    EXPECT_EQ(stored(m)["status"].toString(), "decryption_failed");
    ASSERT_EQ(backend.send("PATCH", "/rest/v1/messages?id=eq." + m, json(QJsonObject{{"status", "sent"}}), {},
                           alice.accessToken).status / 100, 2);
    EXPECT_EQ(stored(m)["status"].toString(), "sent");
}

TEST_F(MessageStatusBackend, ReceiptsAreWrittenOnlyByActiveRecipientsAndReadByThemAndTheSender) {
    const QString m = sent(alice, group);
    const QJsonArray updates{QJsonObject{{"message_id", m}, {"status", "read"}}, QJsonObject{{"message_id", "junk"}, {"status", "read"}}};
    auto record = [&](const BackendUser& as) {
        const auto response = backend.send("POST", "/rest/v1/rpc/record_message_delivery_receipts_batch",
                                           json(QJsonObject{{"p_updates", updates}}), {}, as.accessToken);
        EXPECT_EQ(response.status, 200) << response.body.toStdString();
        return response.json.toInt();
    };
    EXPECT_EQ(record(mallory), 0);
    EXPECT_EQ(record(carol), 0);
    EXPECT_EQ(record(alice), 0);
    EXPECT_EQ(record(bob), 1);
    auto visible = [&](const BackendUser& as) {
        return backend.send("GET", "/rest/v1/message_delivery_receipts?select=user_id,read_at&message_id=eq." + m, {}, {},
                            as.accessToken).json.toArray();
    };
    ASSERT_EQ(visible(bob).size(), 1);
    EXPECT_FALSE(visible(bob)[0].toObject()["read_at"].isNull());
    EXPECT_EQ(visible(alice).size(), 1);
    EXPECT_EQ(visible(mallory).size(), 0);
    // Nobody writes receipts around the procedure.
    EXPECT_EQ(backend.send("POST", "/rest/v1/message_delivery_receipts",
                           json(QJsonObject{{"message_id", m}, {"user_id", mallory.id}}), {}, mallory.accessToken).status, 403);
}

TEST_F(MessageStatusBackend, OnlyPeersPostToAReceiptTopicAndOnlyItsOwnerListens) {
    const QString topic = "receipts:" + alice.id;
    const QString inDirect = sent(alice, direct), inGroup = sent(alice, group);
    // Bob shares this one with Mallory, not with Alice.
    const QString apart = conversation(false, {{bob.id, {}}, {mallory.id, {}}});
    const QString inApart = sent(bob, apart);
    auto post = [&](const BackendUser& as, const QString& conversationId, const QJsonArray& ids, const QString& reader = {}) {
        const QJsonObject receipt{{"v", 1}, {"s", "read"}, {"r", reader.isEmpty() ? as.id : reader},
                                  {"c", conversationId}, {"ids", ids}};
        const QJsonObject body{{"messages", QJsonArray{QJsonObject{
                                   {"topic", topic}, {"event", "read"}, {"private", true}, {"payload", receipt}}}}};
        return backend.send("POST", "/realtime/v1/api/broadcast", json(body), {}, as.accessToken).status;
    };
    const QJsonObject privateBroadcast{{"broadcast", QJsonObject{{"ack", false}, {"self", false}}},
                                       {"postgres_changes", QJsonArray{}},
                                       {"private", true}};
    test::RealtimeSocket owner(backend), hostile(backend);
    ASSERT_TRUE(owner.open());
    ASSERT_TRUE(hostile.open());
    ASSERT_EQ(owner.join(topic, privateBroadcast, alice.accessToken).value("status"), "ok");
    EXPECT_EQ(hostile.join(topic, privateBroadcast, bob.accessToken).value("status"), "error");

    struct Case {
        const char* what;
        const BackendUser* as;
        QString conversationId;
        QJsonArray ids;
        QString reader;
    };
    const QList<Case> refused{
        {"a poster who shares nothing with the owner", &mallory, direct, {inDirect}, {}},
        {"a conversation the owner is not in", &bob, apart, {inApart}, {}},
        {"ids of another conversation", &bob, direct, {inGroup}, {}},
        {"an id that is no message", &bob, direct, {newId()}, {}},
        {"ids that are not ids", &bob, direct, {"m1"}, {}},
        {"another reader's name", &bob, direct, {inDirect}, carol.id},
        {"a group the poster left", &carol, group, {inGroup}, {}},
        {"no conversation", &bob, QString(), {inDirect}, {}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(post(*c.as, c.conversationId, c.ids, c.reader), 403);
    }
    EXPECT_EQ(post(bob, direct, {inDirect}), 202);
    const auto received = owner.waitFor([](const QJsonObject& m) { return m.value("event") == "broadcast"; });
    ASSERT_TRUE(received);
    EXPECT_EQ(received->value("payload").toObject().value("payload").toObject().value("r").toString(), bob.id);
    EXPECT_EQ(owner.events("broadcast").size(), 1);
}

}  // namespace
