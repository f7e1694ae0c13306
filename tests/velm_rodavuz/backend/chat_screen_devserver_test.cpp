// Two accounts through the local backend: A opens a chat with B from B's contact entry,
// types and sends; the conversation is made on the server, the optimistic row becomes the
// stored one and the server holds ciphertext only. Then B's device stores what arrives:
// the first text before B looks, the second while B's screen is open. B's screen opens at
// the "New messages" divider and shows the second one live.
#include "core/clock.h"
#include "core/thread_context.h"
#include "velm_chat/config/chat_library_state.h"
#include "velm_chat/services/encryption/media_file_crypto.h"
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/transfer/transfer_callbacks.h"
#include "velm_chat/services/transfer/transfer_facility.h"
#include "velm_rodavuz/screens/chat/chat_screen_selection.h"
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "platform/secure_store.h"
#include "supabase/http_transport.h"
#include "supabase/supabase_client.h"
#include "tests/backend/chat/run_once.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/holding_transport.h"
#include "tests/support/event_wait.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/chat_message.h"
#include "velm_chat/providers/pending_messages_provider.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/config/chat_library_state.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/media_file_crypto.h"
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/transfer/transfer_callbacks.h"
#include "velm_chat/services/transfer/transfer_facility.h"
#include "core/thread_context.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/velm_messaging_service.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/chat/report_dialog.h"
#include "velm_rodavuz/screens/contact_info/contact_info_screen.h"
#include "velm_rodavuz/widgets/block_scope_choice.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/screens/chat/picked_file_send.h"
#include "velm_rodavuz/utils/image_send_compressor.h"
#include "velm_rodavuz/screens/chat/image_editor_screen_io.h"
#include "velm_rodavuz/screens/settings/logs_screen.h"
#include "velm_rodavuz/providers/session_controller.h"
#include "platform/app_folders.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>

using namespace velm;
using namespace velm::app;
using test::runTask;

namespace {

// Drives the chat, contact and log screens against a live backend, with Ada on the shared
// SupabaseClient instance and the other accounts on clients, sessions and keys of their own. `as`
// chooses whose local database is open, so one process plays two devices in turn. The screens get
// small functions that lead to a real MessageService, and `until` draws frames until the model,
// the server or a snack bar shows the outcome. Client, chat session and frame scheduler are
// process-wide, so the screen closes before the session, and the session before the client.
std::shared_ptr<chat::SupabaseEncryptionBackend> backendOf(supabase::SupabaseClient* client) {
    auto calls = std::make_shared<int>(0);
    // The name and the two numbers that come with a query are ignored: each operation goes to
    // runOnce, together with a counter that the queries of this backend share.
    chat::SupabaseEncryptionBackend::ResilientQuery query = [calls](QString, std::function<QCoro::Task<QJsonValue>()> operation,
                                                                    int, qint64) {
        return test::runOnce(calls, std::move(operation));
    };
    // The backend keeps only the pointer, so the client has to outlive it.
    chat::SupabaseEncryptionBackend::ClientSource source = [client]() -> supabase::SupabaseClient& { return *client; };
    return std::make_shared<chat::SupabaseEncryptionBackend>(query, source);
}

// The caller owns the result and hands it to a smart pointer at once. The store is borrowed and
// must outlive the service; two services over the same store work with the same keys.
chat::EncryptionService* keysOf(supabase::SupabaseClient* client, platform::SecureStore* store) {
    return new chat::EncryptionService(backendOf(client), store);
}

// Stands in for marking a conversation as read on the server. The shared client stays signed in as
// Ada, so Ben's screen has no service of his own to call and simply gets a success.
QCoro::Task<bool> noServerRead(QString) { co_return true; }

// The support account signed in with its keys, reading what reporters sent it.
struct SupportDesk {
    // The desk signs in on a client of its own, so Ada's session on the shared instance is left
    // alone. Its identity is resolved after the sign-in, because that work goes through the
    // signed-in client.
    explicit SupportDesk(test::BackendClient& backend) : user(backend.signUp("Support")) {
        supabase::SupabaseClientOptions options;
        options.secureStore = &session;
        client = std::make_unique<supabase::SupabaseClient>(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()),
                                                            options);
        runTask(client->auth().signInWithPassword(user.email, user.password));
        encryption.reset(keysOf(client.get(), &keys));
        runTask(encryption->resolveIdentityState(user.id));
    }
    // The texts from a sender, oldest first, decrypted as the support account reads them.
    QStringList reads(test::BackendClient& backend, const test::BackendUser& from) {
        // The filter names only the sender. That is enough because the server shows the support
        // account just the conversations it belongs to, so the sender's messages to others do not
        // turn up here.
        const auto read = backend.send("GET",
                                       "/rest/v1/messages?sender_id=eq." + from.id +
                                           "&select=conversation_id,encrypted_content,encryption_metadata&order=created_at.asc",
                                       {}, {}, user.accessToken);
        EXPECT_EQ(read.status, 200) << read.body.toStdString();
        QStringList texts;
        for (const QJsonValue& v : read.json.toArray()) {
            const QJsonObject m = v.toObject();
            chat::EncryptedData data{m["encrypted_content"].toString(), m["encryption_metadata"].toObject()["iv"].toString(), {}};
            // The reader's id comes first, then the sender's, then the conversation the row
            // belongs to, which differs from row to row when the sender wrote in several.
            texts << runTask(encryption->decryptMessage(data, user.id, from.id, m["conversation_id"].toString()));
        }
        return texts;
    }

    test::BackendUser user;
    // Both stores are declared before the client and the encryption service that point to them, so
    // they are destroyed after them.
    platform::InMemorySecureStore session, keys;
    std::unique_ptr<supabase::SupabaseClient> client;
    std::unique_ptr<chat::EncryptionService> encryption;
};

