// A sends a text to B in their direct conversation through the messaging service, against
// the local backend: the row is stored locally before any request, and the server row
// holds ciphertext only.
#include "backend/devserver/pg_connection.h"
#include "core/async.h"
#include "core/completer.h"
#include "platform/secure_store.h"
#include "supabase/errors.h"
#include "supabase/http_transport.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/holding_transport.h"
#include "tests/backend/http/local_server.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/messaging/message_channels.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/friendship/block_service.h"
#include "velm_chat/services/chats/chat_management_service.h"
#include "velm_chat/services/data/session_file_removal.h"
#include "tests/support/event_wait.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;
using test::runTask;

namespace {

// Checks sending at two points: what a text looks like locally and on the server when it goes out,
// and what a half-finished flow does when the account changes under it. Both tests replace the
// HTTP transport of the shared client, one to look at requests, the other to stop them midway. Key
// services are built by keysOf over in-memory stores and run their queries through runOnce, which
// makes a single attempt: a unique violation is thrown on to the caller, other errors come back as
// a failed result. Sign-in comes before installing the chat session, and uninstalling before
// disposing of the client.
QCoro::Task<QueryResult<QJsonValue>> runOnce(std::function<QCoro::Task<QJsonValue>()> operation) {
    QString error;
    try {
        auto value = co_await operation();
        co_return QueryResult<QJsonValue>::succeeded(value);
    } catch (const supabase::PostgrestException& e) {
        // Rethrown from inside a handler, the exception leaves the function; the catch-all below
        // belongs to the same try and does not see it.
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
            // Copied before the request is moved into the inner transport below; afterwards the
            // body could no longer be read here.
            bodies.push_back(request.body);
            // Runs before the request is passed on, so the hook sees the local state of that
            // moment. It is empty until a test sets it, as during sign-in.
            if (onInsert) onInsert();
        }
        auto pending = inner.send(std::move(request));
        supabase::HttpResponse response = co_await std::move(pending);
        co_return response;
    }
    // Does the real network work, so the server's answers are genuine.
    supabase::QtHttpTransport inner;
    std::function<void()> onInsert;
    // One entry for each message insert, in the order sent; its size shows how many inserts went
    // out.
    std::vector<QByteArray> bodies;
};

// Returns a new object that the caller must own; the tests wrap it in a smart pointer at once.
// Client and store are only pointed to and have to outlive it. The query ignores its name and its
// two numbers and runs the operation once, so a failure shows up directly.
EncryptionService* keysOf(supabase::SupabaseClient* client, platform::SecureStore* store) {
    SupabaseEncryptionBackend::ResilientQuery query = [](QString, std::function<QCoro::Task<QJsonValue>()> operation, int,
                                                         qint64) { return runOnce(std::move(operation)); };
    SupabaseEncryptionBackend::ClientSource source = [client]() -> supabase::SupabaseClient& { return *client; };
    return new EncryptionService(std::make_shared<SupabaseEncryptionBackend>(query, source), store);
}

