// The group re-key signals: the server writes them, the group's active members read them,
// live with their messages on one channel; a stranger, a member who left and a member who
// tries to write one get nothing.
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
using test::BackendUser;
using test::RealtimeSocket;
using test::json;
using test::newId;

namespace {

// The bindings of the messaging client's own channel.
QJsonObject messagesChannelConfig() {
    QJsonArray changes;
    for (const auto& [event, table] : {std::pair{"INSERT", "messages"}, std::pair{"UPDATE", "messages"},
                                       std::pair{"INSERT", "group_encryption_epochs"},
                                       std::pair{"INSERT", "group_peer_rekey_signals"}}) {
        changes.append(QJsonObject{{"event", event}, {"schema", "public"}, {"table", table}});
    }
    return QJsonObject{{"broadcast", QJsonObject{{"ack", false}, {"self", false}}},
                       {"postgres_changes", changes},
                       {"private", false}};
}

class PeerRekeySignals : public ::testing::Test {
protected:
    void SetUp() override {
        alice = backend.signUp("PrAlice");
        bob = backend.signUp("PrBob");
        carol = backend.signUp("PrCarol");
        mallory = backend.signUp("PrMallory");
        group = newId();
        owner.exec("INSERT INTO public.conversations (id, is_group, created_by) VALUES ($1, true, $2)",
                   {group.toUtf8(), alice.id.toUtf8()});
        for (const auto& [member, left] : {std::pair{alice.id, false}, std::pair{bob.id, false}, std::pair{carol.id, true}}) {
            owner.exec(left ? "INSERT INTO public.participants (conversation_id, user_id, role, left_at) VALUES ($1, $2, 'member', now())"
                            : "INSERT INTO public.participants (conversation_id, user_id, role) VALUES ($1, $2, 'member')",
                       {group.toUtf8(), member.toUtf8()});
        }
    }
    // A signal as the server writes it: Bob published a new key.
    QString signal() {
        const QString id = newId();
        owner.exec("INSERT INTO public.group_peer_rekey_signals (id, conversation_id, affected_user_id, public_key_id) "
                   "VALUES ($1, $2, $3, $4)",
                   {id.toUtf8(), group.toUtf8(), bob.id.toUtf8(), newId().toUtf8()});
        return id;
    }
    int visibleTo(const BackendUser& as) {
        return backend.send("GET", "/rest/v1/group_peer_rekey_signals?conversation_id=eq." + group, {}, {}, as.accessToken)
            .json.toArray()
            .size();
    }
    std::unique_ptr<RealtimeSocket> subscriber(const BackendUser& user) {
        auto socket = std::make_unique<RealtimeSocket>(backend);
        EXPECT_TRUE(socket->open());
        const QJsonObject reply = socket->join("messages_" + user.id, messagesChannelConfig(), user.accessToken);
        EXPECT_EQ(reply.value("status"), "ok") << json(reply).toStdString();
        const auto system = socket->waitFor([](const QJsonObject& m) { return m.value("event") == "system"; });
        EXPECT_TRUE(system && system->value("payload").toObject().value("status") == "ok")
            << (system ? json(*system).toStdString() : "no system message");
        return socket;
    }