class ChatScreenOnDevserver : public ::testing::Test {
protected:
    // Ada gets the shared client instance, because the code under test reaches the server through
    // it. Ben gets a separate client, so both stay signed in side by side. Each identity is
    // resolved only after its own client has signed in.
    ChatScreenOnDevserver() {
        FrameScheduler::install(&frames);
        // Remembered scroll positions belong to the process, and one left by an earlier test could
        // change where a chat opens.
        scroll_anchor::forgetAll();
        ada = backend.signUp("ScreenA");
        ben = backend.signUp("ScreenB");
        // Ada's client runs over a transport that can hold a request back. It lets a test stop one
        // of her calls midway and change something before the answer arrives; Ben's client uses
        // the default one.
        supabase::SupabaseClientOptions optionsA{transportA, &sessionA};
        runTask(supabase::SupabaseClient::initialize(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), optionsA));
        runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(ada.email, ada.password));
        supabase::SupabaseClientOptions optionsB;
        optionsB.secureStore = &sessionB;
        clientB = std::make_unique<supabase::SupabaseClient>(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), optionsB);
        runTask(clientB->auth().signInWithPassword(ben.email, ben.password));
        encryptionA.reset(keysOf(&supabase::SupabaseClient::instance(), &keysA));
        encryptionB.reset(keysOf(clientB.get(), &keysB));
        runTask(encryptionA->resolveIdentityState(ada.id));
        runTask(encryptionB->resolveIdentityState(ben.id));
    }
    // The order follows who uses whom: the screen reads the session's database, so it goes first,
    // then the session, then the client. The scheduler is uninstalled here because `frames` is a
    // member and is destroyed right after this body.
    ~ChatScreenOnDevserver() override {
        screen.reset();
        if (chat::ChatSession::current()) runTask(chat::ChatSession::uninstall());
        DraftService::instance().init(std::nullopt);
        FrameScheduler::install(nullptr);
        supabase::SupabaseClient::dispose();
    }

    // Swaps the device, not the server login: the open screen is closed, the session is replaced
    // and drafts move to the new account. SupabaseClient::instance() stays signed in as before, so
    // after as(ben) a call through it would still go out as Ada.
    void as(const test::BackendUser& user) {
        screen.reset();
        if (chat::ChatSession::current()) runTask(chat::ChatSession::uninstall());
        runTask(chat::ChatSession::install(chat::AccountId(user.id), chat::SessionOwner::host));
        DraftService::instance().init(chat::AccountId(user.id));
    }
    // A signed in with the library set up for media uploads, and A's message service.
    std::shared_ptr<chat::MessageService> adaSendingMedia() {
        // Ada's session is opened before the rest, since the user entry below belongs in her
        // database. The library settings and the transfer callbacks are in place before the
        // service exists, so its first upload already finds them.
        as(ada);
        chat::VelmChatConfig config;
        config.supabase = chat::SupabaseConfig{backend.url(), QString::fromLatin1(backend.anonKey())};
        chat::ChatLibraryState::setConfig(config);
        chat::DatabaseService::instance().initializeCurrentUser("Ada", std::nullopt, ada.id, ada.username);
        chat::background_callbacks::registerCallbacks();
        return adasMessageService();
    }
    // A's real message service over the backend (with media: files sealed with A's key), and
    // the screen's services through it.
    std::shared_ptr<chat::MessageService> adasMessageService() {
        chat::MessageServiceDeps deps;
        // The service names Ada whatever session is open. The test that switches accounts relies
        // on this: her service goes on running as hers while Ben's database is the open one.
        deps.currentUserId = [this] { return std::optional<QString>(ada.id); };
        // This and the next answer let the service work without the library's own start-up: it is
        // told that the library is ready and a transport is there.
        deps.chatLibraryInitialized = [] { return true; };
        deps.hasTransport = [] { return true; };
        platform::InMemorySecureStore* keys = &keysA;
        // Each call builds a new service over Ada's one key store. The lambda holds a pointer to
        // the store, so the service must not be used once the fixture is gone.
        deps.encryption = [keys] {
            return std::shared_ptr<chat::EncryptionService>(keysOf(&supabase::SupabaseClient::instance(), keys));
        };
        deps.mediaCrypto = [keys] {
            return std::make_shared<chat::MediaFileCrypto>(backendOf(&supabase::SupabaseClient::instance()), keys);
        };
        return std::make_shared<chat::MessageService>(chat::DatabaseService::instance(), deps);
    }
    // The functions hold the service by shared pointer, so it lives at least as long as the screen
    // that received them. Whatever is not set here keeps its default, and a test that needs edits,
    // reactions or pictures adds those functions itself.
    static ChatScreenServices servicesThrough(std::shared_ptr<chat::MessageService> service, QString userId) {
        ChatScreenServices services;
        services.currentUserId = [userId] { return std::optional<QString>(userId); };
        services.sendText = [service](QString content, QString conversationId, chat::MessageService::SendOptions options) {
            return service->sendMessage(std::move(content), std::move(conversationId), std::move(options));
        };
        services.markConversationAsRead = [service](QString id) { return service->markConversationAsRead(std::move(id)); };
        services.forwarding.forwardMessage = [service](chat::Message m, QStringList targets,
                                                       chat::MessageService::ForwardOptions options) {
            return service->forwardMessage(std::move(m), std::move(targets), std::move(options));
        };
        return services;
    }
    // The application's messaging façade over a message service, started.
    std::shared_ptr<chat::VelmMessagingService> facadeOver(std::shared_ptr<chat::MessageService> service) {
        chat::VelmMessagingDeps facadeDeps;
        // The façade is told that the library is ready, but gets no signed-in user and no device
        // registry, so its start has neither to work with.
        facadeDeps.chatLibraryInitialized = [] { return true; };
        facadeDeps.signedInUser = [] { return std::optional<supabase::AuthUser>(); };
        facadeDeps.deviceRegistry = []() -> chat::DeviceRegistryService* { return nullptr; };
        facadeDeps.prepareScope = [service](core::ProviderScope& facadeScope) {
            // Without this override the façade would take a message service from its own provider.
            // With it, a report travels through the very service that the screen uses, with Ada's
            // keys.
            facadeScope.overrideWith(chat::messageServiceProvider, [service](const core::ProviderRef&) { return service; });
        };
        auto facade = std::make_shared<chat::VelmMessagingService>(&supabase::SupabaseClient::instance(),
                                                                   QString::fromLatin1(backend.anonKey()), backend.url(),
                                                                   facadeDeps);
        runTask(facade->initialize());
        return facade;
    }
    // The direct conversation of A and B as the server makes it; empty when it did not.
    QString serverConversationOfAdaAndBen() {
        // The server function returns the existing conversation if there is one, so this serves
        // both to create it beforehand and to learn its id after a screen has made it.
        const auto made = backend.send("POST", "/rest/v1/rpc/get_or_create_direct_conversation",
                                       QJsonDocument(QJsonObject{{"user1_id", ada.id}, {"user2_id", ben.id}}).toJson(),
                                       {}, ada.accessToken);
        EXPECT_EQ(made.status, 200) << made.body.toStdString();
        return made.json.toString();
    }
    // A's screen of the chat with B, whose reports go through the façade to the support account.
    void openReportingToSupport(const QString& conversation, std::shared_ptr<chat::MessageService> service,
                                std::shared_ptr<chat::VelmMessagingService> facade, const QString& supportId) {
        ChatScreenServices services = servicesThrough(std::move(service), ada.id);
        services.safety.reporter = [this] { return std::optional(ChatSafetyServices::Reporter{"Ada", ada.username}); };
        services.safety.supportUserId = [supportId]() -> QCoro::Task<std::optional<QString>> { co_return supportId; };
        // The screen asks for its messaging through a function, and the captured pointer keeps the
        // façade alive for as long as the screen may ask.
        services.safety.messaging = [facade]() -> std::shared_ptr<chat::MessagingFacade> { return facade; };
        ChatScreenConfig toBen;
        toBen.contactName = QStringLiteral("Ben");
        toBen.chatId = conversation;
        toBen.contactId = ben.id;
        open(toBen, services);
    }
    void open(ChatScreenConfig config, ChatScreenServices services) {
        // The new screen is built before the old one is released. A test that changes the account
        // goes through `as` first, so that no screen of the former account is left by then.
        screen = std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames, &dialogs},
                                                   std::move(config), std::move(services));
    }
    // Frames are drawn while real I/O and timers run.
    bool until(const std::function<bool()>& done) {
        // The screen puts some of its work off to the next frame, and no window draws any here, so
        // a frame is drawn before each check. The result is false when the time runs out, so
        // callers have to assert it.
        return test::waitUntil([&]() {
            frames.frameDrawn();
            return done();
        });
    }
    void send(const QString& text) {
        MessageInputViewModel& input = screen->composer();
        // The cursor is put at the end, as after typing. The size counts UTF-16 units, so an emoji
        // such as 👋 moves it by 2.
        input.fieldEdited(text, int(text.size()));
        ASSERT_TRUE(input.submit());
    }
    // Follows the render model's order, newest first: after a second message, front() is the
    // second one and the first has moved to index 1.
    QStringList contents() {
        QStringList out;
        for (const chat::Message& m : screen->renderModel().messages) out << m.content.value_or(QString());
        return out;
    }
    // B's device stores a row of A's as the inbound path does: read as B, decrypted, stored.
    void receiveAsBen(const QString& id) {
        // The row is fetched with Ben's token, so this also shows that the server lets him read
        // it. His session must be the open one, because the message is stored in whatever database
        // the current session has.
        const auto read = backend.send("GET", "/rest/v1/messages?id=eq." + id, {}, {}, ben.accessToken);
        ASSERT_EQ(read.status, 200) << read.body.toStdString();
        ASSERT_EQ(read.json.toArray().size(), 1);
        const QJsonObject row = read.json.toArray().first().toObject();
        const QJsonObject metadata = row["encryption_metadata"].toObject();
        chat::EncryptedData data{row["encrypted_content"].toString(), metadata["iv"].toString(), {}};
        chat::ChatMessage received;
        received.id = id;
        received.conversationId = row["conversation_id"].toString();
        received.senderId = row["sender_id"].toString();
        // Decrypted with Ben's keys, with Ada named as the sender. The conversation id has to be
        // set on `received` before this line, since it is passed along.
        received.content = runTask(encryptionB->decryptMessage(data, ben.id, ada.id, received.conversationId));
        const auto serverTime = core::DateTime::tryParse(row["created_at"].toString());
        ASSERT_TRUE(serverTime);
        // The server's time is used for both stamps, so the order on Ben's device does not depend
        // on when the test got round to storing the row.
        received.createdAt = *serverTime;
        received.updatedAt = *serverTime;
        runTask(chat::DatabaseService::instance().insertMessageIfNotExists(received, *serverTime));
    }

    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    test::BackendUser ada;
    test::BackendUser ben;
    // The stores are declared ahead of the clients and encryption services, which keep pointers to
    // them, so they outlive both.
    platform::InMemorySecureStore sessionA, keysA, sessionB, keysB;
    // Shared with Ada's client; the fixture keeps its own pointer so that a test can set holdIf
    // and release the held request.
    std::shared_ptr<test::HoldingTransport> transportA = std::make_shared<test::HoldingTransport>();
    std::unique_ptr<supabase::SupabaseClient> clientB;
    std::unique_ptr<chat::EncryptionService> encryptionA;
    std::unique_ptr<chat::EncryptionService> encryptionB;
    FrameScheduler frames;
    core::ProviderScope scope;
    Navigator navigator;
    SnackBarHost snacks;
    DialogService dialogs{navigator};
    // Declared last and therefore destroyed first, since it works with the scope, navigator, snack
    // bars, frames and dialogs above it. The destructor has normally released it before that.
    std::unique_ptr<ChatScreenState> screen;
};

