// The project's own backend client against the local backend: realtime channels,
// storage and functions as the application uses them.
#include "tests/backend/http/backend_client.h"

#include "supabase/supabase_client.h"

#include "platform/secure_store.h"
#include "tests/support/event_wait.h"
#include "tests/support/task_runner.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace velm;

namespace {

// Takes the Supabase client through realtime, storage and functions with a real signed-in user.
// The fixture signs the user up with the plain test client, signs the same user in with the client
// under test and gives that token to its realtime part. Results arrive asynchronously: runTask
// drives a task to its result, while waitUntil waits for callbacks to fill the test's local
// variables.
class BackendClientInterop : public ::testing::Test {
protected:
    BackendClientInterop()
        : client(QUrl(backend.url()), QString::fromUtf8(backend.anonKey()),
                 supabase::SupabaseClientOptions{std::make_shared<supabase::QtHttpTransport>(), &store}) {
        user = backend.signUp("Interop");
        test::runTask(client.auth().signInWithPassword(user.email, user.password));
        client.realtime().setAuth(user.accessToken);
    }

    // Members are built in this order, and client must come last: its constructor reads the
    // address and key from backend and is given a pointer to store.
    test::BackendClient backend;
    test::BackendUser user;
    platform::InMemorySecureStore store;
    supabase::SupabaseClient client;
};

}  // namespace

TEST_F(BackendClientInterop, RealtimeChannelSubscribesAndHearsRowsAndBroadcasts) {
    // Empty until the subscribe callback has run, which tells "no answer yet" from an answer of
    // any kind.
    std::optional<supabase::ChannelStatus> status;
    QList<supabase::PostgresChangePayload> changes;
    QList<QJsonObject> broadcasts;
    auto channel = client.realtime().channel("interop-" + user.id);
    channel->onPostgresChanges(supabase::PostgresChangeEvent::insert, "public", "devserver_test_feed", {},
                               [&](const supabase::PostgresChangePayload& p) { changes.append(p); });
    channel->onBroadcast("ping", [&](const QJsonObject& m) { broadcasts.append(m); });
    // Both handlers are registered before subscribing, so they are in place when the first events
    // arrive.
    channel->subscribe([&](supabase::ChannelStatus s, const std::optional<QString>&) { status = s; });
    ASSERT_TRUE(test::waitUntil([&]() { return status.has_value(); }));
    ASSERT_EQ(*status, supabase::ChannelStatus::subscribed);

    const auto r = backend.send("POST", "/rest/v1/devserver_test_feed", R"([{"body":"for the client"}])", {}, user.accessToken);
    ASSERT_EQ(r.status, 201) << r.body.toStdString();
    ASSERT_TRUE(test::waitUntil([&]() { return !changes.isEmpty(); }));
    EXPECT_EQ(changes[0].eventType, "INSERT");
    EXPECT_EQ(changes[0].newRecord.value("body").toString(), "for the client");
    // The inserted row names no owner; the backend filled in the account whose token made the
    // request.
    EXPECT_EQ(changes[0].newRecord.value("owner_id").toString(), user.id);

    const QJsonArray messages{QJsonObject{{"topic", "interop-" + user.id}, {"event", "ping"}, {"payload", QJsonObject{{"n", 1}}}}};
    const auto posted = test::runTask(client.realtime().broadcast(messages));
    EXPECT_EQ(posted.status, 202);
    ASSERT_TRUE(test::waitUntil([&]() { return !broadcasts.isEmpty(); }));
    // The handler gets the whole message, so the number sits in its inner payload.
    EXPECT_EQ(broadcasts[0].value("payload").toObject().value("n"), 1);
    EXPECT_EQ(test::runTask(client.realtime().removeChannel(channel)), supabase::ChannelResponse::ok);
}

TEST_F(BackendClientInterop, StorageAndFunctionsClientsWork) {
    const QString path = user.id + "/interop.bin";
    auto storage = client.storage();
    EXPECT_EQ(test::runTask(storage.upload("devserver_test_private", path, "bytes")), "devserver_test_private/" + path);
    EXPECT_TRUE(test::runTask(storage.exists("devserver_test_private", path)));
    EXPECT_EQ(test::runTask(storage.download("devserver_test_private", path)), "bytes");
    // Takes a list of paths and answers with the removed objects, hence one entry.
    EXPECT_EQ(test::runTask(storage.remove("devserver_test_private", {path})).toArray().size(), 1);
    EXPECT_FALSE(test::runTask(storage.exists("devserver_test_private", path)));

    const auto answer = test::runTask(client.functions().invoke("echo", QJsonObject{{"x", 1}}));
    EXPECT_EQ(answer.status, 200);
    // The returned subject is the user's id, although the call passes only x, so invoke sent the
    // signed-in identity along.
    EXPECT_EQ(answer.data.toObject().value("sub").toString(), user.id);
}
