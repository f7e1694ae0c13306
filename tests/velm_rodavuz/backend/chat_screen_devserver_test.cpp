// Two accounts through the local backend: A opens a chat with B from B's contact entry,
// types and sends; the conversation is made on the server, the optimistic row becomes the
// stored one and the server holds ciphertext only. Then B's device stores what arrives:
// the first text before B looks, the second while B's screen is open. B's screen opens at
// the "New messages" divider and shows the second one live.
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
#include "tests/support/event_wait.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/chat_message.h"
#include "velm_chat/providers/pending_messages_provider.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/velm_messaging_service.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/chat/report_dialog.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>

using namespace velm;
using namespace velm::app;
using test::runTask;

namespace {

chat::EncryptionService* keysOf(supabase::SupabaseClient* client, platform::SecureStore* store) {
    auto calls = std::make_shared<int>(0);
    chat::SupabaseEncryptionBackend::ResilientQuery query = [calls](QString, std::function<QCoro::Task<QJsonValue>()> operation,
                                                                    int, qint64) {
        return test::runOnce(calls, std::move(operation));
    };
    chat::SupabaseEncryptionBackend::ClientSource source = [client]() -> supabase::SupabaseClient& { return *client; };
    return new chat::EncryptionService(std::make_shared<chat::SupabaseEncryptionBackend>(query, source), store);
}

QCoro::Task<bool> noServerRead(QString) { co_return true; }

class ChatScreenOnDevserver : public ::testing::Test {
protected:
    ChatScreenOnDevserver() {
        FrameScheduler::install(&frames);
        scroll_anchor::forgetAll();
        ada = backend.signUp("ScreenA");
        ben = backend.signUp("ScreenB");
        supabase::SupabaseClientOptions optionsA{std::make_shared<supabase::QtHttpTransport>(), &sessionA};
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
    ~ChatScreenOnDevserver() override {
        screen.reset();
        if (chat::ChatSession::current()) runTask(chat::ChatSession::uninstall());
        DraftService::instance().init(std::nullopt);
        FrameScheduler::install(nullptr);
        supabase::SupabaseClient::dispose();
    }

    void as(const test::BackendUser& user) {
        screen.reset();
        if (chat::ChatSession::current()) runTask(chat::ChatSession::uninstall());
        runTask(chat::ChatSession::install(chat::AccountId(user.id), chat::SessionOwner::host));
        DraftService::instance().init(chat::AccountId(user.id));
    }
    // A's real message service over the backend (with media: files sealed with A's key), and
    // the screen's services through it.
    std::shared_ptr<chat::MessageService> adasMessageService(bool withMedia = false) {
        chat::MessageServiceDeps deps;
        deps.currentUserId = [this] { return std::optional<QString>(ada.id); };
        deps.chatLibraryInitialized = [] { return true; };
        deps.hasTransport = [] { return true; };
        platform::InMemorySecureStore* keys = &keysA;
        deps.encryption = [keys] {
            return std::shared_ptr<chat::EncryptionService>(keysOf(&supabase::SupabaseClient::instance(), keys));
        };
        if (withMedia)
            deps.mediaCrypto = [keys] {
                return std::make_shared<chat::MediaFileCrypto>(
                    std::make_shared<chat::SupabaseEncryptionBackend>(chat::SupabaseEncryptionBackend::throughQueryService()),
                    keys);
            };
        return std::make_shared<chat::MessageService>(chat::DatabaseService::instance(), deps);
    }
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
    void open(ChatScreenConfig config, ChatScreenServices services) {
        screen = std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames, &dialogs},
                                                   std::move(config), std::move(services));
    }
    // Frames are drawn while real I/O and timers run.
    bool until(const std::function<bool()>& done) {
        return test::waitUntil([&]() {
            frames.frameDrawn();
            return done();
        });
    }
    void send(const QString& text) {
        MessageInputViewModel& input = screen->composer();
        input.fieldEdited(text, int(text.size()));
        ASSERT_TRUE(input.submit());
    }
    QStringList contents() {
        QStringList out;
        for (const chat::Message& m : screen->renderModel().messages) out << m.content.value_or(QString());
        return out;
    }
    // B's device stores a row of A's as the inbound path does: read as B, decrypted, stored.
    void receiveAsBen(const QString& id) {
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
        received.content = runTask(encryptionB->decryptMessage(data, ben.id, ada.id, received.conversationId));
        const auto serverTime = core::DateTime::tryParse(row["created_at"].toString());
        ASSERT_TRUE(serverTime);
        received.createdAt = *serverTime;
        received.updatedAt = *serverTime;
        runTask(chat::DatabaseService::instance().insertMessageIfNotExists(received, *serverTime));
    }

    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    test::BackendUser ada;
    test::BackendUser ben;
    platform::InMemorySecureStore sessionA, keysA, sessionB, keysB;
    std::unique_ptr<supabase::SupabaseClient> clientB;
    std::unique_ptr<chat::EncryptionService> encryptionA;
    std::unique_ptr<chat::EncryptionService> encryptionB;
    FrameScheduler frames;
    core::ProviderScope scope;
    Navigator navigator;
    SnackBarHost snacks;
    DialogService dialogs{navigator};
    std::unique_ptr<ChatScreenState> screen;
};