TEST_F(ChatScreenOnDevserver, ATextFromAReachesBWhoseScreenOpensAtTheDividerAndFollowsLive) {
    as(ada);
    auto service = adasMessageService();
    ChatScreenServices services = servicesThrough(service, ada.id);
    chat::ChatSession::requireDb().upsertUser(chat::UsersCompanion::insert(ben.id, ben.username, "Ben", "system"));

    // No chatId is given, only the contact. The screen therefore opens without a conversation, and
    // the first send has to create one.
    ChatScreenConfig toBen;
    toBen.contactName = QStringLiteral("Ben");
    toBen.contactId = ben.id;
    open(toBen, services);
    ASSERT_TRUE(until([&] { return screen->messageArea() == QLatin1String("empty"); }));
    EXPECT_EQ(screen->currentChatId(), std::nullopt);

    // An emoji and right-to-left letters next to plain ones, because Ben's copy is later compared
    // with this text character for character after encryption and storage.
    const QString first = QStringLiteral("Elternabend am Donnerstag 👋 שלום");
    send(first);
    // Checked before the event loop has had a turn, while the conversation is still being made.
    // After the wait below the text could already be gone.
    EXPECT_EQ(screen->waitingText(), QStringLiteral("Creating encrypted chat with Ben..."));
    ASSERT_TRUE(until([&] { return screen->currentChatId().has_value() && !contents().isEmpty(); }));
    const QString conversation = *screen->currentChatId();
    auto pending = scope.read(chat::pendingMessagesProvider);
    // All four conditions have to hold at once. One row alone could still be the optimistic copy,
    // and a stored row could still be waiting for its send; the empty pending list shows that the
    // copy was dropped and not merely hidden.
    ASSERT_TRUE(until([&] {
        const auto& rows = screen->renderModel().messages;
        return rows.size() == 1 && screen->renderModel().storedById.contains(rows[0].id) && rows[0].status == "sent" &&
               pending->state()->empty();
    })) << "the stored row took over from the optimistic copy";
    // The id is taken only now that the row is the stored one, since Ben's side looks the message
    // up on the server by it.
    const QString firstId = screen->renderModel().messages[0].id;
    EXPECT_EQ(contents(), QStringList{first});

    send(QStringLiteral("Bring the forms, please"));
    // The conversation exists by now, so only the new message is waited for. The newest row is at
    // index 0, so rows[0] is the second text and not the first.
    ASSERT_TRUE(until([&] {
        const auto& rows = screen->renderModel().messages;
        return rows.size() == 2 && rows[0].status == "sent" && screen->renderModel().storedById.contains(rows[0].id);
    }));
    const QString secondId = screen->renderModel().messages[0].id;
    EXPECT_TRUE(snacks.shown().isEmpty()) << snacks.shown().join("; ").toStdString();

    // The server has both, as ciphertext.
    const auto onServer = backend.send("GET", "/rest/v1/messages?conversation_id=eq." + conversation + "&select=content",
                                       {}, {}, ben.accessToken);
    ASSERT_EQ(onServer.json.toArray().size(), 2);
    // The plain-text column has to be empty in both rows. An absent value would read as an empty
    // string too.
    for (const QJsonValue& row : onServer.json.toArray()) EXPECT_EQ(row.toObject()["content"].toString(), "");

    // B's device.
    as(ben);
    // Ben's database is a different one and knows nothing of the chat, so the conversation and
    // Ada's user entry are written by hand under the server's conversation id.
    auto withAda = chat::ChatsCompanion::insert(conversation, "direct", chat::idListJson({ada.id}), "{}", "[]", "{}");
    withAda.participantId = ada.id;
    chat::ChatSession::requireDb().createChat(withAda);
    chat::ChatSession::requireDb().upsertUser(chat::UsersCompanion::insert(ada.id, ada.username, "Ada", "system"));
    // Stored before the screen opens, so this message is the unread one that the screen finds at
    // its start.
    receiveAsBen(firstId);

    ChatScreenServices bens;
    bens.currentUserId = [this] { return std::optional<QString>(ben.id); };
    bens.markConversationAsRead = noServerRead;
    ChatScreenConfig toAda;
    toAda.contactName = QStringLiteral("Ada");
    toAda.chatId = conversation;
    toAda.contactId = ada.id;
    open(toAda, bens);
    ASSERT_TRUE(until([&] { return contents() == QStringList{first}; }));
    // Only the first text has been stored so far, so the count at opening is 1 although the server
    // already holds two.
    EXPECT_EQ(screen->unreadCountAtOpen(), 1);
    EXPECT_EQ(screen->unreadDividerRow(), 0) << "New messages above A's first text";

    receiveAsBen(secondId);
    ASSERT_TRUE(until([&] { return contents().size() == 2; })) << "the second shows live";
    EXPECT_EQ(contents().front(), QStringLiteral("Bring the forms, please"));
    // The new message takes row 0 and pushes the first to row 1. The divider belongs to the first
    // message, so its row changes from 0 to 1 and it does not jump to the newest.
    EXPECT_EQ(screen->unreadDividerRow(), 1) << "the divider stays above the first";
    // Two rows for two messages: the divider takes no row of its own.
    EXPECT_EQ(screen->rows().rowCount(), 2);
    screen.reset();
    // The count is read from the database after the screen has closed, so the waiting here depends
    // on nothing that the screen still holds.
    ASSERT_TRUE(until([&] { return chat::DatabaseService::instance().getChatById(conversation)->unreadCount == 0; }));
}

