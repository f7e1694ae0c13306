// The catch-up sync against the local backend: account A sends while B is offline, and
// B's pass brings the messages in page by page through the inbound router, which stores
// and acknowledges them.
#include "backend/devserver/jwt.h"
#include "core/async.h"
#include "core/clock.h"
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/encryption_accounts.h"
#include "tests/support/event_wait.h"
#include "tests/support/json_text.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/status/delivery_acknowledgment_service.h"
#include "velm_chat/services/inbound/inbound_message_router.h"
#include "velm_chat/services/inbound/supabase_inbound_backend.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/status/message_status_store.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "velm_chat/services/sync/catch_up_sync.h"
#include "velm_chat/services/sync/membership_sync.h"
#include "velm_chat/services/sync/message_sync_service.h"
#include "velm_chat/services/sync/reconciliation_backend.h"
#include "velm_chat/services/sync/sent_status_refresh.h"
#include "velm_chat/services/sync/server_row_refresh.h"
#include "velm_chat/services/sync/status_reconciliation.h"
#include "velm_chat/services/sync/sync_backend.h"
#include "velm_chat/services/sync/sync_coordinator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;
using test::BackendUser;
using test::runTask;
using test::json;

namespace {

// Runs the client's sync pass for one account against messages another account wrote over plain
// HTTP. The fixture signs both accounts up, makes the second this process's signed-in client and
// opens its chat session. The test builds the sync stack by hand, bottom up, and drives it through
// one request call: first with no messages waiting, then with 250, then with nothing new. What
// arrived is judged in the local database, in the stored cursor and in the statuses the sender
// reads back from the server.
class CatchUpSyncOnDevserver : public ::testing::Test {
protected:
    CatchUpSyncOnDevserver() {
        // The coordinator and the status gate are reached through static calls, so their state
        // outlasts a fixture; both are reset on the way in and on the way out.
        SyncCoordinator::reset();
        sender = backend.signUp("Ana");
        me = backend.signUp("Ben");
        supabase::SupabaseClientOptions options;
        // The client is handed a pointer to this member, so the store has to live until the client
        // is disposed of in the destructor.
        options.secureStore = &sessionStore;
        runTask(supabase::SupabaseClient::initialize(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), options));
        // Signing in needs the initialized client, and the chat session is then installed under
        // the id of the same account.
        runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(me.email, me.password));
        runTask(ChatSession::install(AccountId(me.id), SessionOwner::host));
        status_update_rpc::resetGate();
    }
    // The body runs before the members are destroyed, so the session and the client are taken down
    // while the store, the preferences and the backend they were set up with still exist.
    ~CatchUpSyncOnDevserver() override {
        SyncCoordinator::reset();
        runTask(ChatSession::uninstall());
        supabase::SupabaseClient::dispose();
        status_update_rpc::resetGate();
    }

    test::TempDir dirs;
    test::PreferencesScope prefs;
    platform::InMemorySecureStore sessionStore;
    test::BackendClient backend;
    BackendUser sender;
    BackendUser me;
};

