/*
 * Runs two accounts against a local backend and checks that what one encrypts the other can read,
 * first as direct texts and then as a group key. Each account gets its own client, key store and
 * query counter, and encryption services built for it share those three. The test is one sequence
 * in which later steps lean on earlier ones: the first text fills the key stores, the restart and
 * the key replacement are judged by how far the counters move, and the group steps reuse both
 * accounts. A third account then shows that an outsider gets no rows.
 */
#include "backend/devserver/jwt.h"
#include "core/async.h"
#include "core/clock.h"
#include "platform/secure_store.h"
#include "supabase/errors.h"
#include "supabase/supabase_client.h"
#include "tests/backend/chat/run_once.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/identity/supabase_device_registry_backend.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;
using velm::test::runOnce;
using velm::test::runTask;

namespace {

// One account signed in to the local backend on a device of its own.
struct SignedInDevice {
    test::BackendUser user;
    // Encryption keys live apart from the login session, so a new service can be given the same
    // keys while the client stays signed in.
    platform::InMemorySecureStore keys;
    platform::InMemorySecureStore sessionStore;
    // Members are destroyed in reverse order, so the service goes before the client and key store
    // it points to, and the client before its session store.
    std::unique_ptr<supabase::SupabaseClient> client;
    // Shared rather than plain, because each query function keeps its own copy of the pointer and
    // still counts into the same number.
    std::shared_ptr<int> queries = std::make_shared<int>(0);
    std::unique_ptr<EncryptionService> service;

    // The label and both numbers passed by the caller are ignored; only the operation and the
    // counter reach runOnce.
    SupabaseEncryptionBackend::ResilientQuery query() {
        auto calls = queries;
        return [calls](QString, std::function<QCoro::Task<QJsonValue>()> operation, int, qint64) {
            return runOnce(calls, std::move(operation));
        };
    }
    // Copies the raw client pointer at the time of the call, so the client must exist before this
    // runs and must outlive the returned function.
    SupabaseEncryptionBackend::ClientSource source() {
        auto* c = client.get();
        return [c]() -> supabase::SupabaseClient& { return *c; };
    }
    // Builds a new service and backend over the same key store and counter, which imitates a
    // restart: whatever the old service held only in memory is absent here.
    std::unique_ptr<EncryptionService> freshService() {
        return std::make_unique<EncryptionService>(std::make_shared<SupabaseEncryptionBackend>(query(), source()),
                                                   &keys);
    }
};

class EncryptionOnDevserver : public ::testing::Test {
protected:
    // The client is created before freshService, since source() copies its pointer. The device is
    // on the heap, so the addresses handed out here stay valid when ownership moves to the caller.
    std::unique_ptr<SignedInDevice> signIn(const QString& prefix) {
        auto device = std::make_unique<SignedInDevice>();
        device->user = backend.signUp(prefix);
        supabase::SupabaseClientOptions options;
        options.secureStore = &device->sessionStore;
        device->client = std::make_unique<supabase::SupabaseClient>(QUrl(backend.url()),
                                                                     QString::fromLatin1(backend.anonKey()), options);
        runTask(device->client->auth().signInWithPassword(device->user.email, device->user.password));
        device->service = device->freshService();
        return device;
    }
    test::BackendResponse post(const test::BackendUser& user, const QString& path, const QJsonValue& body,
                               bool returnRows = true) {
        // An array is sent as an array; any other value goes through toObject, so a string or
        // number would be sent as an empty object.
        const QByteArray bytes = body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                                                : QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
        // With return=representation the reply carries the inserted rows, which callers need to
        // read a generated id; return=minimal leaves them out.
        return backend.send("POST", path, bytes,
                            {{"Prefer", returnRows ? "return=representation" : "return=minimal"}}, user.accessToken);
    }