TEST_F(ChatScreenOnDevserver, ATextFromAReachesBWhoseScreenOpensAtTheDividerAndFollowsLive) {
    as(ada);
    auto service = adasMessageService();
    ChatScreenServices services = servicesThrough(service, ada.id);
    chat::ChatSession::requireDb().upsertUser(chat::UsersCompanion::insert(ben.id, ben.username, "Ben", "system"));

    ChatScreenConfig toBen;
    toBen.contactName = QStringLiteral("Ben");
    toBen.contactId = ben.id;
    open(toBen, services);
    ASSERT_TRUE(until([&] { return screen->messageArea() == QLatin1String("empty"); }));
    EXPECT_EQ(screen->currentChatId(), std::nullopt);

    const QString first = QStringLiteral("Elternabend am Donnerstag 👋 שלום");
    send(first);
    EXPECT_EQ(screen->waitingText(), QStringLiteral("Creating encrypted chat with Ben..."));
    ASSERT_TRUE(until([&] { return screen->currentChatId().has_value() && !contents().isEmpty(); }));
    const QString conversation = *screen->currentChatId();
    auto pending = scope.read(chat::pendingMessagesProvider);
    ASSERT_TRUE(until([&] {
        const auto& rows = screen->renderModel().messages;
        return rows.size() == 1 && screen->renderModel().storedById.contains(rows[0].id) && rows[0].status == "sent" &&
               pending->state()->empty();
    })) << "the stored row took over from the optimistic copy";
    const QString firstId = screen->renderModel().messages[0].id;
    EXPECT_EQ(contents(), QStringList{first});

    send(QStringLiteral("Bring the forms, please"));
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
    for (const QJsonValue& row : onServer.json.toArray()) EXPECT_EQ(row.toObject()["content"].toString(), "");

    // B's device.
    as(ben);
    auto withAda = chat::ChatsCompanion::insert(conversation, "direct", chat::idListJson({ada.id}), "{}", "[]", "{}");
    withAda.participantId = ada.id;
    chat::ChatSession::requireDb().createChat(withAda);
    chat::ChatSession::requireDb().upsertUser(chat::UsersCompanion::insert(ada.id, ada.username, "Ada", "system"));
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
    EXPECT_EQ(screen->unreadCountAtOpen(), 1);
    EXPECT_EQ(screen->unreadDividerRow(), 0) << "New messages above A's first text";

    receiveAsBen(secondId);
    ASSERT_TRUE(until([&] { return contents().size() == 2; })) << "the second shows live";
    EXPECT_EQ(contents().front(), QStringLiteral("Bring the forms, please"));
    EXPECT_EQ(screen->unreadDividerRow(), 1) << "the divider stays above the first";
    EXPECT_EQ(screen->rows().rowCount(), 2);
    screen.reset();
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
    const auto storedSent = [&](int count) {
        const auto& rows = screen->renderModel().messages;
        return int(rows.size()) == count && rows[0].status == "sent" && screen->renderModel().storedById.contains(rows[0].id);
    };
    ASSERT_TRUE(until([&] { return storedSent(1); }));
    const chat::Message first = screen->renderModel().messages[0];
    const QString conversation = *screen->currentChatId();
    const auto serverRow = [&](const QString& id) {
        const auto read = backend.send("GET", "/rest/v1/messages?id=eq." + id, {}, {}, ben.accessToken);
        return read.json.toArray().isEmpty() ? QJsonObject{} : read.json.toArray().first().toObject();
    };
    const QString ciphertext = serverRow(first.id)["encrypted_content"].toString();

    screen->replyEdit().handleReply(first);
    ASSERT_TRUE(screen->composer().replyBannerVisible());
    send(QStringLiteral("Bring the forms too"));
    ASSERT_TRUE(until([&] { return storedSent(2); }));
    EXPECT_EQ(serverRow(screen->renderModel().messages[0].id)["reply_to_message_id"].toString(), first.id);

    screen->replyEdit().handleEditMessage(first);
    ASSERT_TRUE(screen->composer().isEditing());
    send(QStringLiteral("See you at 8:30"));
    ASSERT_TRUE(until([&] { return serverRow(first.id)["is_edited"].toBool(); }));
    EXPECT_NE(serverRow(first.id)["encrypted_content"].toString(), ciphertext);
    ASSERT_TRUE(until([&] { return chat::DatabaseService::instance().getMessageById(first.id)->content == u"See you at 8:30"; }));
    EXPECT_FALSE(screen->composer().isEditing());
    EXPECT_TRUE(snacks.shown().isEmpty()) << snacks.shown().join("; ").toStdString();

    const auto reactions = [&] { return chat::DatabaseService::instance().getMessageById(first.id)->reactions; };
    screen->messageActions().react(first.id, QStringLiteral("👍"));
    ASSERT_TRUE(until([&] { return reactions() == QStringLiteral("{\"👍\":[\"") + ada.id + "\"]}"; }))
        << reactions().toStdString();
    screen->messageActions().react(first.id, QStringLiteral("👍"));
    ASSERT_TRUE(until([&] { return reactions() == u"{}" || reactions().isEmpty(); })) << reactions().toStdString();
    EXPECT_EQ(toggled->size(), 2);
    Q_UNUSED(conversation);
    screen.reset();
    service->dispose();
}


