// The log viewer over a signed-in session's own disk log, through the local backend: A sends
// B a text, opens "App Logs", narrows the log by time, level and text and sends the slice as
// a document to B and C, who each open it with their own key. Neither the slice nor the log
// carries A's tokens or the text; an account outside both chats reads neither document.
#include "core/thread_context.h"
#include "platform/secure_store.h"
#include "supabase/auth_client.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/direct_encryption_backend.h"
#include "tests/support/event_wait.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/config/chat_library_state.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/media_file_crypto.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "velm_chat/services/transfer/transfer_callbacks.h"
#include "velm_chat/services/transfer/transfer_facility.h"
#include "velm_chat/utils/log_store.h"
#include "velm_chat/utils/logger.h"
#include "velm_rodavuz/screens/settings/logs_screen.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include "velm_chat/services/transfer/media_path_resolver.h"

#include <gtest/gtest.h>

using namespace velm;
using test::runTask;

namespace {

// Runs the log viewer against real services for one sender and three readers. The sender's side
// works through shared singletons (client, chat session, database service, log store), while each
// reader has a client and secure stores of its own. The fixture signs everyone in, settles an
// identity for each and opens two direct conversations; the test then writes log lines, flushes
// them, loads the viewer, narrows the list and forwards it. The text rendered just before sending
// is the reference for what each recipient decrypts. Teardown releases the users of the singletons
// before the singletons themselves.
struct Reader {
    test::BackendUser user;
    // Declared before the client, which receives a pointer to the session store, so reverse
    // destruction removes the client first.
    platform::InMemorySecureStore session, keys;
    std::unique_ptr<supabase::SupabaseClient> client;
};

class LogsSendOnDevserver : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops log state that an earlier test on this thread may have left; TearDown does the
        // same for the next one.
        chat::LogStore::resetThreadState();
        alice = backend.signUp("LogsA");
        supabase::SupabaseClientOptions options;
        options.secureStore = &sessionA;
        runTask(supabase::SupabaseClient::initialize(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), options));
        runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(alice.email, alice.password));
        // Needs the sign-up's account id, and is undone by uninstall() in TearDown before the
        // client is disposed.
        runTask(chat::ChatSession::install(chat::AccountId(alice.id), chat::SessionOwner::host));
        chat::VelmChatConfig config;
        config.supabase = chat::SupabaseConfig{backend.url(), QString::fromLatin1(backend.anonKey())};
        chat::ChatLibraryState::setConfig(config);
        chat::DatabaseService::instance().initializeCurrentUser("A", std::nullopt, alice.id, alice.username);
        // This service object is gone when SetUp returns, but the identity stays in keysA. The
        // services built by the deps lambdas below work over the same store and so use the same
        // identity.
        chat::EncryptionService keysOfA(test::directEncryptionBackend(&supabase::SupabaseClient::instance()), &keysA);
        runTask(keysOfA.resolveIdentityState(alice.id));
        // Identities are settled before any message is sent, since the sender encrypts for the
        // recipients. Dave gets the same full set-up although no conversation includes him, so his
        // empty reads come from a signed-in account and not from a missing session.
        for (Reader* reader : {&bob, &carol, &dave}) {
            reader->user = backend.signUp("LogsR");
            supabase::SupabaseClientOptions readerOptions;
            readerOptions.secureStore = &reader->session;
            reader->client = std::make_unique<supabase::SupabaseClient>(
                QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), readerOptions);
            runTask(reader->client->auth().signInWithPassword(reader->user.email, reader->user.password));
            chat::EncryptionService keys(test::directEncryptionBackend(reader->client.get()), &reader->keys);
            runTask(keys.resolveIdentityState(reader->user.id));
        }

        chat::MessageServiceDeps deps;
        deps.currentUserId = [this] { return std::optional<QString>(alice.id); };
        deps.chatLibraryInitialized = [] { return true; };
        // Each call builds a new service; continuity between calls comes from keysA and the shared
        // client, not from the returned object.
        deps.encryption = [this] {
            return std::make_shared<chat::EncryptionService>(
                test::directEncryptionBackend(&supabase::SupabaseClient::instance()), &keysA);
        };
        deps.mediaCrypto = [this] {
            return std::make_shared<chat::MediaFileCrypto>(
                test::directEncryptionBackend(&supabase::SupabaseClient::instance()), &keysA);
        };
        deps.hasTransport = [] { return true; };
        service = std::make_shared<chat::MessageService>(chat::DatabaseService::instance(), deps);
        chat::background_callbacks::registerCallbacks();
        // The viewer's backend is built from this scope, so forwarding goes through the service
        // configured above.
        scope.overrideWith(chat::messageServiceProvider, [this](const core::ProviderRef&) { return service; });
        toBob = runTask(service->getOrCreateDirectConversation(bob.user.id));
        toCarol = runTask(service->getOrCreateDirectConversation(carol.user.id));
    }
    void TearDown() override {
        // The screen goes first because it was built over the scope, the snack bars and the
        // dialogs; the service follows, then the per-thread transfer objects, all while the
        // session and client still exist.
        screen.reset();
        service.reset();
        core::ThreadContext::reset<chat::TransferFacility>();
        core::ThreadContext::reset<chat::BackgroundUploadManager>();
        runTask(chat::ChatSession::uninstall());
        for (Reader* reader : {&bob, &carol, &dave}) reader->client.reset();
        supabase::SupabaseClient::dispose();
        chat::ChatLibraryState::reset();
        chat::LogStore::resetThreadState();
    }

    // The document rows of a conversation as this reader may read them.
    QJsonArray documentsFor(const Reader& reader, const QString& conversation) {
        // The reader's own token decides which rows come back. An outsider is expected to get
        // status 200 with an empty array, so a refused request fails here and can't pass for "no
        // documents". The reader must be signed in, as the session is dereferenced directly.
        const auto read = backend.send("GET", "/rest/v1/messages?type=eq.document&conversation_id=eq." + conversation, {},
                                       {}, reader.client->auth().currentSession()->accessToken);
        EXPECT_EQ(read.status, 200) << read.body.toStdString();
        return read.json.toArray();
    }
    // The document's file, fetched and opened with the reader's own key.
    QByteArray openAs(Reader& reader, const QString& conversation, const QJsonObject& row) {
        // Named by user id, so two readers don't overwrite each other's files; a second call for
        // the same reader replaces the first result.
        const QString input = QDir(dirs.path()).filePath(reader.user.id + ".enc");
        const QString output = QDir(dirs.path()).filePath(reader.user.id + ".txt");
        QFile sealed(input);
        EXPECT_TRUE(sealed.open(QIODevice::WriteOnly));
        // send() takes a path, so the base is cut off the stored URL by length: with a base of 22
        // characters, mid(22) keeps the rest. This relies on media_url starting with
        // backend.url().
        sealed.write(backend.send("GET", row["media_url"].toString().mid(backend.url().size())).body);
        // Writes out buffered bytes before the decryption opens the file by its path.
        sealed.close();
        chat::MediaFileCrypto files(test::directEncryptionBackend(reader.client.get()), &reader.keys);
        // The initialisation vector comes from the row, and the last argument is the sender's id.
        // It is fixed to alice, so this helper only suits documents she sent.
        runTask(files.decryptFileToFile(conversation, reader.user.id, input,
                                        row["encryption_metadata"].toObject()["iv"].toString(), output, alice.id));
        QFile plain(output);
        EXPECT_TRUE(plain.open(QIODevice::ReadOnly));
        return plain.readAll();
    }
    // For filters that take effect with a delay, such as the search text; range and level changes
    // are checked directly.
    bool filteredSettles(const std::function<bool(const QStringList&)>& done) {
        return test::waitUntil([&] { return done(screen->filtered()); });
    }

    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    test::BackendUser alice;
    platform::InMemorySecureStore sessionA, keysA;
    Reader bob, carol, dave;
    std::shared_ptr<chat::MessageService> service;
    core::ProviderScope scope;
    QString toBob, toCarol;
    app::SnackBarHost snacks;
    app::Navigator navigator;
    // Built from navigator, so it must stay declared after it.
    app::DialogService dialogs{navigator};
    std::unique_ptr<app::LogsScreen> screen;
};