TEST_F(CatchUpSyncOnDevserver, MessagesSentWhileOfflineArriveInOnePassOverTwoPagesAndAreAcknowledged) {
    const auto opened = backend.send("POST", "/rest/v1/rpc/get_or_create_direct_conversation",
                                     json(QJsonObject{{"user1_id", sender.id}, {"user2_id", me.id}}), {},
                                     sender.accessToken);
    ASSERT_EQ(opened.status, 200) << opened.body.toStdString();
    const QString conversation = opened.json.toString();
    // The direct chat is written locally by hand under the server's conversation id. The member
    // list names the peer alone, and the peer's id goes into its own column as well.
    auto chatRow = ChatsCompanion::insert(conversation, "direct", "[\"" + sender.id + "\"]", "{}", "[]", "{}");
    chatRow.participantId = sender.id;
    ChatSession::requireDb().insert(chatRow);

    // Both devices' identity keys, published where each can read the other's.
    auto keyServer = std::make_shared<test::FakeEncryptionBackend>();
    auto senderKeys = test::makeAccount(keyServer, sender.id);
    auto myKeys = test::makeAccount(keyServer, me.id);

    // The lambda holds its own copy of the id and gives the same answer for the whole test, so no
    // service here sees the account sign out.
    const SignedInUserSource signedIn = [id = me.id] { return std::optional<QString>(id); };
    SupabaseSyncBackend syncBackend;
    // One object goes to both the refresher and the router, which have to know the same ids as
    // being in work.
    InFlightIds refreshing;
    EncryptionServiceRowDecryption decryption(*myKeys->service);
    ServerRowRefresher refresher(refreshing, decryption, signedIn);
    ChatDatabaseStatusStore statusStore(DatabaseService::instance());
    DeliveryAcknowledgmentService acknowledgments(signedIn);
    MessageStatusManager statusManager(statusStore, acknowledgments, nullptr, signedIn);
    SupabaseInboundBackend inboundBackend(*myKeys->service);
    InboundServices services{DatabaseService::instance(), *myKeys->service, statusManager, acknowledgments,
                             inboundBackend, signedIn, [this] { return QUrl(backend.url()); },
                             [] { return SyncCoordinator::isSyncing(); }, {}};
    InboundMessageRouter router(services, refreshing, &refresher, nullptr, nullptr);
    SentStatusRefresh sentStatus(syncBackend, statusManager);
    MembershipSync membership(signedIn);
    CatchUpSync::Hooks hooks;
    // The hook refers to the local membership object, which is declared earlier and so outlives
    // the pass. It is what brings the group below into the database during the first sync.
    hooks.syncMembership = [&membership]() { return membership.syncLocalChatsFromRemoteMembership(); };
    CatchUpSync pass(syncBackend, router, refresher, sentStatus, signedIn, hooks);
    SupabaseReconciliationBackend reconciliationBackend;
    StatusReconciliation reconciliation(reconciliationBackend, statusManager, signedIn);
    MessageSyncService sync(pass, reconciliation);
    const auto syncAndAcknowledge = [&]() { return runTask(sync.requestSync()); };
    // Counts the whole table and not one conversation, which is enough because the test writes
    // messages to the direct conversation alone.
    const auto storedCount = [] {
        return ChatSession::requireDb().select("SELECT COUNT(*) AS n FROM messages").front().value("n").toInteger();
    };

    // A group of A's that B was added to, before B signed in on this device.
    const auto group = backend.send("POST", "/rest/v1/conversations", json(QJsonObject{{"is_group", true}, {"name", "7b"}}),
                                    {{"Prefer", "return=representation"}}, sender.accessToken);
    ASSERT_EQ(group.status, 201) << group.body.toStdString();
    const QString groupId = group.json.toArray().first().toObject().value("id").toString();
    // Token times are in seconds, hence the division. With 600 added, the service token is good
    // for ten minutes.
    const qint64 now = core::clock().nowMs() / 1000;
    const QString service = QString::fromLatin1(
        devserver::signJwt({{"role", "service_role"}, {"iat", now}, {"exp", now + 600}}, backend.secret()));
    // The two roles differ on purpose: the check of the admin list further down can then tell the
    // sender, who must be in it, from the account under test, who must not.
    for (const auto& [member, role] : {std::pair{sender.id, "admin"}, std::pair{me.id, "member"}}) {
        const auto joined = backend.send("POST", "/rest/v1/participants",
                                         json(QJsonObject{{"conversation_id", groupId}, {"user_id", member},
                                                          {"role", role}, {"invite_status", "accepted"}}),
                                         {}, service);
        ASSERT_EQ(joined.status, 201) << joined.body.toStdString();
    }

    // B signed in once, before A wrote.
    EXPECT_TRUE(syncAndAcknowledge());
    EXPECT_EQ(storedCount(), 0);
    const auto groupChat = ChatSession::requireDb().getChatById(groupId);
    ASSERT_TRUE(groupChat) << "the pass rebuilt the group from the membership";
    EXPECT_EQ(groupChat->type, "group");
    EXPECT_TRUE(groupChat->participantIds.contains(me.id) && groupChat->participantIds.contains(sender.id));
    EXPECT_TRUE(groupChat->adminIds.contains(sender.id) && !groupChat->adminIds.contains(me.id));

    // One insert of 250 rows: the server gives them all one created_at, so only the id
    // tells the pages apart.
    QJsonArray rows;
    // The texts run from "message 1" to "message 250" without a repeat. A set would hide a message
    // stored twice, so the row count is checked beside it.
    QSet<QString> texts;
    for (int n = 1; n <= 250; ++n) {
        const QString text = QStringLiteral("message %1").arg(n);
        texts.insert(text);
        // Every text is encrypted on its own and travels with its own iv, while the plain content
        // column is sent empty. A readable text in the local database can therefore only come from
        // decryption.
        const EncryptedData sealed = runTask(senderKeys->service->encryptMessage(text, sender.id, me.id, conversation));
        rows.append(QJsonObject{{"conversation_id", conversation},
                                {"sender_id", sender.id},
                                {"content", ""},
                                {"encrypted_content", sealed.encryptedContent},
                                {"encryption_metadata", QJsonObject{{"iv", sealed.iv}}},
                                {"is_encrypted", true},
                                {"message_type", "text"},
                                {"type", "text"}});
    }
    const auto sent = backend.send("POST", "/rest/v1/messages", json(rows), {}, sender.accessToken);
    ASSERT_EQ(sent.status, 201) << sent.body.toStdString();

    // A full page and the 50 after it, read from the cursor between them within one pass.
    EXPECT_TRUE(syncAndAcknowledge());
    // One request must fetch both pages: 250 rows are a full page of 200 and a second one of 50. A
    // pass that stopped after its first page would leave 200 here.
    EXPECT_EQ(storedCount(), 250);
    // The preference key ends in the account's id. The part of the value before the first '|' is
    // kept, and the check after the next pass compares that beginning, not the whole value.
    const QString cursor = *prefs.sync.value("last_synced_cursor_" + me.id)->toString().split('|').begin();
    EXPECT_TRUE(syncAndAcknowledge()) << "nothing is left: the cursor stays";
    EXPECT_EQ(storedCount(), 250);
    EXPECT_TRUE(prefs.sync.value("last_synced_cursor_" + me.id)->toString().startsWith(cursor));

    // Sets are compared because the query names no order.
    QSet<QString> stored;
    for (const auto& r : ChatSession::requireDb().select("SELECT content FROM messages")) stored.insert(r.value("content").toText());
    EXPECT_EQ(stored, texts) << "every message arrived once, readable";

    // The router acknowledged every one: the sender sees them all delivered.
    const auto deliveredCount = [&] {
        // Read with the sender's token, so this is the status as the sender's own device would get
        // it.
        const auto delivered = backend.send(
            "GET", "/rest/v1/messages?select=id&status=eq.delivered&conversation_id=eq." + conversation, {}, {},
            sender.accessToken);
        // A failed request gives -1, which equals no possible count, so the wait simply asks again
        // instead of taking the failure for an empty answer.
        return delivered.status == 200 ? delivered.json.toArray().size() : -1;
    };
    // The acknowledgements go out in batches over real sockets: a loaded machine takes its time.
    EXPECT_TRUE(test::waitUntil([&] { return deliveredCount() == 250; }, 90000)) << deliveredCount();
}

}  // namespace