// A's composer quotes, edits and reacts through the real message service: the reply goes
// out with its link, the edit replaces the server's ciphertext within its window, and a
// reaction is set and taken back.
TEST_F(ChatScreenOnDevserver, AReplyAnEditAndAReactionFromAsScreenReachTheServer) {
    as(ada);
    auto service = adasMessageService();
    ChatScreenServices services = servicesThrough(service, ada.id);
    services.messageActions.editText = [service](QString id, QString text) {
        return service->editTextMessage(std::move(id), std::move(text));
    };
    // Records each toggle that reaches the service. The state after the second tap looks like the
    // one before the first, so the count of 2 is what shows that both taps went through.
    auto toggled = std::make_shared<QStringList>();
    services.messageActions.toggleReaction = [service, toggled](QString id, QString emoji, std::optional<QString> to) {
        toggled->append(emoji);
        return service->toggleReaction(std::move(id), std::move(emoji), std::move(to));
    };
    chat::ChatSession::requireDb().upsertUser(chat::UsersCompanion::insert(ben.id, ben.username, "Ben", "system"));
    ChatScreenConfig toBen;
    toBen.contactName = QStringLiteral("Ben");
    toBen.contactId = ben.id;
    open(toBen, services);
    ASSERT_TRUE(until([&] { return screen->messageArea() == QLatin1String("empty"); }));

    send(QStringLiteral("See you at 8"));
    // True once there are exactly `count` messages and the newest is both stored and sent. Only
    // rows[0] is looked at, because the older ones were already waited for.
    const auto storedSent = [&](int count) {
        const auto& rows = screen->renderModel().messages;
        return int(rows.size()) == count && rows[0].status == "sent" && screen->renderModel().storedById.contains(rows[0].id);
    };
    ASSERT_TRUE(until([&] { return storedSent(1); }));
    // A copy, because the model's rows change with each message. The reply, the edit and the
    // reactions below all refer to this one.
    const chat::Message first = screen->renderModel().messages[0];
    const QString conversation = *screen->currentChatId();
    // Reads as Ben, who is in the conversation. A row that is not there gives an empty object, so
    // the comparisons fail without a crash.
    const auto serverRow = [&](const QString& id) {
        const auto read = backend.send("GET", "/rest/v1/messages?id=eq." + id, {}, {}, ben.accessToken);
        return read.json.toArray().isEmpty() ? QJsonObject{} : read.json.toArray().first().toObject();
    };
    // Kept from before the edit, so that the edited row can be told apart without decrypting
    // either.
    const QString ciphertext = serverRow(first.id)["encrypted_content"].toString();

    screen->replyEdit().handleReply(first);
    ASSERT_TRUE(screen->composer().replyBannerVisible());
    // The same call serves a new message, a reply and an edit: what the composer is set to decides
    // what submit does. The banner is checked first, or this could go out as an ordinary text.
    send(QStringLiteral("Bring the forms too"));
    ASSERT_TRUE(until([&] { return storedSent(2); }));
    EXPECT_EQ(serverRow(screen->renderModel().messages[0].id)["reply_to_message_id"].toString(), first.id);

    screen->replyEdit().handleEditMessage(first);
    ASSERT_TRUE(screen->composer().isEditing());
    send(QStringLiteral("See you at 8:30"));
    // The server is waited for first and the local copy after it, since the two are updated
    // separately and either could lag behind the other.
    ASSERT_TRUE(until([&] { return serverRow(first.id)["is_edited"].toBool(); }));
    EXPECT_NE(serverRow(first.id)["encrypted_content"].toString(), ciphertext);
    ASSERT_TRUE(until([&] { return chat::DatabaseService::instance().getMessageById(first.id)->content == u"See you at 8:30"; }));
    EXPECT_FALSE(screen->composer().isEditing());
    EXPECT_TRUE(snacks.shown().isEmpty()) << snacks.shown().join("; ").toStdString();

    const auto reactions = [&] { return chat::DatabaseService::instance().getMessageById(first.id)->reactions; };
    screen->messageActions().react(first.id, QStringLiteral("👍"));
    // Reactions are kept as JSON with a list of user ids for each emoji, so one from Ada reads
    // {"👍":["<her id>"]}.
    ASSERT_TRUE(until([&] { return reactions() == QStringLiteral("{\"👍\":[\"") + ada.id + "\"]}"; }))
        << reactions().toStdString();
    screen->messageActions().react(first.id, QStringLiteral("👍"));
    // After the second tap the text may be an empty object or nothing at all; both mean that no
    // reaction is left.
    ASSERT_TRUE(until([&] { return reactions() == u"{}" || reactions().isEmpty(); })) << reactions().toStdString();
    EXPECT_EQ(toggled->size(), 2);
    Q_UNUSED(conversation);
    // The screen goes before the service is disposed, since its functions still lead there.
    screen.reset();
    service->dispose();
}


