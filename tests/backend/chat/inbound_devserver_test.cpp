// The receiving side against the local backend: A really sends a row as the sending device
// would, B's inbound path ingests it, stores it delivered and acknowledges it, and A's row
// on the server follows.
#include "core/clock.h"
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/json_text.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/status/delivery_acknowledgment_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/inbound/inbound_message_router.h"
#include "velm_chat/services/inbound/supabase_inbound_backend.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/status/message_status_store.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;
using test::runTask;
using test::json;

namespace {

// The two accounts are kept apart by how they reach the backend. B goes through the process-wide
// SupabaseClient, ChatSession and DatabaseService, while A has a client object, session store and
// key store of its own. Code that falls back to the shared client therefore acts as B, and
// whatever should act as A needs aliceClient or A's access token.
class InboundOnDevserver : public ::testing::Test {
protected:
    // The in-class member initialisers have already run when this body starts, so the status
    // manager exists before B is signed up. The body then goes in order: accounts, shared client,
    // sign-in, chat session, current user, and the services built on them.
    InboundOnDevserver() {
        alice = backend.signUp("InA");
        bob = backend.signUp("InB");
        // This thread's client is B's device.
        supabase::SupabaseClientOptions options;
        options.secureStore = &bobSession;
        runTask(supabase::SupabaseClient::initialize(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), options));
        runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(bob.email, bob.password));
        // The chat database is opened under B's id, so the rows the test reads back through
        // ChatSession belong to the receiving account.
        runTask(ChatSession::install(AccountId(bob.id), SessionOwner::host));
        DatabaseService::instance().initializeCurrentUser("InB", std::nullopt, bob.id, "inb_user");
        // This state is shared by the whole process. It is reset here and again in the destructor
        // so that nothing carries over between tests.
        status_update_rpc::resetGate();
        // A's device: a client and keys of its own.
        supabase::SupabaseClientOptions aliceOptions;
        aliceOptions.secureStore = &aliceSession;
        aliceClient = std::make_unique<supabase::SupabaseClient>(QUrl(backend.url()),
                                                                 QString::fromLatin1(backend.anonKey()), aliceOptions);
        runTask(aliceClient->auth().signInWithPassword(alice.email, alice.password));
        // The lambda below holds a raw pointer, which stays valid because aliceClient is declared
        // before aliceKeys and so is destroyed after it.
        auto* client = aliceClient.get();
        aliceKeys = std::make_unique<EncryptionService>(
            std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService(),
                                                        [client]() -> supabase::SupabaseClient& { return *client; }),
            &aliceKeyStore);
        // No client source is passed here, unlike for A, so B's keys go through the shared client
        // that is signed in as B.
        bobKeys = std::make_unique<EncryptionService>(std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService()), &bobKeyStore);
        inboundBackend = std::make_unique<SupabaseInboundBackend>(*bobKeys);
    }
    // The router goes first because it was built over references to the services and the session.
    // The session is closed while the client still exists, and the client is disposed before the
    // secure store it was given is destroyed with the members.
    ~InboundOnDevserver() override {
        router.reset();
        runTask(ChatSession::uninstall());
        supabase::SupabaseClient::dispose();
        status_update_rpc::resetGate();
    }

    test::BackendResponse get(const test::BackendUser& user, const QString& path) {
        return backend.send("GET", path, {}, {}, user.accessToken);
    }
    // The query answers with a JSON array. When no row matches, or the user may not read it,
    // first() on the empty array gives an undefined value and the result is an empty object, so
    // callers can test isEmpty().
    QJsonObject serverRow(const test::BackendUser& user, const QString& id) {
        return get(user, "/rest/v1/messages?id=eq." + id).json.toArray().first().toObject();
    }

    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    test::BackendUser alice;
    test::BackendUser bob;
    platform::InMemorySecureStore bobSession;
    platform::InMemorySecureStore aliceSession;
    platform::InMemorySecureStore aliceKeyStore;
    platform::InMemorySecureStore bobKeyStore;
    std::unique_ptr<supabase::SupabaseClient> aliceClient;
    std::unique_ptr<EncryptionService> aliceKeys;
    std::unique_ptr<EncryptionService> bobKeys;
    // The id is read when the source is called, not when it is built. That matters because this
    // initialiser runs before the constructor body has assigned bob.
    SignedInUserSource signedIn = [this] { return std::optional<QString>(bob.id); };
    DeliveryAcknowledgmentService acknowledgments{signedIn};
    ChatDatabaseStatusStore statusStore{DatabaseService::instance()};
    // It takes the store, the acknowledgements and the user source declared above it, so those
    // must stay earlier in the class.
    MessageStatusManager statusManager{statusStore, acknowledgments, nullptr, signedIn};
    std::unique_ptr<SupabaseInboundBackend> inboundBackend;
    // The router takes this set from outside; declared before the router, it outlives it.
    InFlightIds refreshInFlight;
    std::unique_ptr<InboundMessageRouter> router;
};