    test::TempDir dir;
    test::BackendClient backend;
};

TEST_F(EncryptionOnDevserver, TextsGroupKeysAndARepublishedKeyBetweenTwoAccounts) {
    auto a = signIn("EncA");
    auto b = signIn("EncB");
    EXPECT_EQ(runTask(a->service->resolveIdentityState(a->user.id)), IdentityState::virginAccount);
    EXPECT_EQ(runTask(b->service->resolveIdentityState(b->user.id)), IdentityState::virginAccount);
    const QString conversation = QUuid::createUuid().toString(QUuid::WithoutBraces);

    // A encrypts for B and B decrypts.
    const auto first = runTask(a->service->encryptMessage("Treffen um acht", a->user.id, b->user.id, conversation));
    EXPECT_EQ(runTask(b->service->decryptMessage(first, b->user.id, a->user.id, conversation)),
              QStringLiteral("Treffen um acht"));

    // A fresh instance decrypts from the store without asking the backend.
    const int before = *b->queries;
    auto restarted = b->freshService();
    EXPECT_EQ(runTask(restarted->decryptMessage(first, b->user.id, a->user.id, conversation)),
              QStringLiteral("Treffen um acht"));
    EXPECT_EQ(*b->queries, before);

    // B replaces its key (version 2); A's next decrypt fails once, refreshes and succeeds.
    DeviceRegistryService registry(std::make_shared<SupabaseDeviceRegistryBackend>(b->query(), b->source()), &b->keys);
    // The registry is a local object installed by address, so it must be removed before this test
    // returns.
    DeviceRegistryService::install(&registry);
    const auto reset = runTask(b->service->resetAccountIdentity(b->user.id));
    // Removed before the assertion below, because a failing ASSERT leaves the function at once and
    // would skip the removal.
    DeviceRegistryService::install(nullptr);
    ASSERT_TRUE(reset.keyId) << (reset.failure ? identityResetFailureName(*reset.failure).toStdString() : "");
    const auto second = runTask(b->service->encryptMessage("Neuer Schlüssel", b->user.id, a->user.id, conversation));
    // Taken after B has encrypted; the counters are per device, so only A's own queries enter the
    // difference.
    const int beforeRefresh = *a->queries;
    EXPECT_EQ(runTask(a->service->decryptMessage(second, a->user.id, b->user.id, conversation)),
              QStringLiteral("Neuer Schlüssel"));
    // The cached old key fails, one fetch of the new key, and the second attempt succeeds.
    EXPECT_EQ(*a->queries - beforeRefresh, 1);

    // A group of A and B: C reads neither its epochs nor its wraps.
    const auto created = post(a->user, "/rest/v1/conversations", QJsonObject{{"is_group", true}});
    // Stops here on failure, since the group id used by every later step comes from this reply.
    ASSERT_EQ(created.status, 201) << created.body.toStdString();
    const QString group = created.json.toArray().first()["id"].toString();
    ASSERT_EQ(post(a->user, "/rest/v1/participants",
                   QJsonObject{{"conversation_id", group}, {"user_id", a->user.id}, {"role", "admin"}}, false)
                  .status,
              201);
    // B joins as an accepted invitation would put him in: a row the server writes.
    const qint64 now = core::clock().nowMs() / 1000;
    // Token times are in seconds, hence the division by 1000 above: a clock of 1700000000000 ms
    // gives iat 1700000000 and exp 1700000600, ten minutes later.
    const QString server = QString::fromLatin1(
        devserver::signJwt({{"role", "service_role"}, {"iat", now}, {"exp", now + 600}}, backend.secret()));
    const auto joined = backend.send("POST", "/rest/v1/participants",
                                     QJsonDocument(QJsonObject{{"conversation_id", group}, {"user_id", b->user.id}})
                                         .toJson(QJsonDocument::Compact),
                                     {}, server);
    ASSERT_EQ(joined.status, 201) << joined.body.toStdString();
    EXPECT_TRUE(runTask(a->service->bootstrapGroupEpochOneIfAbsent(group, a->user.id, {a->user.id, b->user.id}))
                    .isEmpty());
    // Each side loads epoch 1 through its own service and key store, so equal results mean both
    // hold the same group key.
    EXPECT_EQ(runTask(b->service->loadOrFetchGroupSymmetricKey(group, b->user.id, 1)),
              runTask(a->service->loadOrFetchGroupSymmetricKey(group, a->user.id, 1)));

    // C needs no client or keys, as its access token is enough for plain REST reads.
    const auto c = backend.signUp("EncC");
    for (const char* table : {"group_encryption_epochs", "group_key_wraps"}) {
        SCOPED_TRACE(table);
        const auto rows = backend.send("GET", QStringLiteral("/rest/v1/") + table + "?conversation_id=eq." + group, {},
                                       {}, c.accessToken);
        // The read is answered normally but with no rows, so the outsider sees an empty table
        // rather than an error.
        EXPECT_EQ(rows.status, 200);
        EXPECT_EQ(rows.json.toArray().size(), 0);
        // The same request as A must return rows; otherwise C's empty result could simply mean
        // that nothing had been stored.
        const auto own = backend.send("GET", QStringLiteral("/rest/v1/") + table + "?conversation_id=eq." + group,
                                      {}, {}, a->user.accessToken);
        EXPECT_GT(own.json.toArray().size(), 0);
    }
}

}  // namespace
