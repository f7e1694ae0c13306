// What a message already sent may still become, against accounts that try what they must
// not: its sender rewrites its text only through an edit, and a member the row was not
// encrypted for cannot hold it in "decryption_failed".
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
using test::BackendUser;
using test::json;
using test::newId;

namespace {

class MessageUpdateRules : public ::testing::Test {
protected:
    void SetUp() override {
        alice = backend.signUp("MuAlice");
        bob = backend.signUp("MuBob");
        erin = backend.signUp("MuErin");
        dave = backend.signUp("MuDave");
        direct = conversation(false, {alice.id, bob.id});
        // Epoch 1 was wrapped for Alice, Bob and Erin; Dave joined after it.
        group = conversation(true, {alice.id, bob.id, erin.id, dave.id});
        owner().exec("INSERT INTO public.group_encryption_epochs (conversation_id, epoch, created_by) VALUES ($1, 1, $2)",
                     {group.toUtf8(), alice.id.toUtf8()});
        for (const BackendUser* member : {&alice, &bob, &erin}) {
            owner().exec("INSERT INTO public.group_key_wraps (conversation_id, epoch, target_user_id, ciphertext, iv) "
                         "VALUES ($1, 1, $2, 'd3JhcA==', 'aXY=')",
                         {group.toUtf8(), member->id.toUtf8()});
        }
    }

    static devserver::PgConnection& owner() {
        static devserver::PgConnection connection(test::LocalServer::ownerConninfo());
        return connection;
    }

    QString conversation(bool isGroup, const QStringList& members) {
        const QString id = newId();
        owner().exec("INSERT INTO public.conversations (id, is_group, created_by) VALUES ($1, $2, $3)",
                     {id.toUtf8(), isGroup ? "true" : "false", members.first().toUtf8()});
        for (const QString& user : members) {
            owner().exec("INSERT INTO public.participants (conversation_id, user_id) VALUES ($1, $2)",
                         {id.toUtf8(), user.toUtf8()});
        }
        return id;
    }

    QString sent(const BackendUser& as, const QString& conversationId, const QJsonObject& extra = {}) {
        QJsonObject row{{"id", newId()}, {"conversation_id", conversationId}, {"message_type", "text"},
                        {"is_encrypted", true}, {"encrypted_content", "b3JpZ2luYWw="}};
        for (auto it = extra.begin(); it != extra.end(); ++it) row[it.key()] = it.value();
        const auto response =
            backend.send("POST", "/rest/v1/messages", json(row), {{"Prefer", "return=representation"}}, as.accessToken);
        EXPECT_EQ(response.status, 201) << response.body.toStdString();
        return response.json[0]["id"].toString();
    }

    int patch(const BackendUser& as, const QString& id, const QJsonObject& change) {
        return backend.send("PATCH", "/rest/v1/messages?id=eq." + id, json(change), {}, as.accessToken).status;
    }

    QJsonObject report(const BackendUser& as, const QString& id, const QString& status) {
        const auto response = backend.send(
            "POST", "/rest/v1/rpc/update_message_status_batch",
            json(QJsonObject{{"updates", QJsonArray{QJsonObject{{"message_id", id}, {"status", status}}}}}), {},
            as.accessToken);
        EXPECT_EQ(response.status, 200) << response.body.toStdString();
        return response.json.toObject()["results"].toObject();
    }

    QJsonObject stored(const QString& id) {
        const auto rows = owner().exec("SELECT row_to_json(m)::text FROM public.messages m WHERE id = $1", {id.toUtf8()}).rows;
        return rows.isEmpty() ? QJsonObject{} : QJsonDocument::fromJson(*rows.first().first()).object();
    }