    test::BackendClient backend;
    devserver::PgConnection owner{test::LocalServer::ownerConninfo()};
    BackendUser alice, bob, carol, mallory;
    QString group;
};

TEST_F(PeerRekeySignals, OnlyActiveMembersReadThemAndNobodyButTheServerWritesThem) {
    const QString id = signal();
    EXPECT_EQ(visibleTo(alice), 1);
    EXPECT_EQ(visibleTo(bob), 1);
    EXPECT_EQ(visibleTo(carol), 0) << "a member who left";
    EXPECT_EQ(visibleTo(mallory), 0) << "a stranger";

    // A member forging a signal would make every device rotate the group's key.
    const auto forged = backend.send("POST", "/rest/v1/group_peer_rekey_signals",
                                     json({{"conversation_id", group}, {"affected_user_id", mallory.id}, {"public_key_id", "leave"}}),
                                     {}, alice.accessToken);
    EXPECT_GE(forged.status, 400) << forged.body.toStdString();
    const auto changed = backend.send("PATCH", "/rest/v1/group_peer_rekey_signals?id=eq." + id,
                                      json({{"public_key_id", "leave"}}), {{"Prefer", "return=representation"}}, alice.accessToken);
    EXPECT_TRUE(changed.status >= 400 || changed.json.toArray().isEmpty()) << changed.body.toStdString();
    const auto removed = backend.send("DELETE", "/rest/v1/group_peer_rekey_signals?id=eq." + id, {},
                                      {{"Prefer", "return=representation"}}, alice.accessToken);
    EXPECT_TRUE(removed.status >= 400 || removed.json.toArray().isEmpty()) << removed.body.toStdString();
    EXPECT_EQ(owner.exec("SELECT public_key_id FROM public.group_peer_rekey_signals WHERE id = $1", {id.toUtf8()}).rows.size(), 1);
    EXPECT_EQ(owner.exec("SELECT 1 FROM public.group_peer_rekey_signals WHERE conversation_id = $1", {group.toUtf8()}).rows.size(), 1);
}

// The messaging client's channel binds messages and the group tables at once: the whole set
// is served, and a signal reaches the members only.
TEST_F(PeerRekeySignals, TheMessagesChannelIsServedAndASignalReachesMembersOnly) {
    auto member = subscriber(alice);
    auto stranger = subscriber(mallory);
    const QString id = signal();
    const auto isSignal = [&](const QJsonObject& m) {
        return m.value("event") == "postgres_changes" &&
               test::changeData(m).value("record").toObject().value("id").toString() == id;
    };
    EXPECT_TRUE(member->waitFor(isSignal));
    // Changes reach a socket in order: once the stranger has his own message, a signal
    // meant for him would already be there.
    const QString direct = backend.send("POST", "/rest/v1/rpc/get_or_create_direct_conversation",
                                        json({{"user1_id", mallory.id}, {"user2_id", alice.id}}), {}, mallory.accessToken)
                               .json.toString();
    const auto sent = backend.send("POST", "/rest/v1/messages",
                                   json({{"conversation_id", direct}, {"sender_id", mallory.id}, {"content", ""},
                                         {"encrypted_content", "c2VjcmV0"}, {"is_encrypted", true}, {"message_type", "text"}}),
                                   {}, mallory.accessToken);
    ASSERT_EQ(sent.status, 201) << sent.body.toStdString();
    EXPECT_TRUE(stranger->waitFor([&](const QJsonObject& m) {
        return m.value("event") == "postgres_changes" &&
               test::changeData(m).value("table") == "messages";
    }));
    EXPECT_FALSE(stranger->waitFor(isSignal, 300));
}

// The server writes the signals itself: a member who leaves (his own row gets a left_at, or
// an admin removes it) and a member whose key replaces an earlier one. A first key, a
// direct conversation and a member who had left already write none.
TEST_F(PeerRekeySignals, TheServerSignalsADepartureAndAReplacedKeyOfAnActiveMember) {
    auto signalsOf = [&](const QString& user) {
        QStringList kinds;
        for (const auto& row : owner.exec("SELECT public_key_id FROM public.group_peer_rekey_signals "
                                          "WHERE conversation_id = $1 AND affected_user_id = $2 ORDER BY created_at",
                                          {group.toUtf8(), user.toUtf8()})
                                   .rows) {
            kinds << QString::fromUtf8(*row.first());
        }
        return kinds;
    };
    auto publish = [&](const BackendUser& user, int version) {
        const QString keyId = newId();
        owner.exec("UPDATE public.user_public_keys SET is_active = false WHERE user_id = $1", {user.id.toUtf8()});
        owner.exec("INSERT INTO public.user_public_keys (key_id, user_id, public_key, key_version) VALUES ($1, $2, 'k', $3)",
                   {keyId.toUtf8(), user.id.toUtf8(), QByteArray::number(version)});
        return keyId;
    };
    publish(bob, 1);
    EXPECT_TRUE(signalsOf(bob.id).isEmpty()) << "a first key";
    const QString second = publish(bob, 2);
    EXPECT_EQ(signalsOf(bob.id), QStringList{second});
    publish(carol, 1);
    publish(carol, 2);
    EXPECT_TRUE(signalsOf(carol.id).isEmpty()) << "Carol had left";

    // Bob leaves through his own row; a stranger cannot make him leave.
    const auto forced = backend.send("PATCH", "/rest/v1/participants?conversation_id=eq." + group + "&user_id=eq." + bob.id,
                                     json({{"left_at", "now"}}), {{"Prefer", "return=representation"}}, mallory.accessToken);
    EXPECT_TRUE(forced.status >= 400 || forced.json.toArray().isEmpty()) << forced.body.toStdString();
    EXPECT_EQ(signalsOf(bob.id), QStringList{second});
    const auto left = backend.send("PATCH", "/rest/v1/participants?conversation_id=eq." + group + "&user_id=eq." + bob.id,
                                   json({{"left_at", "now"}}), {{"Prefer", "return=representation"}}, bob.accessToken);
    ASSERT_LT(left.status, 300) << left.body.toStdString();
    EXPECT_EQ(signalsOf(bob.id), (QStringList{second, "leave"}));

    // Alice's row removed by the server: one more departure.
    owner.exec("DELETE FROM public.participants WHERE conversation_id = $1 AND user_id = $2",
               {group.toUtf8(), alice.id.toUtf8()});
    EXPECT_EQ(signalsOf(alice.id), QStringList{"leave"});
}

}  // namespace
