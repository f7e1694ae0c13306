// The push path against the local backend. B writes to A while A's window is closed (no
// foreground session, no realtime): a synthetic push wakes A's push context, which signs in
// from the stored tokens, fetches, decrypts, stores, notifies on a session bus of the test's
// own with the sender's name and acknowledges delivery; opening A again shows the messages
// once and notifies nothing more.
#include "platform/freedesktop_notifications.h"
#include "platform/secure_store.h"
#include "supabase/auth_client.h"
#include "supabase/supabase_client.h"
#include "tests/backend/chat/messaging_device.h"
#include "tests/backend/chat/push_fixture.h"
#include "velm_chat/services/background/window_state.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/new_id.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_notification_daemon.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_run.h"
#include "velm_chat/database/account_store.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/services/background/background_push_context.h"
#include "velm_chat/services/background/background_services.h"
#include "velm_chat/services/background/push_source.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/friendship/notification_service.h"
#include "velm_chat/services/session/background_auth.h"
#include "velm_chat/services/session/secure_token_manager.h"

#include <QDBusConnection>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;
using test::BackendUser;
using test::kLiveMs;
using test::runTask;
using test::waitUntil;
using test::newId;

namespace {

using test::SyntheticPushSource;

class BackgroundPushOnDevserver : public test::PushOnDevserver {};

// The foreground gave the context no client session: the stored tokens go into its client,
// and only a client that then holds them answers true.
TEST_F(BackgroundPushOnDevserver, SignInWithoutAClientSessionInstallsTheStoredTokens) {
    const BackendUser a = backend.signUp("BgTokens");
    ASSERT_TRUE(runTask(SecureTokenManager::writeTokens(a.accessToken, a.refreshToken, a.id)));
    test::runOnThreads({[&] {
        platform::InMemorySecureStore clientStore;
        supabase::SupabaseClientOptions options;
        options.secureStore = &clientStore;
        runTask(supabase::SupabaseClient::initialize(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), options));
        EXPECT_FALSE(supabase::SupabaseClient::instance().auth().currentSession());

        EXPECT_TRUE(runTask(background_auth::initSupabaseForBackground(backend.url(), QString::fromLatin1(backend.anonKey()))));

        const auto& session = supabase::SupabaseClient::instance().auth().currentSession();
        ASSERT_TRUE(session);
        EXPECT_EQ(session->accessToken, a.accessToken);
        EXPECT_TRUE(background_auth::hasLiveSupabaseSession());
        // The server takes it: the account's own profile reads back.
        const QJsonArray own = runTask(
            supabase::SupabaseClient::instance().from("profiles").select("id").eq("id", a.id).execute()).toArray();
        EXPECT_EQ(own.size(), 1);
        supabase::SupabaseClient::dispose();
    }});
}