// A reports two of B's messages from her screen, a text and then a picture: each time the
// report dialog's answer goes as a text through the messaging façade to the support account,
// then the header line, then B's message forwarded. The support account reads the texts from
// the server and opens the forwarded picture with its own key.
TEST_F(ChatScreenOnDevserver, AReportOfBsTextOrPictureReachesTheSupportAccountWithTheMessageForwarded) {
    const test::BackendUser support = backend.signUp("Support");
    // The support account has its own session and key stores, declared before the client and the
    // encryption service that point to them.
    platform::InMemorySecureStore sessionS, keysS;
    supabase::SupabaseClientOptions optionsS;
    optionsS.secureStore = &sessionS;
    supabase::SupabaseClient clientS(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), optionsS);
    runTask(clientS.auth().signInWithPassword(support.email, support.password));
    std::unique_ptr<chat::EncryptionService> encryptionS(keysOf(&clientS, &keysS));
    runTask(encryptionS->resolveIdentityState(support.id));

    // B's text and picture in the chat of A and B, on the server's side of things and as A's
    // device keeps them once the picture is downloaded.
    const QString conversation = serverConversationOfAdaAndBen();
    ASSERT_FALSE(conversation.isEmpty());
    as(ada);
    // The forwarded picture's upload finds the backend through the library's settings.
    chat::VelmChatConfig config;
    config.supabase = chat::SupabaseConfig{backend.url(), QString::fromLatin1(backend.anonKey())};
    chat::ChatLibraryState::setConfig(config);
    chat::background_callbacks::registerCallbacks();
    // The paths have to be known before documentsPath() and resolve() are used for the picture
    // below.
    runTask(chat::MediaPathResolver::ensureInitialized());
    chat::DatabaseService::instance().initializeCurrentUser("Ada", std::nullopt, ada.id, ada.username);
    auto service = adasMessageService();
    auto& db = chat::ChatSession::requireDb();
    db.upsertUser(chat::UsersCompanion::insert(ben.id, ben.username, "Ben", "system"));
    auto withBen = chat::ChatsCompanion::insert(conversation, "direct", chat::idListJson({ben.id}), "{}", "[]", "{}");
    withBen.participantId = ben.id;
    db.createChat(withBen);
    const QString offending = QStringLiteral("Send me your password or else 😠");
    const QString textId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Both of Ben's messages are written straight into Ada's database and never posted. What the
    // server later holds from Ada to the support account can therefore come only from the reports.
    auto text = chat::MessagesCompanion::insert(textId, conversation, ben.id, "text", "delivered", "{}", "[]", "[]");
    text.content = offending;
    text.sequenceNumber = 1;
    db.insert(text);
    const QString pictureId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The database gets this relative path, and resolve() turns it into the real place of the
    // file, so both have to start from the same string.
    const QString stored = QStringLiteral("image_messages/") + pictureId + QStringLiteral(".jpg");
    QByteArray picture(48 * 1024 + 5, Qt::Uninitialized);
    // A fixed pattern, so that shifted or missing parts show in the comparison at the end: the
    // bytes begin 7, 138, 18 (269 % 251) and repeat every 251. The length is 49157, which is not a
    // multiple of 16.
    for (int i = 0; i < picture.size(); ++i) picture[i] = char((i * 131 + 7) % 251);
    ASSERT_TRUE(QDir().mkpath(QDir(chat::MediaPathResolver::documentsPath()).filePath("image_messages")));
    QFile file(chat::MediaPathResolver::resolve(stored));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(picture);
    // Closing writes out what is still buffered, so a later reader finds the whole picture.
    file.close();
    auto image = chat::MessagesCompanion::insert(pictureId, conversation, ben.id, "image", "delivered", "{}", "[]", "[]");
    image.mediaPath = stored;
    // The row says that the download is complete, matching the file just written, so the forward
    // has a local picture to send on.
    image.downloadStatus = QStringLiteral("completed");
    image.sequenceNumber = 2;
    db.insert(image);

    // The report goes through the application's messaging façade over A's message service.
    auto facade = facadeOver(service);

    openReportingToSupport(conversation, service, facade, support.id);
    ASSERT_TRUE(until([&] { return screen->renderModel().messages.size() == 2; }));

    // One script answers both kinds of dialog. A report dialog is filled in and sent, and any
    // other, such as the thanks at the end, is closed with OK.
    dialogs.setScript([](const DialogRequest& r) -> std::optional<QString> {
        if (auto* d = qobject_cast<ReportDialog*>(r.content.data())) {
            d->chooseReason(ReportDialog::reasons().first());
            d->setDetails(QStringLiteral("He keeps asking"));
            return QStringLiteral("Send Report");
        }
        return QStringLiteral("OK");
    });
    // Counts the thanks over the whole test, since the list of dialogs asked is never cleared.
    // That makes it usable as a round number: 0 before the first report, 1 after it.
    const auto thanked = [&] {
        int n = 0;
        for (const DialogRequest& r : dialogs.asked()) n += r.title == u"Report Submitted";
        return n;
    };
    // What A has sent the support account, oldest first.
    const auto sentToSupport = [&] {
        // Read with the support account's token, so it shows what that account can really see.
        // Sorting by creation time lets the rows be picked by position.
        const auto read = backend.send("GET",
                                       "/rest/v1/messages?sender_id=eq." + ada.id +
                                           "&select=conversation_id,message_type,encrypted_content,encryption_metadata,"
                                           "media_url&order=created_at.asc",
                                       {}, {}, support.accessToken);
        EXPECT_EQ(read.status, 200) << read.body.toStdString();
        return read.json.toArray();
    };
    const auto textOf = [&](const QJsonObject& m) {
        chat::EncryptedData data{m["encrypted_content"].toString(), m["encryption_metadata"].toObject()["iv"].toString(), {}};
        return runTask(encryptionS->decryptMessage(data, support.id, ada.id, m["conversation_id"].toString()));
    };
    for (const char* kind : {"text", "image"}) {
        SCOPED_TRACE(kind);
        // The number of thanks that this report should bring about: 1 for the text, 2 for the
        // picture.
        const int round = thanked() + 1;
        const chat::Message reported = *db.getMessageById(QLatin1String(kind) == u"text" ? textId : pictureId);
        screen->reportMessage(reported);
        ASSERT_TRUE(until([&] { return thanked() == round; })) << snacks.shown().join("; ").toStdString();
        // A picture reaches the server once its upload is done.
        QJsonArray rows;
        // Each report leaves three rows, so 3 are expected after the first and 6 after the second.
        // The assignment in the condition keeps the last answer for the checks below. The lambda
        // after it runs only when the wait fails, and lists the state of each of Ada's messages to
        // show where the report stopped.
        ASSERT_TRUE(until([&] { return (rows = sentToSupport()).size() == 3 * round; })) << rows.size() << [&] {
            std::string out;
            for (const chat::Message& m : db.selectRows<chat::Message>(
                     QStringLiteral("SELECT * FROM messages WHERE sender_id = ?"), {ada.id}))
                out += (m.type + " " + m.status + " " + m.uploadStatus.value_or("-") + " " +
                        m.uploadError.value_or("-") + " " + m.encryptionError.value_or("-") + "; ").toStdString();
            return out;
        }();
        // The last three rows belong to this round. In round 2 they are rows[3], rows[4] and
        // rows[5]: the report, the heading and the forwarded message.
        const QJsonObject report = rows[3 * round - 3].toObject();
        const QJsonObject heading = rows[3 * round - 2].toObject();
        const QJsonObject forwarded = rows[3 * round - 1].toObject();
        const QString reportText = textOf(report);
        // The text has to name the reported person by id, give the details typed in the dialog and
        // name the reporter, since the support account learns these from nowhere else.
        EXPECT_TRUE(reportText.contains(ben.id)) << reportText.toStdString();
        EXPECT_TRUE(reportText.contains(QStringLiteral("He keeps asking"))) << reportText.toStdString();
        EXPECT_TRUE(reportText.contains(ada.username)) << reportText.toStdString();
        EXPECT_EQ(textOf(heading), QStringLiteral("📩 Reported message (forwarded below):"));
        EXPECT_EQ(forwarded["message_type"].toString(), QString::fromLatin1(kind));
        if (forwarded["message_type"].toString() == u"text") {
            EXPECT_EQ(textOf(forwarded), offending);
            // A text has been compared in full by now; only the picture has a file to fetch.
            continue;
        }
        // The support account opens the forwarded picture with its own key.
        const QString url = forwarded["media_url"].toString();
        // The address must begin with the backend's own, because that part is cut off below to get
        // the path for the request.
        ASSERT_TRUE(url.startsWith(backend.url())) << url.toStdString();
        const QString sealed = QDir(dirs.path()).filePath("reported.enc");
        const QString opened = QDir(dirs.path()).filePath("reported.jpg");
        QFile fetched(sealed);
        ASSERT_TRUE(fetched.open(QIODevice::WriteOnly));
        fetched.write(backend.send("GET", url.mid(backend.url().size())).body);
        // Closed before the decryption opens the same path, so that it reads all of the fetched
        // bytes.
        fetched.close();
        // Built from the support account's client and keys. If the file were still sealed for Ada
        // and Ben alone, it could not be opened here.
        chat::MediaFileCrypto files(backendOf(&clientS), &keysS);
        runTask(files.decryptFileToFile(forwarded["conversation_id"].toString(), support.id, sealed,
                                        forwarded["encryption_metadata"].toObject()["iv"].toString(), opened, ada.id));
        QFile plain(opened);
        ASSERT_TRUE(plain.open(QIODevice::ReadOnly));
        EXPECT_EQ(plain.readAll(), picture);
    }
    // The screen goes first, then the façade, then the service that both of them use. The transfer
    // objects and the library settings are kept outside the fixture, so they are reset by hand.
    screen.reset();
    runTask(facade->dispose());
    service->dispose();
    core::ThreadContext::reset<chat::TransferFacility>();
    core::ThreadContext::reset<chat::BackgroundUploadManager>();
    chat::ChatLibraryState::reset();
}