// Alice uses the shared client, whose transport is watched, and Bob a client object of his own.
// The row is followed from "sending" on Alice's device to the server and on to Bob's decryption,
// then the same message id is sent a second time.
TEST(MessageSendOnDevserver, ATextReachesThePeerAsCiphertextOnly) {
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    const auto alice = backend.signUp("SendA");
    const auto bob = backend.signUp("SendB");

    auto transport = std::make_shared<WatchingTransport>();
    // Separate stores for each account's session and keys, as on two devices. They are declared
    // ahead of the services that hold pointers to them, and so are destroyed after them.
    platform::InMemorySecureStore sessionA, keysA, sessionB, keysB;
    supabase::SupabaseClientOptions optionsA{transport, &sessionA};
    runTask(supabase::SupabaseClient::initialize(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), optionsA));
    runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(alice.email, alice.password));
    runTask(ChatSession::install(AccountId(alice.id), SessionOwner::host));
    supabase::SupabaseClientOptions optionsB;
    optionsB.secureStore = &sessionB;
    // Bob's client gets no watching transport, so nothing he sends counts in transport->bodies.
    supabase::SupabaseClient clientB(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), optionsB);
    runTask(clientB.auth().signInWithPassword(bob.email, bob.password));

    std::unique_ptr<EncryptionService> encryptionA(keysOf(&supabase::SupabaseClient::instance(), &keysA));
    std::unique_ptr<EncryptionService> encryptionB(keysOf(&clientB, &keysB));
    // Both identities are settled before the send: the text is encrypted for Bob, and he reads it
    // later with what is kept in keysB.
    runTask(encryptionA->resolveIdentityState(alice.id));
    runTask(encryptionB->resolveIdentityState(bob.id));

    MessageServiceDeps deps;
    deps.currentUserId = [&] { return std::optional<QString>(alice.id); };
    deps.chatLibraryInitialized = [] { return true; };
    // A new key service on each call, but over the same keysA, so it works with the identity
    // resolved above.
    deps.encryption = [&] { return std::shared_ptr<EncryptionService>(keysOf(&supabase::SupabaseClient::instance(), &keysA)); };
    deps.hasTransport = [] { return true; };
    {
        // The service lives in an inner block so that it is gone before the chat session is
        // uninstalled and the client disposed of.
        MessageService service(DatabaseService::instance(), deps);
        const QString conversation = runTask(service.getOrCreateDirectConversation(bob.id));
        const QString messageId = QStringLiteral("5e2d1c7a-0000-4000-8000-00000000e2e1");
        // Stays empty if no insert leaves or if no local row exists by then; both would fail the
        // comparison with "sending".
        std::optional<QString> localStatusAtInsert;
        // Called by the transport when the insert is about to leave, which is the one moment that
        // shows whether the row was stored before the request.
        transport->onInsert = [&] {
            if (const auto row = DatabaseService::instance().getMessageById(messageId)) localStatusAtInsert = row->status;
        };
        const QString secret = QStringLiteral("Elternabend am Donnerstag um 19 Uhr");
        MessageService::SendOptions options;
        options.providedMessageId = messageId;
        ASSERT_TRUE(runTask(service.sendMessage(secret, conversation, options)));
        EXPECT_EQ(localStatusAtInsert, std::optional<QString>("sending"));
        EXPECT_EQ(DatabaseService::instance().getMessageById(messageId)->status, "sent");
        // A single insert for one message, so the body examined next is the one that carried the
        // text.
        ASSERT_EQ(transport->bodies.size(), 1u);
        EXPECT_FALSE(transport->bodies[0].contains(secret.toUtf8()));

        // The server row, read past the policies.
        devserver::PgConnection owner(test::LocalServer::ownerConninfo());
        // The whole row is turned into one JSON text, so the search for the plaintext covers each
        // column, not just those named below.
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
        // A column missing from the row would be undefined rather than null in QJsonObject and
        // would fail here, so these checks also show that the columns exist.
        EXPECT_TRUE(row["encryption_epoch"].isNull());
        EXPECT_TRUE(row["reply_to_message_id"].isNull());
        EXPECT_TRUE(row["forwarded_from"].isNull());
        EXPECT_TRUE(row["media_url"].isNull());
        // B reads it with his own key.
        const QJsonObject metadata = row["encryption_metadata"].toObject();
        // Ciphertext and iv come from the server row alone; nothing is taken over from Alice's
        // device.
        EncryptedData data{row["encrypted_content"].toString(), metadata["iv"].toString(), {}};
        // Runs through Bob's client and key store, with reader, sender and conversation given;
        // getting the exact text back shows that the row is complete enough to be read.
        EXPECT_EQ(runTask(encryptionB->decryptMessage(data, bob.id, alice.id, conversation)), secret);

        // The same id again is settled by the server's row.
        ChatSession::requireDb().execute("UPDATE messages SET status = 'failed' WHERE id = ?", {messageId});
        // The local row was just set to "failed" while the server already has this id. The send
        // must end in success and put the status back to "sent".
        ASSERT_TRUE(runTask(service.sendMessage(secret, conversation, options)));
        EXPECT_EQ(DatabaseService::instance().getMessageById(messageId)->status, "sent");
    }
    runTask(ChatSession::uninstall());
    supabase::SupabaseClient::dispose();
}

// Stands in for the file removal of a clear and stops it until the gate opens. Gate, session and
// path are taken by value, so they live in the coroutine while it waits; reached is a bare pointer
// and must outlive it.
QCoro::Task<> heldRemoval(std::shared_ptr<core::Completer<void>> gate, bool* reached, std::shared_ptr<ChatSession> session,
                          QString storedPath) {
    *reached = true;
    co_await gate->wait();
    // Runs after the gate opens, by which time B's session is installed, yet it still works with
    // the session handed in before the wait.
    co_await deleteFileOfSession(&DatabaseService::instance(), std::move(session), std::move(storedPath));
}