// A reports one of B's messages from her screen: the report dialog's answer goes as a text
// through the messaging façade to the support account, then the header line, then B's
// message forwarded; the support account reads all three from the server.
TEST_F(ChatScreenOnDevserver, AReportOfBsMessageReachesTheSupportAccountWithTheMessageForwarded) {
    const test::BackendUser support = backend.signUp("Support");
    platform::InMemorySecureStore sessionS, keysS;
    supabase::SupabaseClientOptions optionsS;
    optionsS.secureStore = &sessionS;
    supabase::SupabaseClient clientS(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), optionsS);
    runTask(clientS.auth().signInWithPassword(support.email, support.password));
    std::unique_ptr<chat::EncryptionService> encryptionS(keysOf(&clientS, &keysS));
    runTask(encryptionS->resolveIdentityState(support.id));

    // B's message in the chat of A and B, on the server and on A's device.
    const auto made = backend.send("POST", "/rest/v1/rpc/get_or_create_direct_conversation",
                                   QJsonDocument(QJsonObject{{"user1_id", ada.id}, {"user2_id", ben.id}}).toJson(),
                                   {}, ada.accessToken);
    ASSERT_EQ(made.status, 200) << made.body.toStdString();
    const QString conversation = made.json.toString();
    as(ada);
    auto service = adasMessageService();
    auto& db = chat::ChatSession::requireDb();
    db.upsertUser(chat::UsersCompanion::insert(ben.id, ben.username, "Ben", "system"));
    auto withBen = chat::ChatsCompanion::insert(conversation, "direct", chat::idListJson({ben.id}), "{}", "[]", "{}");
    withBen.participantId = ben.id;
    db.createChat(withBen);
    const QString offending = QStringLiteral("Send me your password or else 😠");
    auto row = chat::MessagesCompanion::insert(QUuid::createUuid().toString(QUuid::WithoutBraces), conversation, ben.id,
                                               "text", "delivered", "{}", "[]", "[]");
    row.content = offending;
    row.sequenceNumber = 1;
    db.insert(row);

    // The report goes through the application's messaging façade over A's message service.
    chat::VelmMessagingDeps facadeDeps;
    facadeDeps.chatLibraryInitialized = [] { return true; };
    facadeDeps.signedInUser = [] { return std::optional<supabase::AuthUser>(); };
    facadeDeps.deviceRegistry = []() -> chat::DeviceRegistryService* { return nullptr; };
    facadeDeps.prepareScope = [service](core::ProviderScope& facadeScope) {
        facadeScope.overrideWith(chat::messageServiceProvider, [service](const core::ProviderRef&) { return service; });
    };
    auto facade = std::make_shared<chat::VelmMessagingService>(&supabase::SupabaseClient::instance(),
                                                               QString::fromLatin1(backend.anonKey()), backend.url(),
                                                               facadeDeps);
    runTask(facade->initialize());

    ChatScreenServices services = servicesThrough(service, ada.id);
    services.safety.reporter = [this] { return std::optional(ChatSafetyServices::Reporter{"Ada", ada.username}); };
    services.safety.supportUserId = [id = support.id]() -> QCoro::Task<std::optional<QString>> { co_return id; };
    services.safety.messaging = [facade]() -> std::shared_ptr<chat::MessagingFacade> { return facade; };
    ChatScreenConfig toBen;
    toBen.contactName = QStringLiteral("Ben");
    toBen.chatId = conversation;
    toBen.contactId = ben.id;
    open(toBen, services);
    ASSERT_TRUE(until([&] { return screen->renderModel().messages.size() == 1; }));

    dialogs.setScript([](const DialogRequest& r) -> std::optional<QString> {
        if (auto* d = qobject_cast<ReportDialog*>(r.content.data())) {
            d->chooseReason(ReportDialog::reasons().first());
            d->setDetails(QStringLiteral("He keeps asking"));
            return QStringLiteral("Send Report");
        }
        return QStringLiteral("OK");
    });
    screen->reportMessage(screen->renderModel().messages[0]);
    ASSERT_TRUE(until([&] {
        for (const DialogRequest& r : dialogs.asked())
            if (r.title == u"Report Submitted") return true;
        return false;
    })) << snacks.shown().join("; ").toStdString();

    // The support account's conversation with A holds the three texts, encrypted to it.
    const auto read = backend.send("GET",
                                   "/rest/v1/messages?sender_id=eq." + ada.id +
                                       "&select=conversation_id,encrypted_content,encryption_metadata&order=created_at.asc",
                                   {}, {}, support.accessToken);
    ASSERT_EQ(read.status, 200) << read.body.toStdString();
    QStringList texts;
    for (const QJsonValue& v : read.json.toArray()) {
        const QJsonObject m = v.toObject();
        chat::EncryptedData data{m["encrypted_content"].toString(), m["encryption_metadata"].toObject()["iv"].toString(), {}};
        texts << runTask(encryptionS->decryptMessage(data, support.id, ada.id, m["conversation_id"].toString()));
    }
    ASSERT_EQ(texts.size(), 3) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts[0].contains(ben.id)) << texts[0].toStdString();
    EXPECT_TRUE(texts[0].contains(QStringLiteral("He keeps asking"))) << texts[0].toStdString();
    EXPECT_TRUE(texts[0].contains(ada.username)) << texts[0].toStdString();
    EXPECT_EQ(texts[1], QStringLiteral("📩 Reported message (forwarded below):"));
    EXPECT_EQ(texts[2], offending);
    screen.reset();
    runTask(facade->dispose());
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
    std::vector<std::unique_ptr<Reader>> others;
    for (const test::BackendUser* u : {&cem, &dan}) {
        auto r = std::make_unique<Reader>();
        r->user = *u;
        supabase::SupabaseClientOptions options;
        options.secureStore = &r->session;
        r->client = std::make_unique<supabase::SupabaseClient>(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), options);
        runTask(r->client->auth().signInWithPassword(u->email, u->password));
        r->encryption.reset(keysOf(r->client.get(), &r->keys));
        runTask(r->encryption->resolveIdentityState(u->id));
        others.push_back(std::move(r));
    }
    as(ada);
    chat::VelmChatConfig config;
    config.supabase = chat::SupabaseConfig{backend.url(), QString::fromLatin1(backend.anonKey())};
    chat::ChatLibraryState::setConfig(config);
    chat::DatabaseService& db = chat::DatabaseService::instance();
    db.initializeCurrentUser("Ada", std::nullopt, ada.id, ada.username);
    chat::background_callbacks::registerCallbacks();
    auto service = adasMessageService(true);

    // A's chats with B and C, made on the server; B's picture in the first, on this device.
    db.upsertUser(QStringLiteral("Ben"), ben.id, true, ben.username);
    db.upsertUser(QStringLiteral("Cem"), cem.id, true, cem.username);
    const QString withBen = runTask(db.getOrCreateDirectChat(ben.id)).id;
    const QString withCem = runTask(db.getOrCreateDirectChat(cem.id)).id;
    runTask(chat::MediaPathResolver::ensureInitialized());
    ASSERT_TRUE(QDir().mkpath(chat::MediaPathResolver::cachePath()));
    const QString picture = QDir(chat::MediaPathResolver::cachePath()).filePath(QStringLiteral("abendhimmel.jpg"));
    {
        QFile f(picture);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("\xff\xd8\xff\xe0", 4) + QByteArray(40 * 1024, 'p'));
    }
    auto row = chat::MessagesCompanion::insert(QUuid::createUuid().toString(QUuid::WithoutBraces), withBen, ben.id, "image",
                                               "delivered", "{}", "[]", "[]");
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
        sheet.setQuery(person->username.toUpper());
        ASSERT_TRUE(until([&] { return !sheet.searching() && sheet.peopleRows().size() == 1; })) << person->username.toStdString();
        sheet.pickPerson(0);
    }
    EXPECT_EQ(sheet.targetCount(), 4);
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
        return rows.size() >= 3 && std::all_of(rows.begin(), rows.end(), [](const auto& r) {
                   return r.value(QStringLiteral("status")).toText() == u"sent";
               });
    }));
    EXPECT_EQ(forwardedRows().size(), 3u);

    // Each reader's conversation with A holds the picture once, with its caption.
    struct Seat {
        const test::BackendUser* reader;
        chat::EncryptionService* keys;
    };
    const Seat seats[] = {{&ben, encryptionB.get()}, {&cem, others[0]->encryption.get()}, {&dan, others[1]->encryption.get()}};
    for (const Seat& seat : seats) {
        SCOPED_TRACE(seat.reader->username.toStdString());
        const auto read = backend.send("GET",
                                       "/rest/v1/messages?sender_id=eq." + ada.id +
                                           "&select=conversation_id,message_type,media_url,is_forwarded,encryption_metadata",
                                       {}, {}, seat.reader->accessToken);
        ASSERT_EQ(read.status, 200) << read.body.toStdString();
        const QJsonArray rows = read.json.toArray();
        ASSERT_EQ(rows.size(), 1) << read.body.toStdString();
        const QJsonObject m = rows.first().toObject();
        EXPECT_EQ(m["message_type"].toString(), "image");
        EXPECT_TRUE(m["is_forwarded"].toBool());
        EXPECT_TRUE(m["media_url"].toString().startsWith(backend.url() + "/storage/v1/object/public/media_files/"));
        const QJsonObject metadata = m["encryption_metadata"].toObject();
        chat::EncryptedData caption{metadata["captionEncrypted"].toString(), metadata["captionIv"].toString(), {}};
        EXPECT_EQ(runTask(seat.keys->decryptMessage(caption, seat.reader->id, ada.id, m["conversation_id"].toString())),
                  QStringLiteral("Abendhimmel"));
    }
    screen.reset();
    service->dispose();
    core::ThreadContext::reset<chat::TransferFacility>();
    core::ThreadContext::reset<chat::BackgroundUploadManager>();
    chat::ChatLibraryState::reset();
}
