/*
 * Checks, against a running backend, what a token can still do once its device is removed or its
 * account deleted. The fixture gives one account two sessions with a device row each; a test
 * revokes one row and then tries REST, sign-in, realtime or function calls with the tokens kept
 * from before. Where a refusal or silence is the expected result, several tests first show the
 * same call working, or let another session make it, so that the removal is the only difference.
 * Two tests also talk to Postgres directly, to hold a transaction open or to call a procedure
 * without the HTTP layer.
 */
#include "backend/devserver/pg_connection.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/local_server.h"
#include "tests/backend/http/new_id.h"
#include "tests/backend/http/realtime_socket.h"
#include "tests/support/json_text.h"
#include "tests/support/jwt_fixture.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace velm;
using test::BackendClient;
using test::BackendUser;
using test::json;
using test::newId;
using devserver::SqlValue;

namespace {

// One account signed in on two computers, each with its own session and device row; the
// second one is removed and then tries what a removed device would try.
class RemovedDevice : public ::testing::Test {
protected:
    // Signing up gives the first session and a password sign-in the second, so the two hold
    // different tokens for the same account. A failed assertion here keeps the test body from
    // running.
    void SetUp() override {
        first = backend.signUp("Rm");
        const auto signIn = backend.send("POST", "/auth/v1/token?grant_type=password",
                                         json({{"email", first.email}, {"password", first.password}}));
        ASSERT_EQ(signIn.status, 200) << signIn.body.toStdString();
        // The copy keeps the id, email and password; only the two tokens are replaced.
        second = first;
        second.accessToken = signIn.json["access_token"].toString();
        second.refreshToken = signIn.json["refresh_token"].toString();
        // Each row is registered with its own session's token. The tests depend on that pairing:
        // revoking a row must end the session that registered it and leave the other alone.
        ASSERT_EQ(addDevice(first, firstDevice).status, 201);
        ASSERT_EQ(addDevice(second, secondDevice).status, 201);
    }
    test::BackendResponse as(const BackendUser& user, const QByteArray& method, const QString& path,
                             const QJsonObject& body = {}) {
        // An empty body is sent as no bytes at all, not as "{}". The Prefer header asks for the
        // written row in the answer, which the renaming test reads.
        return backend.send(method, path, body.isEmpty() ? QByteArray() : json(body),
                            {{"Prefer", "return=representation"}}, user.accessToken);
    }
    test::BackendResponse addDevice(const BackendUser& user, const QString& deviceId) {
        return as(user, "POST", "/rest/v1/account_devices",
                  {{"device_id", deviceId}, {"user_id", user.id}, {"platform", "linux"}, {"origin", "bootstrap"}});
    }
    // The session that asks and the device that goes are independent: the same call serves for
    // removing another computer and, with a session's own device, for signing out.
    test::BackendResponse revoke(const BackendUser& by, const QString& deviceId) {
        return as(by, "POST", "/rest/v1/rpc/revoke_account_device", {{"p_device_id", deviceId}});
    }
    // Opens one more session of the same account and leaves the tokens in first and second as they
    // are. It has no device row until the caller adds one.
    BackendUser signInAgain() {
        const auto signIn = backend.send("POST", "/auth/v1/token?grant_type=password",
                                         json({{"email", first.email}, {"password", first.password}}));
        BackendUser again = first;
        again.accessToken = signIn.json["access_token"].toString();
        again.refreshToken = signIn.json["refresh_token"].toString();
        return again;
    }
    // Doubles as the probe for whether a session is alive: 200 with new tokens if it is, 400 once
    // its device has been removed.
    test::BackendResponse refresh(const QString& token) {
        return backend.send("POST", "/auth/v1/token?grant_type=refresh_token", json({{"refresh_token", token}}));
    }
    // The second computer signs out and the first makes a new account key: the first is the
    // account's only device, holding its only key. Answers the key's id, empty on failure.
    QString onlyTheFirstWithAKey() {
        // Integer division accepts the whole success class: 200 and 204 both give 2, while 403
        // gives 4.
        if (revoke(second, secondDevice).status / 100 != 2) return {};
        // The second device is already gone at this point, so the reset has no others to revoke.
        const auto reset = as(first, "POST", "/rest/v1/rpc/reset_identity_key",
                              {{"p_public_key", test::kPublishedTestKey}, {"p_device_id", firstDevice},
                               {"p_revoke_others", false}});
        return reset.status == 200 ? reset.json.toString() : QString();
    }
    // Counts through the reader's session, so a test can look at the keys as another account sees
    // them. An answer that is not an array counts as 0, so a test that expects 0 should first see
    // 1 through the same reader.
    int activeKeys(const BackendUser& reader, const QString& owner) {
        return as(reader, "GET", "/rest/v1/user_public_keys?user_id=eq." + owner + "&is_active=is.true")
            .json.toArray()
            .size();
    }

