#include "core/provider_scope.h"
#include "tests/support/event_wait.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/transfer/transfer_facility.h"
#include "velm_rodavuz/services/chat_shell_services.h"
#include "velm_rodavuz/services/chat_user_message_service.h"
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/support/fake_http_transport.h"
#include "velm_chat/services/session/owed_device_revoke.h"
#include "velm_rodavuz/screens/auth/signed_out_device.h"
#include "velm_rodavuz/services/saved_media_location.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace velm::test {
namespace {

QString writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class ShellChatServicesTest : public ::testing::Test {
protected:
    chat::MessageService& serviceOf(const std::shared_ptr<app::UserMessageService>& messages) {
        return static_cast<app::ChatUserMessageService&>(*messages).service();
    }

    PreferencesScope prefs;
    core::ProviderScope scope;
    app::ChatShellServices services{scope};
};

// The scope keeps one message service until invalidated: without a new one per sign-in
// the next account would be handed the service the last sign-out disposed.
TEST_F(ShellChatServicesTest, EverySignInGetsANewMessageServiceThatTheScopeHandsOut) {
    const auto first = services.createMessageService();
    runTask(first->dispose());
    const auto second = services.createMessageService();
    EXPECT_NE(&serviceOf(first), &serviceOf(second));
    EXPECT_TRUE(serviceOf(first).isDisposed());
    EXPECT_FALSE(serviceOf(second).isDisposed());
    EXPECT_EQ(scope.read(chat::messageServiceProvider).get(), &serviceOf(second));
}

TEST_F(ShellChatServicesTest, TheShellRegistersTheTransferCallbacksAndSaysSo) {
    LogCapture logs;
    chat::TransferFacility facility;
    chat::TransferFacility::install(&facility);
    runTask(services.registerTransferCallbacks());
    chat::TransferFacility::install(nullptr);
    EXPECT_TRUE(facility.hasCallbacks("default"));
    EXPECT_TRUE(logs.contains("TRANSFER: background transfer callbacks registered"));
    EXPECT_FALSE(logs.contains("not available in this program"));
}

// At the start the revokes that sign-outs owe go out with the sessions kept for them: an
// account whose revoke the server took owes nothing more; one that kept no session still
// owes it to its next sign-in here.
TEST_F(ShellChatServicesTest, TheStartMakesTheDeviceRevokesThatSignOutsOwed) {
    const QString kept = QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001");
    const QString none = QStringLiteral("bbbbbbbb-0000-4000-8000-000000000002");
    auto transport = std::make_shared<FakeHttpTransport>();
    transport->handler = [kept](const supabase::HttpRequest& r) -> supabase::HttpResponse {
        if (r.url.path() == "/auth/v1/token") {
            const QJsonObject session{{"access_token", "access-side"},
                                      {"refresh_token", "refresh-renewed"},
                                      {"user", QJsonObject{{"id", kept}}}};
            return {200, {{"Content-Type", "application/json"}}, QJsonDocument(session).toJson()};
        }
        return {204, {}, {}};
    };
    platform::InMemorySecureStore store;
    platform::SecureStore::install(&store);
    runTask(supabase::SupabaseClient::initialize(QUrl("https://backend.test"), "anon", {transport, &store}));
    app::signed_out_device::remember(kept, QStringLiteral("device-kept"), false);
    app::signed_out_device::remember(none, QStringLiteral("device-none"), false);
    runTask(chat::owed_device_revoke::keep(kept, QStringLiteral("refresh-kept")));
    // The account's own sign-in here made its revoke since: the session kept for it goes.
    const QString settled = QStringLiteral("cccccccc-0000-4000-8000-000000000003");
    runTask(chat::owed_device_revoke::keep(settled, QStringLiteral("refresh-settled")));

    runTask(services.settleOwedDeviceRevokes());

    EXPECT_EQ(app::signed_out_device::unrevoked(kept), std::nullopt);
    EXPECT_EQ(app::signed_out_device::unrevoked(none), std::optional<QString>("device-none"));
    QStringList revoked;
    for (const auto& r : transport->requests) {
        if (r.url.path().endsWith("/rpc/revoke_account_device"))
            revoked << QJsonDocument::fromJson(r.body).object().value("p_device_id").toString();
    }
    EXPECT_EQ(revoked, QStringList{"device-kept"});
    EXPECT_FALSE(runTask(store.read(chat::owed_device_revoke::tokenEntry(settled))));
    EXPECT_FALSE(runTask(store.read(chat::owed_device_revoke::tokenEntry(kept))));
    supabase::SupabaseClient::dispose();
    platform::SecureStore::install(nullptr);
}

// A copy a program stopped during its save left half-written goes at the next start, with no
// save needed: the media step hands the sweep to a worker and does not wait for it. A ".part"
// file the ledger does not list (a browser's download) stays.
TEST_F(ShellChatServicesTest, TheStartRemovesThePartAStoppedSaveLeftAndNoOtherPrograms) {
    test::TempDir dirs;
    const QString folder = dirs.folders()->downloads() + "/velm";
    const QString stale = writeFile(folder + "/clip.mp4.part", "half a copy");
    const QString foreign = writeFile(folder + "/film.mp4.part", "a browser's download");
    const QString ledger = app::SavedMediaLocation::unfinishedCopiesLedger();
    writeFile(ledger, (stale + "\n").toUtf8());

    runTask(services.initializeMediaPaths());
    EXPECT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(stale) && !QFileInfo::exists(ledger); }, 5000))
        << "the listed part or its ledger line is left after the start";
    EXPECT_EQ(readAll(foreign), "a browser's download");
}

TEST_F(ShellChatServicesTest, RefreshingAChatThatIsNotOpenBuildsNoListForIt) {
    runTask(services.refreshOpenChat("chat-1"));
    EXPECT_FALSE(scope.contains(chat::paginatedMessagesProvider("chat-1")));
}

// After the bound database changed, the chat list the home listens to reads again.
TEST_F(ShellChatServicesTest, AReloadAfterAnAccountChangeRebuildsTheChatListTheHomeReads) {
    int builds = 0;
    scope.overrideWith(chat::chatsStreamProvider,
                       [&builds](const core::ProviderRef&, const core::StreamSink<chat::ChatListUpdate>&) { ++builds; });
    auto chats = scope.listen(chat::chatsStreamProvider);
    chats.value();
    ASSERT_EQ(builds, 1);
    services.reloadConversationLists();
    chats.value();
    EXPECT_EQ(builds, 2);
}

// A bare service, as before its receiving side is attached: the shell's chains still run.
TEST_F(ShellChatServicesTest, WithoutAReceivingSideSyncAnswersFalseAndTheRestDoesNothing) {
    chat::MessageServiceDeps deps;
    deps.currentUserId = []() -> std::optional<QString> { return QStringLiteral("user-1"); };
    const auto messages = std::make_shared<app::ChatUserMessageService>(
        std::make_shared<chat::MessageService>(chat::DatabaseService::instance(), std::move(deps)));
    EXPECT_FALSE(runTask(messages->requestSync()));
    runTask(messages->reconcileMessageStatuses());
    runTask(messages->processFailedReactionIngestQueue());
}

}  // namespace
}  // namespace velm::test