TEST_F(LogsSendOnDevserver, TheNarrowedSliceReachesTwoChatsAndCarriesNoTokenOrText) {
    const QString secretText = QStringLiteral("Treffpunkt Bahnhof 7:40, Schlüssel unter der Matte");
    ASSERT_TRUE(runTask(service->sendMessage(secretText, toBob)));
    chat::Logger::warning(QStringLiteral("LOGS-CHECK: a warning for the level filter"));
    // reload() reads the stored log, so the lines written above must have reached it first.
    runTask(chat::LogStore::flush());

    runTask(chat::MediaPathResolver::ensureInitialized());
    screen = std::make_unique<app::LogsScreen>(app::chatLogsBackend(scope), snacks,
                                               [this]() -> app::DialogService& { return dialogs; });
    runTask(screen->reload());
    const QStringList all = screen->filtered();
    ASSERT_FALSE(all.isEmpty()) << "the last hour holds the session's lines";

    // Time: a range that begins tomorrow holds nothing; the last hour holds it all again.
    const int tomorrow = int(screen->pickerDays().size()) - 1;
    // The index is the last entry of pickerDays(): with 8 days it is 7. The check depends on that
    // list ending with tomorrow.
    screen->pickBound(true, tomorrow, 0, 0);
    EXPECT_TRUE(screen->filtered().isEmpty());
    screen->setQuickRange(1);
    EXPECT_EQ(screen->filtered(), all);

    // Level: only lines of that level; none reach the files below INFO.
    screen->setLevel(QStringLiteral("WARN"));
    // Without this the loop below would pass on an empty list; the warning logged above guarantees
    // a match.
    ASSERT_FALSE(screen->filtered().isEmpty());
    for (const QString& line : screen->filtered()) EXPECT_TRUE(line.contains(QStringLiteral("[WARN]"))) << line.toStdString();
    screen->setLevel(QStringLiteral("DEBUG"));
    EXPECT_TRUE(screen->filtered().isEmpty());
    // A null string lifts the level filter, which would otherwise keep the list empty during the
    // search.
    screen->setLevel(QString());

    // Text: the lines that name B's conversation, found in any case.
    screen->setSearchText(QStringLiteral("  ") + toBob.toUpper() + QStringLiteral(" "));
    // Until the search is applied the list still equals the full one, so "not empty" alone would
    // succeed too early. With 40 lines in all, this waits for 1 to 39.
    ASSERT_TRUE(filteredSettles([&](const QStringList& lines) { return !lines.isEmpty() && lines.size() < all.size(); }));
    for (const QString& line : screen->filtered()) EXPECT_TRUE(line.contains(toBob)) << line.toStdString();
    // Taken from the same filtered list that is about to be sent; changing a filter between here
    // and send() would break the later comparison.
    const QString slice = app::log_export::renderForExport(screen->filtered());

    // Only opens the forward sheet; nothing leaves until forward() is called with the chosen
    // conversations.
    screen->send();
    app::ForwardSheet& sheet = screen->forwardSheet();
    ASSERT_TRUE(sheet.isOpen());
    sheet.toggleConversation(toBob);
    sheet.toggleConversation(toCarol);
    sheet.forward(QString());
    // Forwarding finishes in the background, and the snack bar is the sign that it has ended.
    ASSERT_TRUE(test::waitUntil([&] { return !snacks.shown().isEmpty(); }, 60000));
    EXPECT_EQ(snacks.shown().last(), QStringLiteral("Logs sent to 2 chats"));

    for (auto [reader, conversation] : {std::pair{&bob, toBob}, std::pair{&carol, toCarol}}) {
        SCOPED_TRACE(reader->user.username.toStdString());
        QJsonArray documents;
        // The assignment inside the condition keeps the rows of the last poll for the checks
        // below.
        ASSERT_TRUE(test::waitUntil([&] { return !(documents = documentsFor(*reader, conversation)).isEmpty(); }, 30000));
        ASSERT_EQ(documents.size(), 1);
        const QJsonObject row = documents.first().toObject();
        EXPECT_TRUE(row["original_filename"].toString().startsWith(QStringLiteral("velm_logs_")));
        EXPECT_TRUE(row["original_filename"].toString().endsWith(QStringLiteral(".txt")));
        EXPECT_EQ(row["media_mime_type"].toString(), QStringLiteral("text/plain"));
        EXPECT_EQ(row["sender_id"].toString(), alice.id);
        EXPECT_EQ(QString::fromUtf8(openAs(*reader, conversation, row)), slice);
        // Checked after the recipient has read the row, so an empty answer can't mean that the
        // document hasn't arrived yet.
        EXPECT_TRUE(documentsFor(dave, conversation).isEmpty()) << "an outsider reads no document of the chat";
    }

    // Nothing of the session's secrets or the text is in the log the slice came from.
    runTask(chat::LogStore::flush());
    // Read again after the sending, so lines logged by the upload and forwarding are covered too,
    // up to the read limit.
    const QString log = runTask(chat::LogStore::readAllLines(app::LogsScreen::kMaxReadLimit)).join(QLatin1Char('\n'));
    const std::optional<supabase::AuthSession> session = supabase::SupabaseClient::instance().auth().currentSession();
    ASSERT_TRUE(session);
    // The first 17 characters, "Treffpunkt Bahnho", also catch a shortened preview of the message
    // that the full text would miss.
    for (const QString& secret : {session->accessToken, session->refreshToken, secretText, secretText.left(17)}) {
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
        EXPECT_FALSE(slice.contains(secret)) << secret.toStdString();
    }
}

}  // namespace