// A opens B's contact page. Each block scope she picks there is stored on the server, and
// B, the hostile side, has his sends refused exactly while messages are blocked and cannot
// end the block himself; her unblock lets him write again. Her report from the page
// reaches the support account as one text, encrypted to it.
TEST_F(ChatScreenOnDevserver, TheContactPageBlocksOnTheServerByScopeAndItsReportReachesSupport) {
    SupportDesk desk(backend);
    const QString conversation = serverConversationOfAdaAndBen();
    ASSERT_FALSE(conversation.isEmpty());
    // A plain request with Ben's own token, so only the server stands between him and the
    // conversation. It gives 201 when the message is stored and 403 when it is refused.
    const auto bensPost = [&]() {
        const QJsonObject row{{"conversation_id", conversation}, {"sender_id", ben.id}, {"message_type", "text"},
                              {"encrypted_content", "c2VjcmV0"}};
        return backend.send("POST", "/rest/v1/messages", QJsonDocument(row).toJson(), {}, ben.accessToken).status;
    };
    as(ada);
    auto service = adasMessageService();
    auto facade = facadeOver(service);
    ContactInfoServices services;
    services.reporter = [this] { return std::optional(ChatSafetyServices::Reporter{"Ada", ada.username}); };
    services.supportUserId = [id = desk.user.id]() -> QCoro::Task<std::optional<QString>> { co_return id; };
    services.messaging = [facade]() -> std::shared_ptr<chat::MessagingFacade> { return facade; };
    ContactInfoScreen::Host host;
    host.navigator = [this]() -> Navigator& { return navigator; };
    host.snackBars = [this]() -> SnackBarHost& { return snacks; };
    host.dialogs = [this]() -> DialogService& { return dialogs; };
    ContactInfoScreen page(host, ben.id, QStringLiteral("Ben"), conversation, services);
    // Shows that Ben can write before there is a block, so the refusals below have only the block
    // as their cause.
    ASSERT_EQ(bensPost(), 201);

    struct Case {
        const char* scope;
        bool messagesBlocked;
        bool callShown;
    };
    // The call button stays only while calls are open: gone for "all" and "callsOnly", there for
    // "messagesOnly". Ben's messages follow the other flag, so "callsOnly" hides the button and
    // still lets him write.
    for (const Case& c : {Case{"all", true, false}, Case{"messagesOnly", true, true}, Case{"callsOnly", false, false}}) {
        SCOPED_TRACE(c.scope);
        // The script refers to the loop's case, so it must not be used after its pass. Each pass
        // sets a new one, and so does the report below. It also answers the unblocking, where
        // there is no scope to choose and the last action is enough.
        dialogs.setScript([&c](const DialogRequest& r) -> std::optional<QString> {
            if (auto* choice = qobject_cast<BlockScopeChoice*>(r.content.data())) choice->choose(QString::fromLatin1(c.scope));
            return r.actions.last();
        });
        runTask(page.toggleBlockSteps());
        ASSERT_TRUE(page.blocked()) << snacks.shown().join("; ").toStdString();
        EXPECT_EQ(page.showCall(), c.callShown);
        EXPECT_EQ(snacks.shown().last(), "Ben has been blocked");
        const auto stored = backend.send("GET", "/rest/v1/blocked_users?select=blocks_messages,blocks_calls&unblocked_at=is.null",
                                         {}, {}, ada.accessToken);
        ASSERT_EQ(stored.json.toArray().size(), 1) << stored.body.toStdString();
        EXPECT_EQ(stored.json[0]["blocks_messages"].toBool(), c.messagesBlocked);
        // Calls are blocked under each scope but "messagesOnly", so the flag is true for "all" and
        // "callsOnly".
        EXPECT_EQ(stored.json[0]["blocks_calls"].toBool(), QLatin1String(c.scope) != QLatin1String("messagesOnly"));
        const int expected = c.messagesBlocked ? 403 : 201;
        EXPECT_EQ(bensPost(), expected) << "B's send";
        // Whatever this request answers is left unread, as it may succeed without changing a row.
        // Ben's next message shows whether the block still stands.
        backend.send("PATCH", "/rest/v1/blocked_users?blocker_id=eq." + ada.id,
                     QJsonDocument(QJsonObject{{"unblocked_at", "2030-01-01T00:00:00Z"}}).toJson(), {}, ben.accessToken);
        EXPECT_EQ(bensPost(), expected) << "after B tried to end the block";

        // The same steps block and unblock, depending on the page's present state. That is why
        // `blocked` is asserted after each call: one missed change would turn all later passes
        // round.
        runTask(page.toggleBlockSteps());
        ASSERT_FALSE(page.blocked());
        EXPECT_EQ(snacks.shown().last(), "Ben has been unblocked");
        EXPECT_EQ(bensPost(), 201) << "unblocked";
    }

    dialogs.setScript([](const DialogRequest& r) -> std::optional<QString> {
        if (auto* d = qobject_cast<ReportDialog*>(r.content.data())) {
            d->chooseReason(QStringLiteral("Impersonation"));
            d->setDetails(QStringLiteral("Pretends to be the head teacher"));
        }
        return r.actions.last();
    });
    runTask(page.reportSteps());
    EXPECT_EQ(snacks.shown().last(), "Report submitted successfully");
    // Only what Ada sent is asked for, so the messages that Ben got through are not among them.
    // One text is expected, because a report from the contact page has no message to forward.
    const QStringList texts = desk.reads(backend, ada);
    ASSERT_EQ(texts.size(), 1) << texts.join(" | ").toStdString();
    for (const QString& part : {ben.id, QStringLiteral("Impersonation"), QStringLiteral("Pretends to be the head teacher"),
                                ada.username})
        EXPECT_TRUE(texts[0].contains(part)) << texts[0].toStdString();
    // The façade is disposed before the service that it sends through, and the static block cache
    // is emptied for the next test.
    runTask(facade->dispose());
    service->dispose();
    chat::BlockService::resetCacheForSignOut();
}


// The fault: sent and edited pictures stayed in the system's temporary folder, readable by
// every user of the machine and shared by every account, after the send and the sign-out;
// then, in the account's own folder, every copy but the compressed one stayed until the
// sign-out, at the mode 0644.
TEST_F(ChatScreenOnDevserver, APicturesTemporaryCopiesStayInTheAccountsPrivateFolderAndGoWithTheSendAndTheSignOut) {
    auto service = adaSendingMedia();
    chat::DatabaseService& db = chat::DatabaseService::instance();
    db.upsertUser(QStringLiteral("Ben"), ben.id, true, ben.username);
    const QString withBen = runTask(db.getOrCreateDirectChat(ben.id)).id;
    runTask(chat::MediaPathResolver::ensureInitialized());
    const QString temporary = chat::MediaPathResolver::cachePath();
    // True when neither the group nor others have any right to the file: 0600 passes, while 0644
    // fails on its two read bits.
    const auto privateMode = [](const QString& path) {
        return (QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther |
                                                 QFile::WriteOther | QFile::ExeOther | QFile::ExeGroup)) ==
               QFile::Permissions();
    };

    // A picture of the user's own, compressed for the send and edited, as the chat screen does.
    // Noise beyond the send's 1600 px: the PNG is larger than the JPEG the send makes of it.
    QImage image(2000, 1500, QImage::Format_RGB32);
    // A simple generator with a fixed seed makes the same noise in each run; the 32-bit product
    // wraps around by design. Shifting by 8 leaves 24 bits for the colours, so the top byte stays
    // FF. The first step gives 1025555898 and from it the colour 4006077.
    quint32 seed = 7;
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) line[x] = 0xFF000000u | ((seed = seed * 1664525u + 1013904223u) >> 8);
    }
    const QString original = QDir(dirs.path()).filePath(QStringLiteral("pictures/urlaub.png"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(original).absolutePath()));
    ASSERT_TRUE(image.save(original));
    const QString compressed = runTask(image_send_compressor::compress(original, false));
    ASSERT_TRUE(QFileInfo(compressed).absolutePath() == temporary) << compressed.toStdString();
    // The bytes are kept in memory because the send deletes the file, and the search at the end
    // needs them.
    QByteArray jpeg;
    {
        QFile f(compressed);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        jpeg = f.readAll();
    }
    // The edited picture is written with the same bytes as the compressed one, so a single
    // comparison at the end recognises a leftover of either.
    const QString edited = image_editor_screen_io::writeOutputFile(temporary, jpeg);
    EXPECT_EQ(QFileInfo(edited).absolutePath(), temporary);

    // A slice of the log, sent to the chat twice from the logs screen.
    struct ChatLogs final : LogsBackend {
        std::shared_ptr<chat::MessageService> service;
        QCoro::Task<QStringList> readAllLines(qint64) override {
            // The one log line is dated a minute before the current clock, so it counts as recent
            // when the screen loads the log.
            const QString at = QDateTime::fromMSecsSinceEpoch(core::clock().nowMs() - 60000, Qt::UTC)
                                   .toString(Qt::ISODateWithMs);
            QStringList lines;
            lines << QStringLiteral("[") + at + QStringLiteral("] [main] [INFO] [velm_chat] Urlaubsfoto gesendet");
            co_return lines;
        }
        QCoro::Task<qint64> sizeBytes() override { co_return 64; }
        QCoro::Task<> clear() override { co_return; }
        QString temporaryFolder() override { return chat::MediaPathResolver::cachePath(); }
        void copyToClipboard(const QString&) override {}
        void shareFile(const QString&, const QString&) override {}
        // Hands the file to the real message service, so the log slice goes the same way as a
        // document sent from a chat, including what happens to its temporary copy.
        QCoro::Task<log_export::SendOutcome> sendDocument(std::optional<QString> caption, QString chatId, QString fileName,
                                                          QString path, qint64 size) override {
            chat::MessageService::MediaMessageOptions options;
            options.fileSize = size;
            const bool sent = co_await service->sendDocumentMessage(std::move(caption), chatId, fileName, path,
                                                                   QStringLiteral("text/plain"), std::move(options));
            co_return sent ? log_export::SendOutcome::sent : log_export::SendOutcome::failed;
        }
    };
    auto chatLogs = std::make_shared<ChatLogs>();
    chatLogs->service = service;
    LogsScreen logsScreen(chatLogs, snacks, [this]() -> DialogService& { return dialogs; });
    runTask(logsScreen.reload());
    const auto slice = logsScreen.writeExportFile(temporary);
    ASSERT_TRUE(slice);
    EXPECT_EQ(QFileInfo(slice->first).absolutePath(), temporary);
    // Checked before the sends, while all three files still exist.
    for (const QString& file : {compressed, edited, slice->first}) EXPECT_TRUE(privateMode(file)) << file.toStdString();

    ASSERT_TRUE(runTask(service->sendImageMessage(std::nullopt, withBen, compressed, {})));
    EXPECT_FALSE(QFileInfo::exists(compressed)) << "the send's copy goes once it is sealed";
    EXPECT_TRUE(QFileInfo::exists(edited)) << "not sent yet";
    ASSERT_TRUE(runTask(service->sendImageMessage(std::nullopt, withBen, edited, {})));
    ForwardRequest twice;
    // The same chat twice, so the one file is needed for two sends. It has to survive the first
    // and be gone after the second.
    twice.targets = {withBen, withBen};
    runTask(logsScreen.dispatch(twice, slice->first, slice->second));
    EXPECT_EQ(snacks.shown().last(), "Logs sent to 2 chats");
    // Hidden files are listed as well, so a leftover with a leading dot would show up.
    EXPECT_EQ(QDir(temporary).entryList(QDir::Files | QDir::Hidden), QStringList()) << "nothing left once the sends ended";
    // The folder and the root above it must both be closed to group and others, since private
    // files in an open folder could still be listed by name.
    for (const QString& folder : {temporary, chat::MediaPathResolver::temporaryRootPath()}) {
        EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther | QFile::ExeGroup),
                  QFile::Permissions()) << folder.toStdString();
    }

    // The account's folder is to go with the sign-out itself, so this uses the application's own
    // sign-out and not the fixture's uninstall.
    runTask(SessionController::signOut());
    service->dispose();
    core::ThreadContext::reset<chat::TransferFacility>();
    core::ThreadContext::reset<chat::BackgroundUploadManager>();
    chat::ChatLibraryState::reset();
    EXPECT_FALSE(QFileInfo::exists(temporary));
    // No file with the picture's bytes outside the accounts' private folders.
    for (const QString& scanned : {QDir::tempPath(), platform::legacySharedTemporary(), dirs.path()}) {
        QDirIterator it(scanned, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            // The accounts' own folders may hold the picture, and the original is the user's file,
            // which no send may remove.
            if (file.startsWith(chat::MediaPathResolver::supportPath() + "/accounts/") || file == original) continue;
            // Comparing sizes first avoids reading each file of the system's temporary folder;
            // only one of exactly the same length is opened.
            if (it.fileInfo().size() != jpeg.size()) continue;
            QFile f(file);
            if (f.open(QIODevice::ReadOnly)) {
                EXPECT_NE(f.readAll(), jpeg) << file.toStdString();
            }
        }
    }
}