    BackendClient backend;
    BackendUser alice, bob, erin, dave;
    QString direct, group;
};

TEST_F(MessageUpdateRules, OnlyAnEditWithinItsWindowRewritesASentText) {
    const QString edited = QStringLiteral("2026-01-01T00:00:00Z");
    struct Case {
        const char* name;
        QJsonObject change;
        bool old = false;          // created 49 hours ago
        QString type = "text";
        bool accepted;
    };
    const QList<Case> cases{
        {"new ciphertext, no edit mark", {{"encrypted_content", "cmV3cml0dGVu"}}, false, "text", false},
        {"new plain content, no edit mark", {{"content", "rewritten"}}, false, "text", false},
        {"an edit mark without a new time", {{"encrypted_content", "cmV3cml0dGVu"}, {"is_edited", true}}, false, "text", false},
        {"an edit of a text", {{"encrypted_content", "ZWRpdGVk"}, {"is_edited", true}, {"edited_at", edited}}, false, "text", true},
        {"an edit past 48 hours", {{"encrypted_content", "ZWRpdGVk"}, {"is_edited", true}, {"edited_at", edited}}, true, "text", false},
        {"an edit of an image", {{"encrypted_content", "ZWRpdGVk"}, {"is_edited", true}, {"edited_at", edited}}, false, "image", false},
        {"emptied", {{"encrypted_content", QJsonValue::Null}, {"content", ""}}, false, "text", true},
        {"other columns", {{"forward_count", 2}}, true, "text", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = sent(alice, direct, {{"message_type", c.type}});
        report(bob, id, "delivered");
        if (c.old) {
            // Past the triggers, which keep created_at, in this session alone.
            owner().exec("SET session_replication_role = replica");
            owner().exec("UPDATE public.messages SET created_at = now() - interval '49 hours' WHERE id = $1", {id.toUtf8()});
            owner().exec("SET session_replication_role = DEFAULT");
        }
        const QJsonObject before = stored(id);
        const int status = patch(alice, id, c.change);
        const QJsonObject after = stored(id);
        EXPECT_EQ(status / 100 == 2, c.accepted) << status;
        EXPECT_EQ(after["status"].toString(), "delivered");
        if (c.accepted) {
            for (auto it = c.change.begin(); it != c.change.end(); ++it) {
                if (it.key() != "edited_at") EXPECT_EQ(after[it.key()], it.value()) << it.key().toStdString();
            }
        } else {
            EXPECT_EQ(after["encrypted_content"], before["encrypted_content"]);
            EXPECT_EQ(after["content"], before["content"]);
            EXPECT_EQ(after["is_edited"], before["is_edited"]);
        }
    }
    // The recipient edits nothing of it either (the policies leave him no row to change).
    const QString id = sent(alice, direct);
    patch(bob, id, {{"encrypted_content", "ZWRpdGVk"}, {"is_edited", true}, {"edited_at", edited}});
    EXPECT_EQ(stored(id)["encrypted_content"].toString(), "b3JpZ2luYWw=");
}

TEST_F(MessageUpdateRules, TheSenderPutsBackAnUndecryptableMessageWithANewCiphertext) {
    const QString id = sent(alice, direct);
    EXPECT_EQ(report(bob, id, "decryption_failed")["promoted"].toArray().size(), 1);
    ASSERT_EQ(patch(alice, id, {{"status", "sent"}, {"encrypted_content", "cmV3cmFwcGVk"}}) / 100, 2);
    EXPECT_EQ(stored(id)["status"].toString(), "sent");
    EXPECT_EQ(stored(id)["encrypted_content"].toString(), "cmV3cmFwcGVk");
    // Put back, the message moves on for its recipient again.
    report(bob, id, "read");
    EXPECT_EQ(stored(id)["status"].toString(), "read");
}

TEST_F(MessageUpdateRules, DecryptionFailedComesOnlyFromARecipientOfTheRowAndHoldsBackOnlyHim) {
    struct Case {
        const char* name;
        const BackendUser* reporter;
        QString conversation;
        bool epoch;
        bool accepted;
    };
    const QList<Case> cases{
        {"a member who joined after the epoch", &dave, group, true, false},
        {"a member of the epoch", &bob, group, true, true},
        {"a group row without an epoch", &bob, group, false, false},
        {"the sender himself", &alice, direct, false, false},
        {"the peer of a direct message", &bob, direct, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = sent(alice, c.conversation, c.epoch ? QJsonObject{{"encryption_epoch", 1}} : QJsonObject{});
        const QJsonObject results = report(*c.reporter, id, "decryption_failed");
        EXPECT_EQ(results["promoted"].toArray().size(), c.accepted ? 1 : 0);
        EXPECT_EQ(results["refused"].toInt(), c.accepted ? 0 : 1);
        EXPECT_EQ(stored(id)["status"].toString(), c.accepted ? "decryption_failed" : "sent");
    }

    // Bob's failure holds back Bob's receipts alone: Erin's read still lands.
    const QString id = sent(alice, group, {{"encryption_epoch", 1}});
    report(bob, id, "decryption_failed");
    report(bob, id, "read");
    EXPECT_EQ(stored(id)["status"].toString(), "decryption_failed");
    report(dave, id, "decryption_failed");
    EXPECT_EQ(report(erin, id, "delivered")["promoted"].toArray().size(), 1);
    EXPECT_EQ(stored(id)["status"].toString(), "delivered");
    report(erin, id, "read");
    EXPECT_EQ(stored(id)["status"].toString(), "read");
    // Nobody reads who reported what.
    EXPECT_EQ(backend.send("GET", "/rest/v1/message_decryption_failures?select=user_id", {}, {}, alice.accessToken).status / 100,
              4);
}

}  // namespace