// Awaits a task and drops its result, so that flows with different result types fit the one
// signature in Flow. An exception still passes through.
template <typename T>
QCoro::Task<> settledTask(QCoro::Task<T> task) {
    co_await std::move(task);
}

// A send, a block and a clear of A's, each stopped at a server call (the clear, which calls
// none, at its file removal) while A signs out and B, A's peer, signs in on the same client:
// whatever the flow does after the switch writes no server row as B, and nothing in B's
// local rows.
TEST(MessageSendOnDevserver, AFlowStoppedWhileTheAccountsSwitchWritesNothingAsTheNext) {
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    const auto alice = backend.signUp("SwitchA");
    const auto bob = backend.signUp("SwitchB");
    auto transport = std::make_shared<test::HoldingTransport>();
    platform::InMemorySecureStore session, keysA;
    supabase::SupabaseClientOptions options{transport, &session};
    runTask(supabase::SupabaseClient::initialize(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), options));
    // The same client signs in both accounts, so a request sent late would go out under whoever is
    // signed in by then.
    supabase::AuthClient& auth = supabase::SupabaseClient::instance().auth();
    runTask(auth.signInWithPassword(alice.email, alice.password));
    {
        // Settles A's identity once; the services built later find it in keysA.
        std::unique_ptr<EncryptionService> keys(keysOf(&supabase::SupabaseClient::instance(), &keysA));
        runTask(keys->resolveIdentityState(alice.id));
    }
    // Must be changed by hand together with the real sign-in, since the message service learns the
    // current user from here.
    std::optional<QString> signedIn = alice.id;
    MessageServiceDeps deps;
    deps.currentUserId = [&] { return signedIn; };
    deps.chatLibraryInitialized = [] { return true; };
    deps.encryption = [&] { return std::shared_ptr<EncryptionService>(keysOf(&supabase::SupabaseClient::instance(), &keysA)); };
    deps.hasTransport = [] { return true; };

    devserver::PgConnection owner(test::LocalServer::ownerConninfo());
    // Rows B would own if a flow wrote under his account: messages he sent, blocks he made and his
    // memberships. The ordering makes two snapshots comparable as plain lists.
    const auto serverRowsOfB = [&] {
        QStringList out;
        for (const char* sql : {"SELECT row_to_json(m)::text FROM public.messages m WHERE sender_id = $1 ORDER BY id",
                                "SELECT row_to_json(b)::text FROM public.blocked_users b WHERE blocker_id = $1 ORDER BY id",
                                "SELECT row_to_json(p)::text FROM public.participants p WHERE user_id = $1 ORDER BY "
                                "conversation_id"}) {
            for (const auto& row : owner.exec(sql, {bob.id.toUtf8()}).rows) out << QString::fromUtf8(*row.first());
        }
        return out;
    };
    // Reads whichever session is installed at the time of the call, which is B's in both places it
    // is used.
    const auto localRows = [] {
        QStringList out;
        for (const auto& row : ChatSession::requireDb().select("SELECT id, conversation_id, sender_id, status FROM messages ORDER BY id"))
            out << row.at(0).toText() + "|" + row.at(1).toText() + "|" + row.at(2).toText() + "|" + row.at(3).toText();
        for (const auto& row : ChatSession::requireDb().select("SELECT id FROM chats ORDER BY id")) out << row.at(0).toText();
        return out;
    };

    runTask(ChatSession::install(AccountId(alice.id), SessionOwner::host));
    QString conversation;
    {
        MessageService service(DatabaseService::instance(), deps);
        // Made once while A is signed in; the flows all work on this conversation.
        conversation = runTask(service.getOrCreateDirectConversation(bob.id));
    }
    // Replaced after each flow, which is why the removal below captures the variable by reference
    // and copies the pointer only when it is called.
    auto removalGate = std::make_shared<core::Completer<void>>();
    bool removalReached = false;
    ChatManagementService::FileRemoval removal = [&removalGate, &removalReached](std::shared_ptr<ChatSession> s,
                                                                                QString path) {
        return heldRemoval(removalGate, &removalReached, std::move(s), std::move(path));
    };
    // Built once, like the two services after it, and kept through the account switches, so state
    // they hold from A's time is part of what is tested.
    ChatManagementService management{DatabaseService::instance(), removal};
    BlockService blocks;
    MessageService service(DatabaseService::instance(), deps);
    // One case of the table: where to stop, and how to begin. start is a function, not a task, so
    // nothing runs before the loop has set up the accounts.
    struct Flow {
        const char* name;
        std::function<bool(const supabase::HttpRequest&)> holdIf;  // none: the file removal
        std::function<QCoro::Task<>()> start;
    };
    const std::vector<Flow> flows{
        {"send a text",
         [](const supabase::HttpRequest& r) { return r.method == "GET" && r.url.path().endsWith("/rest/v1/conversations"); },
         [&] { return settledTask(service.sendMessage(QStringLiteral("before the switch"), conversation)); }},
        {"block",
         [](const supabase::HttpRequest& r) { return r.url.path().endsWith("/rpc/set_block"); },
         [&] { return settledTask(blocks.blockUser(bob.id, BlockScope::all)); }},
        {"clear the chat", nullptr, [&] { return settledTask(management.clearChat(conversation)); }},
    };
    for (const Flow& flow : flows) {
        // Adds the flow's name to failures in this round.
        SCOPED_TRACE(flow.name);
        signedIn = alice.id;
        // Works for each round: the first begins with A's session installed, the later ones with
        // B's from the round before.
        runTask(ChatSession::uninstall());
        runTask(auth.signInWithPassword(alice.email, alice.password));
        runTask(ChatSession::install(AccountId(alice.id), SessionOwner::host));
        runTask(DatabaseService::instance().getOrCreateChatForConversation(conversation, alice.id));
        const QString pictureId = QStringLiteral("5e2d1c7a-0000-4000-8000-00000000e2f0");
        // The id is fixed, so the picture is inserted only if A's database does not hold it
        // already from an earlier round.
        if (!ChatSession::requireDb().getMessageById(pictureId)) {
            // A picture of the chat, so that the clear has a file to remove.
            auto picture = MessagesCompanion::insert(pictureId, conversation, bob.id, "image", "sent", "{}", "[]", "[]");
            picture.mediaPath = QStringLiteral("image_messages/p.jpg");
            ChatSession::requireDb().insert(picture);
        }
        // For the clear this is empty; removalReached then signals the stop instead of a held
        // request.
        transport->holdIf = flow.holdIf;
        removalReached = false;
        test::PendingTask<void> running(flow.start());
        // Also ends when the flow finishes without stopping, so that case is reported at once by
        // the next assertion instead of by a timeout.
        ASSERT_TRUE(test::waitUntil([&] { return transport->held || removalReached || running.done(); }));
        ASSERT_FALSE(running.done()) << "the flow stops where it was to be held";

        // A signs out, B signs in on the same client and this device.
        signedIn = bob.id;
        runTask(ChatSession::uninstall());
        runTask(auth.signInWithPassword(bob.email, bob.password));
        runTask(ChatSession::install(AccountId(bob.id), SessionOwner::host));
        // Gives B a local chat for the same conversation before the snapshot, so a late write by
        // conversation id would have a row of his to hit.
        runTask(DatabaseService::instance().getOrCreateChatForConversation(conversation, bob.id));
        // Taken after B's own sign-in and chat setup and before the flow is released, so a
        // difference later can only come from what happened in between.
        const QStringList serverBefore = serverRowsOfB();
        const QStringList localBefore = localRows();
        // Nothing is held in the clear, where the gate alone stops the flow; for the other two
        // flows opening the gate is harmless.
        if (transport->held) transport->held->complete();
        removalGate->complete();
        // The comparisons make sense only after the flow has ended; one still running could write
        // after they were made.
        ASSERT_TRUE(running.wait(15000)) << "the flow ends after the switch";
        EXPECT_EQ(serverRowsOfB(), serverBefore) << "B's server rows are untouched";
        EXPECT_EQ(localRows(), localBefore) << "B's local rows are untouched";
        // Left in place, the old hold would satisfy the next round's wait before its flow had
        // stopped.
        transport->held.reset();
        // A completed gate no longer stops anyone, so the next round needs a new one.
        removalGate = std::make_shared<core::Completer<void>>();
    }
    runTask(ChatSession::uninstall());
    supabase::SupabaseClient::dispose();
}

}  // namespace