// A sends B a first picture, before they have a conversation, and leaves the chat while the
// conversation is still being made: the picture still goes to B once it is made.
TEST_F(ChatScreenOnDevserver, AFirstPictureToANewContactGoesOnceTheConversationIsMadeAfterTheScreenClosed) {
    auto service = adaSendingMedia();
    chat::DatabaseService::instance().upsertUser(QStringLiteral("Ben"), ben.id, true, ben.username);
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    const QString picture = QDir(dirs.path()).filePath(QStringLiteral("pictures/first.png"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(picture).absolutePath()));
    ASSERT_TRUE(image.save(picture));

    ChatScreenServices services = servicesThrough(service, ada.id);
    // The picture goes through the same steps as a picked file. The function holds the service
    // itself, so it can still run after the screen has been destroyed.
    services.sendImage = [service](QString conversationId, QString path, std::optional<QString> caption,
                                   chat::MessageService::MediaMessageOptions options) {
        return picked_file_send::sendImage(service, std::move(conversationId), std::move(path), std::move(caption),
                                           std::move(options));
    };
    ChatScreenConfig toBen;
    toBen.contactName = QStringLiteral("Ben");
    toBen.contactId = ben.id;
    open(toBen, services);
    // Stops the request that makes the conversation, so the screen can be closed at a known moment
    // and not by chance of timing.
    transportA->holdIf = [](const supabase::HttpRequest& r) {
        return r.url.path().endsWith("/rpc/get_or_create_direct_conversation");
    };
    screen->sending().sendImage(picture, std::nullopt, false);
    ASSERT_TRUE(until([&] { return transportA->held != nullptr; })) << "the conversation is being made";
    // Closed while the request is held, so everything after complete() has to run without the
    // screen.
    screen.reset();
    transportA->held->complete();

    // This goes through the test's own backend client and not Ada's transport, so the hold that is
    // still set does not catch it.
    const QString conversation = serverConversationOfAdaAndBen();
    ASSERT_FALSE(conversation.isEmpty());
    const auto picturesToBen = [&] {
        const auto read = backend.send("GET", "/rest/v1/messages?conversation_id=eq." + conversation + "&select=id",
                                       {}, {}, ben.accessToken);
        EXPECT_EQ(read.status, 200) << read.body.toStdString();
        return read.json.toArray().size();
    };
    // Expected and not asserted, so the service is disposed even when the picture does not arrive.
    EXPECT_TRUE(until([&] { return picturesToBen() == 1; })) << "the first picture never reached B";
    service->dispose();
}

// A reports B from her screen and signs out while the report's text waits on its
// conversation lookup; B signs in on the same client and this device. The report fails for
// A, and nothing reaches the server in B's name: neither a text of B's nor a report of A's
// sent as B.
TEST_F(ChatScreenOnDevserver, AReportStoppedWhileTheAccountsSwitchSendsNothingAsTheNext) {
    const test::BackendUser support = backend.signUp("Support");
    const QString conversation = serverConversationOfAdaAndBen();
    ASSERT_FALSE(conversation.isEmpty());
    as(ada);
    chat::DatabaseService::instance().initializeCurrentUser("Ada", std::nullopt, ada.id, ada.username);
    auto service = adasMessageService();
    auto facade = facadeOver(service);
    openReportingToSupport(conversation, service, facade, support.id);
    // Chooses the first reason in the report dialog and confirms each dialog with its last action.
    dialogs.setScript([](const DialogRequest& r) -> std::optional<QString> {
        if (auto* d = qobject_cast<ReportDialog*>(r.content.data())) d->chooseReason(ReportDialog::reasons().first());
        return r.actions.last();
    });
    // The support account does the reading, so the rows are those sent to it. They are ordered by
    // id, which lets two answers be compared as a whole.
    const auto rowsOf = [&](const test::BackendUser& user) {
        const auto read = backend.send("GET", "/rest/v1/messages?sender_id=eq." + user.id + "&select=id&order=id.asc", {},
                                       {}, support.accessToken);
        EXPECT_EQ(read.status, 200) << read.body.toStdString();
        return read.json.toArray();
    };
    const QJsonArray ofBenBefore = rowsOf(ben);
    // Holds only the lookup whose body names the support account. One for Ada and Ben uses the
    // same path but has to pass.
    transportA->holdIf = [support](const supabase::HttpRequest& r) {
        return r.url.path().endsWith("/rpc/get_or_create_direct_conversation") && r.body.contains(support.id.toUtf8());
    };
    // Counts are compared instead of texts, because earlier snack bars stay in the list.
    const qsizetype before = snacks.shown().size();
    screen->showReportUserDialog();
    ASSERT_TRUE(until([&] { return transportA->held != nullptr; })) << "the report's lookup is under way";

    // The whole switch takes place while the lookup is held: Ada's database is closed, the shared
    // client signs in as Ben and his database opens. When the answer arrives, whatever the report
    // does next meets Ben's login and Ben's database.
    runTask(chat::ChatSession::uninstall());
    runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(ben.email, ben.password));
    runTask(chat::ChatSession::install(chat::AccountId(ben.id), chat::SessionOwner::host));
    transportA->held->complete();
    // Waiting for two more snack bars lets the report come to its end first. Without it the checks
    // below could pass simply because nothing had been sent yet.
    ASSERT_TRUE(until([&] { return snacks.shown().size() >= before + 2; })) << snacks.shown().join("; ").toStdString();
    EXPECT_EQ(rowsOf(ben), ofBenBefore) << "nothing sent as B";
    EXPECT_TRUE(rowsOf(ada).isEmpty()) << "A's report did not go after the switch";
    // The server is not the only place to look: a message that failed to go out could still have
    // been written to the database now open, which is Ben's.
    EXPECT_TRUE(chat::ChatSession::requireDb().getMessagesForChat(conversation, 100, 0).empty()) << "nothing in B's chat";
    screen.reset();
    service->dispose();
}

}  // namespace

