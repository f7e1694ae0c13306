// A sends a text to B in their direct conversation through the messaging service, against
// the local backend: the row is stored locally before any request, and the server row
// holds ciphertext only.
#include "backend/devserver/pg_connection.h"
#include "core/async.h"
#include "platform/secure_store.h"
#include "supabase/errors.h"
#include "supabase/http_transport.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/local_server.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/messaging/message_channels.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;
using test::runTask;

namespace {

QCoro::Task<QueryResult<QJsonValue>> runOnce(std::function<QCoro::Task<QJsonValue>()> operation) {
    QString error;
    try {
        auto value = co_await operation();
        co_return QueryResult<QJsonValue>::succeeded(value);
    } catch (const supabase::PostgrestException& e) {
        if (e.isUniqueViolation()) throw;
        error = e.toString();
    } catch (...) {
        error = core::currentExceptionText();
    }
    co_return QueryResult<QJsonValue>::failed(error);
}

// The real transport, with a look at the local row whenever a message insert leaves.
class WatchingTransport final : public supabase::HttpTransport {
public:
    QCoro::Task<supabase::HttpResponse> send(supabase::HttpRequest request) override {
        if (request.method == "POST" && request.url.path().endsWith("/rest/v1/messages")) {
            bodies.push_back(request.body);
            if (onInsert) onInsert();
        }
        auto pending = inner.send(std::move(request));
        supabase::HttpResponse response = co_await std::move(pending);
        co_return response;
    }
    supabase::QtHttpTransport inner;
    std::function<void()> onInsert;
    std::vector<QByteArray> bodies;
};

EncryptionService* keysOf(supabase::SupabaseClient* client, platform::SecureStore* store) {
    SupabaseEncryptionBackend::ResilientQuery query = [](QString, std::function<QCoro::Task<QJsonValue>()> operation, int,
                                                         qint64) { return runOnce(std::move(operation)); };
    SupabaseEncryptionBackend::ClientSource source = [client]() -> supabase::SupabaseClient& { return *client; };
    return new EncryptionService(std::make_shared<SupabaseEncryptionBackend>(query, source), store);
}

TEST(MessageSendOnDevserver, ATextReachesThePeerAsCiphertextOnly) {
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    const auto alice = backend.signUp("SendA");
    const auto bob = backend.signUp("SendB");

    auto transport = std::make_shared<WatchingTransport>();
    platform::InMemorySecureStore sessionA, keysA, sessionB, keysB;
    supabase::SupabaseClientOptions optionsA{transport, &sessionA};
    runTask(supabase::SupabaseClient::initialize(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), optionsA));
    runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(alice.email, alice.password));
    runTask(ChatSession::install(AccountId(alice.id), SessionOwner::host));
    supabase::SupabaseClientOptions optionsB;
    optionsB.secureStore = &sessionB;
    supabase::SupabaseClient clientB(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), optionsB);
    runTask(clientB.auth().signInWithPassword(bob.email, bob.password));

    std::unique_ptr<EncryptionService> encryptionA(keysOf(&supabase::SupabaseClient::instance(), &keysA));
    std::unique_ptr<EncryptionService> encryptionB(keysOf(&clientB, &keysB));
    runTask(encryptionA->resolveIdentityState(alice.id));
    runTask(encryptionB->resolveIdentityState(bob.id));

    MessageServiceDeps deps;
    deps.currentUserId = [&] { return std::optional<QString>(alice.id); };
    deps.chatLibraryInitialized = [] { return true; };
    deps.encryption = [&] { return std::shared_ptr<EncryptionService>(keysOf(&supabase::SupabaseClient::instance(), &keysA)); };
    deps.hasTransport = [] { return true; };
    {
        MessageService service(DatabaseService::instance(), deps);
        const QString conversation = runTask(service.getOrCreateDirectConversation(bob.id));
        const QString messageId = QStringLiteral("5e2d1c7a-0000-4000-8000-00000000e2e1");
        std::optional<QString> localStatusAtInsert;
        transport->onInsert = [&] {
            if (const auto row = DatabaseService::instance().getMessageById(messageId)) localStatusAtInsert = row->status;
        };
        const QString secret = QStringLiteral("Elternabend am Donnerstag um 19 Uhr");
        MessageService::SendOptions options;
        options.providedMessageId = messageId;
        ASSERT_TRUE(runTask(service.sendMessage(secret, conversation, options)));
        EXPECT_EQ(localStatusAtInsert, std::optional<QString>("sending"));
        EXPECT_EQ(DatabaseService::instance().getMessageById(messageId)->status, "sent");
        ASSERT_EQ(transport->bodies.size(), 1u);
        EXPECT_FALSE(transport->bodies[0].contains(secret.toUtf8()));

        // The server row, read past the policies.
        devserver::PgConnection owner(test::LocalServer::ownerConninfo());
        const auto rows = owner.exec("SELECT row_to_json(m)::text FROM public.messages m WHERE id = $1", {messageId.toUtf8()}).rows;
        ASSERT_EQ(rows.size(), 1);
        const QByteArray text = *rows.first().first();
        EXPECT_FALSE(text.contains(secret.toUtf8()));
        const QJsonObject row = QJsonDocument::fromJson(text).object();
        EXPECT_EQ(row["content"].toString(), "");
        EXPECT_EQ(row["sender_id"].toString(), alice.id);
        EXPECT_EQ(row["recipient_id"].toString(), bob.id);
        EXPECT_EQ(row["message_type"].toString(), "text");
        EXPECT_TRUE(row["is_encrypted"].toBool());
        EXPECT_TRUE(row["encryption_epoch"].isNull());
        EXPECT_TRUE(row["reply_to_message_id"].isNull());
        EXPECT_TRUE(row["forwarded_from"].isNull());
        EXPECT_TRUE(row["media_url"].isNull());
        // B reads it with his own key.
        const QJsonObject metadata = row["encryption_metadata"].toObject();
        EncryptedData data{row["encrypted_content"].toString(), metadata["iv"].toString(), {}};
        EXPECT_EQ(runTask(encryptionB->decryptMessage(data, bob.id, alice.id, conversation)), secret);

        // The same id again is settled by the server's row.
        ChatSession::requireDb().execute("UPDATE messages SET status = 'failed' WHERE id = ?", {messageId});
        ASSERT_TRUE(runTask(service.sendMessage(secret, conversation, options)));
        EXPECT_EQ(DatabaseService::instance().getMessageById(messageId)->status, "sent");
    }
    runTask(ChatSession::uninstall());
    supabase::SupabaseClient::dispose();
}

}  // namespace