TEST_F(BackgroundPushOnDevserver, AWakeUpWithTheWindowInFrontIsLeftToItAndWithItHiddenStoresNotifiesAndAcknowledgesOnce) {
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    const BackendUser a = backend.signUp("BgPushA");
    const BackendUser b = backend.signUp("BgPushB");
    const QStringList ids{newId(), newId()};
    const QStringList texts{QStringLiteral("Elternabend um 19 Uhr"), QStringLiteral("Bitte Kuchen mitbringen")};
    test::LogCapture logs;
    test::FakeNotificationDaemon daemon(bus.address());
    ASSERT_TRUE(daemon.started());

    // A signs in once (its key is published), keeps its tokens as the program does, and
    // closes its window: no chat session, no channels.
    test::MessagingDevice deviceA(backend, a, "BgPushA");
    deviceA.goOnline();
    const auto& session = supabase::SupabaseClient::instance().auth().currentSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE(runTask(SecureTokenManager::writeTokens(session->accessToken, session->refreshToken, a.id)));
    runTask(AccountStore::write(AccountId(a.id)));
    platform::Preferences::instance().setString("supabase_url", backend.url());
    platform::Preferences::instance().setString("supabase_anon_key", QString::fromLatin1(backend.anonKey()));
    deviceA.signOut();
    runTask(AccountStore::write(AccountId(a.id)));

    // B writes twice through the local backend.
    QString conversation;
    test::runOnThreads({[&] {
        test::MessagingDevice deviceB(backend, b, "BgPushB");
        deviceB.goOnline();
        conversation = runTask(deviceB.service->getOrCreateDirectConversation(a.id));
        for (int i = 0; i < 2; ++i) {
            MessageService::SendOptions options;
            options.providedMessageId = ids[i];
            EXPECT_TRUE(runTask(deviceB.service->sendMessage(texts[i], conversation, options)));
        }
    }});
    ASSERT_FALSE(conversation.isEmpty());

    // The push wakes A's push context, set up as the program sets it up: with A's window in
    // front the window's own subscription has it and the push does nothing; with the window
    // hidden the push context fetches, stores and shows it.
    auto services = test::pushServicesOver(&deviceA.keyStore, bus.address());
    const std::shared_ptr<void> noWindow(nullptr, [](void*) { WindowState::instance().set(std::nullopt); });
    {
        BackgroundPushContext context(services);
        SyntheticPushSource source;
        context.attach(source);
        const QJsonObject push{{"type", "notification_trigger"},
                               {"conversationId", conversation},
                               {"senderId", b.id},
                               {"senderName", "Someone else"},
                               {"messageId", ids[1]},
                               {"messageType", "text"}};
        WindowState::instance().set(QStringLiteral("resumed"));
        source.push(push);
        ASSERT_TRUE(waitUntil([&] { return context.handledCount() == 1; }, kLiveMs))
            << logs.texts().join("\n").toStdString();
        EXPECT_TRUE(daemon.notified.isEmpty());

        WindowState::instance().set(QStringLiteral("inactive"));
        source.push(push);
        ASSERT_TRUE(waitUntil([&] { return context.handledCount() == 2; }, kLiveMs))
            << logs.texts().join("\n").toStdString();
        // The context's lines are stored at the end of a push it handled.
        EXPECT_TRUE(logs.contains("App is RESUMED - real-time subscription is handling messages"));
        EXPECT_TRUE(logs.contains("App state: inactive - background handler will process"));
        ASSERT_TRUE(waitUntil([&] { return daemon.notified.size() >= 2; }, kLiveMs))
            << logs.texts().join("\n").toStdString();
    }

    // Both messages were shown, under the sender's name: the conversation's one popup reads
    // the first text and then the summary of both.
    const QJsonValue shownValue =
        platform::Preferences::instance().update("notif_shown_message_ids", [](const auto& v) { return v; }).value_or(QJsonValue());
    const QString shownIds =
        shownValue.isString() ? shownValue.toString() : QString::fromUtf8(QJsonDocument(shownValue.toArray()).toJson());
    EXPECT_TRUE(shownIds.contains(ids[0]) && shownIds.contains(ids[1])) << shownIds.toStdString();
    QStringList seen;
    for (const auto& shown : daemon.notified) {
        seen << shown.summary + ": " + shown.body;
        EXPECT_TRUE(shown.summary.startsWith(b.username)) << shown.summary.toStdString() << ": named by the row's sender";
    }
    EXPECT_TRUE(seen.join("\n").contains(texts[0])) << seen.join(" | ").toStdString();
    EXPECT_TRUE(seen.join("\n").contains(texts[1])) << seen.join(" | ").toStdString();
    EXPECT_TRUE(logs.contains("BATCH DELIVERY ACK: Successfully acknowledged 2/2 messages"));

    // B's side: both rows reached A.
    test::runOnThreads({[&] {
        test::SignedInThread asB(backend, b);
        const QJsonArray rows = runTask(supabase::SupabaseClient::instance()
                                            .from("messages")
                                            .select("id, status")
                                            .in("id", ids)
                                            .execute())
                                    .toArray();
        ASSERT_EQ(rows.size(), 2);
        for (const auto& row : rows) EXPECT_EQ(row.toObject().value("status").toString(), "delivered");
    }});

    // A opens the program again: the messages are there once, decrypted, and nothing more pops up.
    const qsizetype shownBefore = daemon.notified.size();
    const QString connection = QStringLiteral("fg-notify");
    {
        platform::FreedesktopNotifications notifications(QDBusConnection::connectToBus(bus.address(), connection),
                                                         QStringLiteral("velm chat"));
        platform::LocalNotifications::install(&notifications);
        deviceA.hooks = programInboundHooks();
        deviceA.signInAgain();
        NotificationService::instance().initNotifications();
        // The catch-up sync has read the conversation by the time it answers.
        ASSERT_TRUE(runTask(deviceA.service->requestSync()));

        EXPECT_EQ(test::storedFrom(b.id), ids);
        for (int i = 0; i < 2; ++i) {
            const auto stored = deviceA.message(ids[i]);
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->content.value_or(""), texts[i]);
            EXPECT_EQ(stored->status, "delivered");
        }
        EXPECT_EQ(daemon.notified.size(), shownBefore) << "no second notification";
        NotificationService::drop();
        deviceA.signOut();
        platform::LocalNotifications::install(nullptr);
    }
    QDBusConnection::disconnectFromBus(connection);
}

}  // namespace