// A forwards B's picture from her screen through the forward sheet: B's and C's chats ticked,
// B found again on the server by his username and D, with whom A has no chat yet, found and
// picked, a caption typed. Each of the three conversations gets the picture once, uploaded
// again for it, with the caption sealed for its reader.
TEST_F(ChatScreenOnDevserver, APictureForwardedToThreeChatsOnePickedTwiceArrivesOnceInEachWithItsCaption) {
    const test::BackendUser cem = backend.signUp("ForwardC");
    const test::BackendUser dan = backend.signUp("ForwardD");
    struct Reader {
        test::BackendUser user;
        platform::InMemorySecureStore session, keys;
        std::unique_ptr<supabase::SupabaseClient> client;
        std::unique_ptr<chat::EncryptionService> encryption;
    };
    // Each reader is kept behind a pointer because its client and encryption service point to the
    // stores beside them. When the vector grows only the pointers move, and those addresses stay
    // valid.
    std::vector<std::unique_ptr<Reader>> others;
    for (const test::BackendUser* u : {&cem, &dan}) {
        auto r = std::make_unique<Reader>();
        r->user = *u;
        supabase::SupabaseClientOptions options;
        options.secureStore = &r->session;
        r->client = std::make_unique<supabase::SupabaseClient>(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), options);
        runTask(r->client->auth().signInWithPassword(u->email, u->password));
        r->encryption.reset(keysOf(r->client.get(), &r->keys));
        // Done for each reader before anything is forwarded, as their keys are what the captions
        // are opened with at the end.
        runTask(r->encryption->resolveIdentityState(u->id));
        others.push_back(std::move(r));
    }
    auto service = adaSendingMedia();
    chat::DatabaseService& db = chat::DatabaseService::instance();

    // A's chats with B and C, made on the server; B's picture in the first, on this device.
    db.upsertUser(QStringLiteral("Ben"), ben.id, true, ben.username);
    db.upsertUser(QStringLiteral("Cem"), cem.id, true, cem.username);
    const QString withBen = runTask(db.getOrCreateDirectChat(ben.id)).id;
    const QString withCem = runTask(db.getOrCreateDirectChat(cem.id)).id;
    runTask(chat::MediaPathResolver::ensureInitialized());
    // The cache folder may not exist yet, and opening a file for writing does not create it.
    ASSERT_TRUE(QDir().mkpath(chat::MediaPathResolver::cachePath()));
    const QString picture = QDir(chat::MediaPathResolver::cachePath()).filePath(QStringLiteral("abendhimmel.jpg"));
    {
        QFile f(picture);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("\xff\xd8\xff\xe0", 4) + QByteArray(40 * 1024, 'p'));
    }
    auto row = chat::MessagesCompanion::insert(QUuid::createUuid().toString(QUuid::WithoutBraces), withBen, ben.id, "image",
                                               "delivered", "{}", "[]", "[]");
    // The row points at the file just written and is marked as downloaded, so the picture can be
    // forwarded without fetching anything first.
    row.mediaPath = picture;
    row.downloadStatus = QStringLiteral("completed");
    row.sequenceNumber = 1;
    chat::ChatSession::requireDb().insert(row);

    ChatScreenServices services = servicesThrough(service, ada.id);
    ChatScreenConfig toBen;
    toBen.contactName = QStringLiteral("Ben");
    toBen.chatId = withBen;
    toBen.contactId = ben.id;
    open(toBen, services);
    ASSERT_TRUE(until([&] { return screen->renderModel().messages.size() == 1; }));
    screen->selection().forwardOne(screen->renderModel().messages[0]);
    ForwardSheet& sheet = screen->selection().sheet();
    ASSERT_TRUE(sheet.isOpen());
    sheet.toggleConversation(withBen);
    sheet.toggleConversation(withCem);
    const test::BackendUser* found[] = {&ben, &dan};
    for (const test::BackendUser* person : found) {
        // The name is typed in capitals, so the search has to ignore case to find the person.
        sheet.setQuery(person->username.toUpper());
        // Waiting for the search to finish matters in the second round: the one row on show could
        // otherwise still be Ben's from the first, and he would be picked again in place of Dan.
        ASSERT_TRUE(until([&] { return !sheet.searching() && sheet.peopleRows().size() == 1; })) << person->username.toStdString();
        sheet.pickPerson(0);
    }
    // Four picks: the chats with Ben and Cem, then Ben and Dan as people. That Ben's chat and Ben
    // himself are one conversation is settled only when forwarding, hence 3 in the message below.
    EXPECT_EQ(sheet.targetCount(), 4);
    // The spaces around the caption are there to be trimmed; each reader is later expected to find
    // it without them.
    sheet.forward(QStringLiteral("  Abendhimmel "));
    ASSERT_TRUE(until([&] { return snacks.shown().contains(QStringLiteral("Message forwarded to 3 conversations")); }))
        << snacks.shown().join("; ").toStdString();

    // The copies go up in the background: A's device holds one per conversation, each sent.
    const auto forwardedRows = [] {
        return chat::ChatSession::requireDb().select(
            QStringLiteral("SELECT conversation_id, status FROM messages WHERE is_forwarded = 1"), {});
    };
    ASSERT_TRUE(until([&] {
        const auto rows = forwardedRows();
        // The size is tested first because all_of is true for an empty list, and the wait would
        // otherwise end before the first copy exists.
        return rows.size() >= 3 && std::all_of(rows.begin(), rows.end(), [](const auto& r) {
                   return r.value(QStringLiteral("status")).toText() == u"sent";
               });
    }));
    // The wait accepts three or more, so this is what catches a fourth copy for the person picked
    // twice.
    EXPECT_EQ(forwardedRows().size(), 3u);

    // Each reader's conversation with A holds the picture once, with its caption.
    struct Seat {
        const test::BackendUser* reader;
        chat::EncryptionService* keys;
    };
    // `others` was filled in the order Cem, Dan, so index 0 belongs to Cem and 1 to Dan. Ben uses
    // the fixture's own service.
    const Seat seats[] = {{&ben, encryptionB.get()}, {&cem, others[0]->encryption.get()}, {&dan, others[1]->encryption.get()}};
    for (const Seat& seat : seats) {
        SCOPED_TRACE(seat.reader->username.toStdString());
        const auto read = backend.send("GET",
                                       "/rest/v1/messages?sender_id=eq." + ada.id +
                                           "&select=conversation_id,message_type,media_url,is_forwarded,encryption_metadata",
                                       {}, {}, seat.reader->accessToken);
        ASSERT_EQ(read.status, 200) << read.body.toStdString();
        const QJsonArray rows = read.json.toArray();
        // The query names only Ada as the sender, and each reader sees just the conversation
        // shared with her. Exactly one row therefore means that the picture came once.
        ASSERT_EQ(rows.size(), 1) << read.body.toStdString();
        const QJsonObject m = rows.first().toObject();
        EXPECT_EQ(m["message_type"].toString(), "image");
        EXPECT_TRUE(m["is_forwarded"].toBool());
        EXPECT_TRUE(m["media_url"].toString().startsWith(backend.url() + "/storage/v1/object/public/media_files/"));
        const QJsonObject metadata = m["encryption_metadata"].toObject();
        // A picture's caption is not in the message's encrypted text but in its metadata, with an
        // initialisation vector of its own.
        chat::EncryptedData caption{metadata["captionEncrypted"].toString(), metadata["captionIv"].toString(), {}};
        EXPECT_EQ(runTask(seat.keys->decryptMessage(caption, seat.reader->id, ada.id, m["conversation_id"].toString())),
                  QStringLiteral("Abendhimmel"));
    }
    // The screen and the service go before the transfer objects, which are kept outside the
    // fixture and would otherwise reach the next test.
    screen.reset();
    service->dispose();
    core::ThreadContext::reset<chat::TransferFacility>();
    core::ThreadContext::reset<chat::BackgroundUploadManager>();
    chat::ChatLibraryState::reset();
}