TEST_F(InboundOnDevserver, ARowTheSenderInsertedIsStoredDeliveredAndTheSendersRowFollows) {
    // Both identities are settled before anything is encrypted, since A seals the text for B. Both
    // accounts were signed up moments ago, so virginAccount is the expected state for each.
    EXPECT_EQ(runTask(aliceKeys->resolveIdentityState(alice.id)), IdentityState::virginAccount);
    EXPECT_EQ(runTask(bobKeys->resolveIdentityState(bob.id)), IdentityState::virginAccount);
    // The function is called with A's token and answers with a bare JSON string, the conversation
    // id. The status is asserted because nothing below can work without that id.
    const auto direct = backend.send("POST", "/rest/v1/rpc/get_or_create_direct_conversation",
                                     json({{"user1_id", alice.id}, {"user2_id", bob.id}}), {}, alice.accessToken);
    ASSERT_EQ(direct.status, 200) << direct.body.toStdString();
    const QString conversation = direct.json.toString();

    // A sends "hello" as its device would: encrypted, only ciphertext on the server.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const EncryptedData sealed = runTask(aliceKeys->encryptMessage("hello", alice.id, bob.id, conversation));
    // The readable column is sent empty and the text travels in encrypted_content, with the IV
    // inside encryption_metadata. With return=minimal the server answers 201 and no row, so the
    // checks below read the row back separately.
    const auto inserted = backend.send("POST", "/rest/v1/messages",
                                       json({{"id", id},
                                             {"conversation_id", conversation},
                                             {"sender_id", alice.id},
                                             {"content", ""},
                                             {"encrypted_content", sealed.encryptedContent},
                                             {"encryption_metadata", QJsonObject{{"iv", sealed.iv}}},
                                             {"is_encrypted", true},
                                             {"message_type", "text"},
                                             {"status", "sent"}}),
                                       {{"Prefer", "return=minimal"}}, alice.accessToken);
    ASSERT_EQ(inserted.status, 201) << inserted.body.toStdString();
    EXPECT_EQ(serverRow(alice, id).value("status").toString(), QStringLiteral("sent"));
    EXPECT_FALSE(serverRow(alice, id).value("content").toString().contains("hello"));

    // B's inbound path gets the row as B may read it.
    InboundServices services{DatabaseService::instance(), *bobKeys, statusManager, acknowledgments, *inboundBackend,
                             signedIn, [this] { return QUrl(backend.url()); }, {}, {}};
    router = std::make_unique<InboundMessageRouter>(services, refreshInFlight, nullptr, nullptr, nullptr);
    // The row is fetched with B's token, so an empty object here would mean that B cannot read
    // what A inserted.
    const QJsonObject row = serverRow(bob, id);
    ASSERT_FALSE(row.isEmpty());
    EXPECT_EQ(runTask(router->ingest(row, false)), IncomingResult::ingested);

    const auto stored = ChatSession::requireDb().getMessageById(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->content, QStringLiteral("hello"));
    // The fetched row still said "sent"; "delivered" is the status the inbound path gave the local
    // copy.
    EXPECT_EQ(stored->status, QStringLiteral("delivered"));
    EXPECT_EQ(stored->senderId, alice.id);
    const auto chat = ChatSession::requireDb().getChatById(conversation);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->participantId, alice.id);
    // The test passes A's name nowhere to B's side, so a non-empty name shows that ingesting the
    // row also stored a profile for the sender.
    EXPECT_EQ(ChatSession::requireDb().getUserById(alice.id)->displayName.isEmpty(), false);

    // The acknowledgement reaches the server: A's row is delivered.
    QString status;
    // The acknowledgement may land after ingest has returned, so A's row is polled: up to 100
    // rounds of 50 ms, about 5 seconds plus the requests, ending early once the status has
    // changed.
    for (int i = 0; i < 100 && status != u"delivered"; ++i) {
        runTask(core::sleep(50));
        status = serverRow(alice, id).value("status").toString();
    }
    EXPECT_EQ(status, QStringLiteral("delivered"));

    // The same row again (the catch-up sync after the realtime delivery) changes nothing.
    EXPECT_EQ(runTask(router->ingest(row, true)), IncomingResult::skipped);
}

}  // namespace