    BackendClient backend;
    BackendUser first;
    BackendUser second;
    // GoogleTest builds a new fixture for each test, so the ids are fresh each time and rows from
    // one test don't clash with another's.
    const QString firstDevice = newId();
    const QString secondDevice = newId();
};

TEST_F(RemovedDevice, LosesItsSignInAndEveryReadAtTheRemoval) {
    ASSERT_EQ(revoke(first, secondDevice).status / 100, 2);

    const auto refused = refresh(second.refreshToken);
    EXPECT_EQ(refused.status, 400) << refused.body.toStdString();
    EXPECT_TRUE(refused.body.contains("velm_code=device_removed")) << refused.body.toStdString();

    // The access token it still holds opens nothing of the account any more.
    const QStringList reads{"/rest/v1/account_devices?user_id=eq." + first.id, "/rest/v1/profiles?id=eq." + first.id,
                            "/rest/v1/messages?select=id", "/rest/v1/conversations?select=id"};
    for (const QString& read : reads) {
        SCOPED_TRACE(read.toStdString());
        const auto response = as(second, "GET", read);
        // A read that was merely filtered down to nothing would answer 200 with an empty array.
        // The test asks for an outright refusal with its code, so a client can tell removal from
        // an empty account.
        EXPECT_EQ(response.status, 403) << response.body.toStdString();
        EXPECT_TRUE(response.body.contains("velm_code=device_removed")) << response.body.toStdString();
        EXPECT_FALSE(response.json.isArray());
    }
    // Nor can it put itself back: registering again, a heartbeat or a procedure.
    EXPECT_EQ(addDevice(second, newId()).status, 403);
    EXPECT_EQ(as(second, "PATCH", "/rest/v1/account_devices?device_id=eq." + secondDevice,
                 {{"last_seen_at", "2030-01-01T00:00:00Z"}})
                  .status,
              403);
    // The reverse removal matters most: if it passed, the removed computer could throw out the one
    // that remains.
    EXPECT_EQ(revoke(second, firstDevice).status, 403);

    // The computer that removed it goes on as before.
    const auto mine = as(first, "GET", "/rest/v1/account_devices?revoked_at=is.null");
    ASSERT_EQ(mine.status, 200) << mine.body.toStdString();
    // Two devices were registered and one revoked, so the filter on revoked_at leaves one.
    EXPECT_EQ(mine.json.toArray().size(), 1);
    EXPECT_EQ(refresh(first.refreshToken).status, 200);
}

// The removed computer's socket stays open: its channels close at the removal, what
// changes after it never reaches it, and the token it still holds joins nothing.
TEST_F(RemovedDevice, ItsOpenRealtimeChannelsCloseAtTheRemoval) {
    const QJsonObject config{
        {"broadcast", QJsonObject{{"ack", false}, {"self", false}}},
        {"postgres_changes",
         QJsonArray{QJsonObject{{"event", "UPDATE"}, {"schema", "public"}, {"table", "profiles"},
                                {"filter", "id=eq." + first.id}}}},
        {"private", false}};
    // A failed ASSERT inside a lambda leaves only the lambda: the failure is recorded, but the
    // test body goes on with its next line.
    const auto subscribe = [&](test::RealtimeSocket& socket, const BackendUser& as, const QString& name) {
        ASSERT_TRUE(socket.open());
        const QJsonObject reply = socket.join(name, config, as.accessToken);
        ASSERT_EQ(reply.value("status"), "ok") << json(reply).toStdString();
        // The rename must not come before the subscription is ready, so the join's ok reply is not
        // enough and the system message is awaited too. Each socket has a single channel at this
        // point, so the first one found belongs to it.
        ASSERT_TRUE(socket.waitFor([](const QJsonObject& m) { return m.value("event") == "system"; }));
    };
    const auto rename = [&](const QString& name) {
        const auto r = backend.send("PATCH", "/rest/v1/profiles?id=eq." + first.id, json({{"display_name", name}}), {},
                                    first.accessToken);
        ASSERT_EQ(r.status / 100, 2) << r.body.toStdString();
    };
    // Matches on the new name because the socket keeps its old messages: a test for the event
    // alone would find the "Before" change again when looking for "After". The name is captured by
    // value, so the returned predicate doesn't depend on the argument's lifetime.
    const auto renamedTo = [](const QString& name) {
        return [name](const QJsonObject& m) {
            return m.value("event") == "postgres_changes" &&
                   test::changeData(m).value("record").toObject().value("display_name") == name;
        };
    };
    test::RealtimeSocket removed(backend);
    test::RealtimeSocket kept(backend);
    subscribe(removed, second, "removed-device");
    subscribe(kept, first, "kept-device");
    rename("Before");
    // Shows that this channel does deliver changes; without it, the silence after the removal
    // would prove nothing.
    ASSERT_TRUE(removed.waitFor(renamedTo("Before")));

    ASSERT_EQ(revoke(first, secondDevice).status / 100, 2);
    const auto closed = removed.waitFor([](const QJsonObject& m) {
        return m.value("event") == "phx_close" && m.value("topic") == "realtime:removed-device";
    });
    ASSERT_TRUE(closed);
    // The system message from subscribing is still in the list, so the status has to be compared
    // as well. The two waits search the same list, so either message may arrive first.
    const auto error = removed.waitFor([](const QJsonObject& m) { return m.value("event") == "system" &&
        m.value("payload").toObject().value("status") == "error"; });
    ASSERT_TRUE(error);
    EXPECT_TRUE(json(*error).contains("velm_code=device_removed")) << json(*error).toStdString();

    rename("After");
    // The kept socket is awaited first. Once it has the change, the server has sent it out, and
    // the 500 ms below only have to cover a late copy to the removed socket.
    ASSERT_TRUE(kept.waitFor(renamedTo("After")));
    EXPECT_FALSE(removed.waitFor(renamedTo("After"), 500));

    // Uses the same connection with a new topic: the join is refused by an error reply on a socket
    // that still carries messages.
    const QJsonObject again = removed.join("removed-again", config, second.accessToken);
    EXPECT_EQ(again.value("status"), "error");
    EXPECT_TRUE(json(again).contains("velm_code=device_removed")) << json(again).toStdString();
}

// Its old access token still has a valid signature: it signs no session out, the
// account's others least of all.
TEST_F(RemovedDevice, ItsOldTokenSignsNoSessionOut) {
    ASSERT_EQ(revoke(first, secondDevice).status / 100, 2);
    // Both "others" and "global" would reach the first computer's session if they passed; "local"
    // would end only the caller's own.
    for (const char* scope : {"others", "global", "local"}) {
        SCOPED_TRACE(scope);
        const auto out = as(second, "POST", QString("/auth/v1/logout?scope=") + scope);
        EXPECT_EQ(out.status, 403) << out.body.toStdString();
        EXPECT_EQ(out.json["error_code"].toString(), "session_not_found") << out.body.toStdString();
    }
    // Comes after all three attempts, so a successful refresh shows that none of them ended the
    // first session. The steps below go on with the tokens from this answer.
    const auto kept = refresh(first.refreshToken);
    ASSERT_EQ(kept.status, 200) << kept.body.toStdString();
    // The owner's own sign-out of the others passes.
    EXPECT_EQ(backend.send("POST", "/auth/v1/logout?scope=others", {}, {}, kept.json["access_token"].toString()).status,
              204);
    // The sign-out of the others has to spare the session that asked for it.
    EXPECT_EQ(refresh(kept.json["refresh_token"].toString()).status, 200);
}

// Nor does it run a function as the account, or post on a private topic of the account.
TEST_F(RemovedDevice, ItsOldTokenRunsNoFunctionAndPostsNoBroadcast) {
    // The account's device-link topic, open for writing while a link is under way.
    const QString topic = "provision:" + first.id;
    ASSERT_EQ(as(first, "POST", "/rest/v1/rpc/begin_device_link", {{"p_rid", "ABCDEFGH"}}).status / 100, 2);
    test::RealtimeSocket listener(backend);
    ASSERT_TRUE(listener.open());
    const QJsonObject config{{"broadcast", QJsonObject{{"ack", false}, {"self", false}}}, {"private", true}};
    // The listener joins with the first computer's token, so the removal of the second doesn't
    // close its channel and it can witness what gets through.
    ASSERT_EQ(listener.join(topic, config, first.accessToken).value("status"), "ok");
    // Posts over HTTP, not through a socket. A 202 only says that the message was accepted, so
    // delivery is checked separately at the listener, by the mark.
    const auto post = [&](const BackendUser& from, const QString& mark) {
        const QJsonObject message{{"topic", topic}, {"event", "offer"}, {"private", true},
                                  {"payload", QJsonObject{{"from", mark}}}};
        return backend.send("POST", "/realtime/v1/api/broadcast", json({{"messages", QJsonArray{message}}}), {},
                            from.accessToken);
    };
    // A pushed broadcast wraps the sender's message: the outer payload holds the event and an
    // inner payload, and the mark is in the inner one.
    const auto marked = [](const QString& mark) {
        return [mark](const QJsonObject& m) {
            return m.value("payload").toObject().value("payload").toObject().value("from") == mark;
        };
    };
    // The function call and the post both pass with the second token before the removal, so the
    // 403s after it can't come from a malformed request or a closed topic.
    ASSERT_EQ(as(second, "POST", "/functions/v1/echo", {{"before", true}}).status, 200);
    ASSERT_EQ(post(second, "before").status, 202);
    ASSERT_TRUE(listener.waitFor(marked("before")));

    ASSERT_EQ(revoke(first, secondDevice).status / 100, 2);
    const auto ran = as(second, "POST", "/functions/v1/echo", {{"after", true}});
    EXPECT_EQ(ran.status, 403) << ran.body.toStdString();
    EXPECT_TRUE(ran.body.contains("velm_code=device_removed")) << ran.body.toStdString();
    const auto posted = post(second, "removed");
    EXPECT_EQ(posted.status, 403) << posted.body.toStdString();
    EXPECT_TRUE(posted.body.contains("velm_code=device_removed")) << posted.body.toStdString();

    const auto own = as(first, "POST", "/functions/v1/echo", {{"after", true}});
    EXPECT_EQ(own.status, 200) << own.body.toStdString();
    // The echoed sub shows that the function ran as this account, not merely that it answered.
    EXPECT_EQ(own.json["sub"].toString(), first.id);
    EXPECT_EQ(post(first, "kept").status, 202);
    // "kept" is posted after "removed", so by the time it arrives a delivered "removed" would
    // normally be there too; the 300 ms below allow for one that was overtaken.
    EXPECT_TRUE(listener.waitFor(marked("kept")));
    EXPECT_FALSE(listener.waitFor(marked("removed"), 300));
}

// One device renames another's row; the row stays the other device's sign-in, so its
// removal signs the other device out, not the one that renamed it.
TEST_F(RemovedDevice, RenamingAnotherDevicesRowTakesNotItsSignIn) {
    const auto renamed = as(second, "PATCH", "/rest/v1/account_devices?device_id=eq." + firstDevice,
                            {{"display_name", "Renamed"}});
    ASSERT_EQ(renamed.status / 100, 2) << renamed.body.toStdString();
    // Reads the returned row to be sure that one was changed, since a PATCH whose filter matches
    // no row can also answer with success.
    ASSERT_EQ(renamed.json[0]["display_name"].toString(), "Renamed");
    // The roles are swapped here: second removes first. If the rename had tied the row to the
    // session that wrote it last, this would sign out second, and the checks below would fail both
    // ways.
    ASSERT_EQ(revoke(second, firstDevice).status / 100, 2);

    const auto removed = refresh(first.refreshToken);
    EXPECT_EQ(removed.status, 400) << removed.body.toStdString();
    EXPECT_TRUE(removed.body.contains("velm_code=device_removed")) << removed.body.toStdString();
    EXPECT_EQ(as(first, "GET", "/rest/v1/account_devices?select=device_id").status, 403);
    EXPECT_EQ(as(second, "GET", "/rest/v1/account_devices?select=device_id").status, 200);
    EXPECT_EQ(refresh(second.refreshToken).status, 200);
}

// The last device's removal, not yet committed, while a new device registers and claims the
// account's key: the claim waits for the removal and then finds the key it left inactive.
TEST_F(RemovedDevice, AClaimDuringTheLastRemovalLeavesTheClaimedKeyActive) {
    const BackendUser peer = backend.signUp("Peer");
    const QString key = onlyTheFirstWithAKey();
    ASSERT_FALSE(key.isEmpty());
    const BackendUser third = signInAgain();

    // A transaction has to stay open across the steps below, which separate HTTP requests can't
    // do, so the removal runs on its own database connection.
    devserver::PgConnection removal(test::LocalServer::ownerConninfo());
    removal.exec("BEGIN");
    // The third argument of set_config makes both settings local to the transaction. They
    // therefore have to come after BEGIN, and they end with it. The procedure then sees the role
    // and claims of the first computer's token.
    removal.exec("SELECT set_config('role', 'authenticated', true), set_config('request.jwt.claims', $1, true)",
                 {json(test::claimsOf(first.accessToken))});
    removal.exec("SELECT public.revoke_account_device($1)", {firstDevice.toUtf8()});
    // Identifies this connection in pg_locks, so the watcher can tell that the claim waits for
    // this transaction and not for some other one.
    const QByteArray removalPid = *removal.exec("SELECT pg_backend_pid()::text").rows[0][0];

    const QString thirdDevice = newId();
    // Registering must succeed while the removal is still open; only the claim is expected to
    // wait.
    ASSERT_EQ(addDevice(third, thirdDevice).status, 201);
    // Written by the worker thread and read only after wait() has returned, so it needs no lock.
    int claimed = 0;
    std::unique_ptr<QThread> claim(QThread::create([&] {
        // The thread has its own client because its request may block until the COMMIT, which the
        // main thread has still to send.
        BackendClient own;
        claimed = own.send("POST", "/rest/v1/rpc/claim_identity_key",
                           json({{"p_key_id", key}, {"p_device_id", thirdDevice}}), {}, third.accessToken)
                      .status;
    }));
    claim->start();
    // Until the claim has either finished or waits for a lock the removal holds.
    devserver::PgConnection watch(test::LocalServer::ownerConninfo());
    // Joins pg_locks to itself: w is an advisory lock somebody waits for, h the same lock granted
    // to the removal's connection. The three compared columns carry an advisory lock's key. The
    // result comes back as text, so true is "t".
    const auto waitsForRemoval = [&] {
        return watch
                   .exec("SELECT EXISTS (SELECT 1 FROM pg_locks w JOIN pg_locks h ON h.locktype = w.locktype"
                         " AND h.classid = w.classid AND h.objid = w.objid AND h.objsubid = w.objsubid"
                         " WHERE w.locktype = 'advisory' AND NOT w.granted AND h.granted AND h.pid = $1::int)",
                         {removalPid})
                   .rows[0][0] == SqlValue("t");
    };
    // Committing before the claim has reached the lock would lose the overlap this test is about.
    // A claim that finishes without waiting is let through as well, and the key count at the end
    // decides.
    ASSERT_TRUE(test::pumpUntil([&] { return claim->isFinished() || waitsForRemoval(); }));
    removal.exec("COMMIT");
    ASSERT_TRUE(claim->wait(10000));
    EXPECT_EQ(claimed / 100, 2);
    // The removal deactivates the key and the claim must make it active again, so one is left. A
    // claim that had read the key's state before the COMMIT could end with 0.
    EXPECT_EQ(activeKeys(peer, first.id), 1);
}

// The count goes 1, 1, 0: after the reset, after a device without the key leaves, and after the
// last device leaves.
TEST_F(RemovedDevice, TheLastDeviceLeavingTakesTheAccountKeyWithIt) {
    const BackendUser peer = backend.signUp("Peer");
    ASSERT_FALSE(onlyTheFirstWithAKey().isEmpty());
    // Also shows that the peer can read the key at all, so that the 0 at the end means an inactive
    // key and not a refused read.
    ASSERT_EQ(activeKeys(peer, first.id), 1);

    // A third computer joins and signs out again: the first still holds the key.
    const BackendUser third = signInAgain();
    const QString thirdDevice = newId();
    ASSERT_EQ(addDevice(third, thirdDevice).status, 201);
    // The third computer never claimed the key, so its leaving must not touch it.
    ASSERT_EQ(revoke(third, thirdDevice).status / 100, 2);
    EXPECT_EQ(activeKeys(peer, first.id), 1);

    // The last one signing out leaves senders with no key to encrypt to.
    ASSERT_EQ(revoke(first, firstDevice).status / 100, 2);
    EXPECT_EQ(activeKeys(peer, first.id), 0);
}

// A deleted account's token still carries a valid signature: what it would write, no live
// account would own or could remove. A live account doing the same is served.
TEST(DeletedAccount, ItsOldTokenWritesNothing) {
    BackendClient backend;
    const BackendUser gone = backend.signUp("Gone");
    const BackendUser live = backend.signUp("Live");
    // The account deletes itself with its own token, and gone keeps that token for the attempts
    // below.
    const auto deleted = backend.send("POST", "/rest/v1/rpc/delete_own_account", json({}), {}, gone.accessToken);
    ASSERT_EQ(deleted.status / 100, 2) << deleted.body.toStdString();

    // Each attempt takes the account as a parameter, so the deleted and the live one send the same
    // request and differ only in id and token.
    struct Case {
        const char* name;
        std::function<test::BackendResponse(const BackendUser&)> attempt;
    };
    const QList<Case> cases{
        {"a device row",
         [&](const BackendUser& as) {
             // newId() runs at each call, so the live account's row can't clash with anything the
             // deleted one tried to write.
             return backend.send("POST", "/rest/v1/account_devices",
                                 json({{"device_id", newId()}, {"user_id", as.id}, {"platform", "linux"},
                                       {"origin", "bootstrap"}}),
                                 {}, as.accessToken);
         }},
        {"a key",
         [&](const BackendUser& as) {
             return backend.send("POST", "/rest/v1/user_public_keys",
                                 json({{"key_id", newId()}, {"user_id", as.id}, {"public_key", test::kPublishedTestKey}}),
                                 {}, as.accessToken);
         }},
        {"an upload",
         [&](const BackendUser& as) {
             // The path starts with the account's own id, so the upload goes to a folder of its
             // own. The body is just the four letters "jpeg"; the type comes from the header.
             return backend.send("POST", "/storage/v1/object/avatars/" + as.id + "/avatar_1.jpg", "jpeg",
                                 {{"Content-Type", "image/jpeg"}}, as.accessToken);
         }},
        {"a device link",
         [&](const BackendUser& as) {
             return backend.send("POST", "/rest/v1/rpc/begin_device_link", json({{"p_rid", "ABCDEFGH"}}), {},
                                 as.accessToken);
         }},
        {"a function",
         [&](const BackendUser& as) { return backend.send("POST", "/functions/v1/echo", "{}", {}, as.accessToken); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = c.attempt(gone);
        EXPECT_EQ(refused.status, 403) << refused.body.toStdString();
        EXPECT_TRUE(refused.body.contains("velm_code=account_deleted")) << refused.body.toStdString();
        // The live account's success shows that the request itself is valid, which leaves the
        // deletion as the reason for the refusal above.
        const auto served = c.attempt(live);
        EXPECT_EQ(served.status / 100, 2) << served.body.toStdString();
    }
    const QJsonObject config{{"broadcast", QJsonObject{{"self", false}}}, {"private", true}};
    test::RealtimeSocket socket(backend);
    ASSERT_TRUE(socket.open());
    const QJsonObject refused = socket.join("provision:" + gone.id, config, gone.accessToken);
    EXPECT_EQ(refused.value("status"), "error");
    EXPECT_TRUE(json(refused).contains("velm_code=account_deleted")) << json(refused).toStdString();
    // Joins on the socket that was just refused: the refusal concerns one channel and leaves the
    // connection usable.
    EXPECT_EQ(socket.join("provision:" + live.id, config, live.accessToken).value("status"), "ok");

    devserver::PgConnection owner(test::LocalServer::ownerConninfo());
    // Looks in the tables themselves, as a refusal could still have left a row behind. The four
    // counts can't be negative, so their sum is 0 only if each of them is. The live account's rows
    // are left out by the id.
    const auto left = owner.exec("SELECT (SELECT count(*) FROM public.account_devices WHERE user_id = $1::uuid)"
                                 " + (SELECT count(*) FROM public.user_public_keys WHERE user_id = $1::uuid)"
                                 " + (SELECT count(*) FROM storage.objects WHERE owner = $1::uuid)"
                                 " + (SELECT count(*) FROM public.device_link_starts WHERE user_id = $1::uuid)",
                                 {gone.id.toUtf8()});
    EXPECT_EQ(left.rows[0][0], SqlValue("0"));

    // A hosted project's servers hand any well-signed token on: the link start refuses it itself.
    for (const BackendUser* as : {&gone, &live}) {
        devserver::PgConnection direct(test::LocalServer::ownerConninfo());
        direct.exec("BEGIN");
        direct.exec("SELECT set_config('role', 'authenticated', true), set_config('request.jwt.claims', $1, true)",
                    {json(test::claimsOf(as->accessToken))});
        // Stays empty when the call raises nothing, which is the result expected for the live
        // account.
        QString refusal;
        try {
            direct.exec("SELECT public.begin_device_link('JKMNPQRS')");
        } catch (const devserver::PgError& e) {
            refusal = e.message;
        }
        // After an error Postgres accepts nothing more in the transaction until it ends. For the
        // live account the rollback also discards the link it has just started.
        direct.exec("ROLLBACK");
        if (as == &gone) {
            EXPECT_TRUE(refusal.contains("velm_code=account_deleted")) << refusal.toStdString();
        } else {
            EXPECT_TRUE(refusal.isEmpty()) << refusal.toStdString();
        }
    }
}

}  // namespace
