// Marked texts through every road a message's text takes between two accounts on the local
// backend: the send, the live receipt and its popup, a reply, an edit, a reaction, a forward
// with a caption, the search, the catch-up after a sign-out, the push wake-up with the window
// closed. The texts arrive; not one marker reaches a line of either device's log.
#include "platform/freedesktop_notifications.h"
#include "platform/secure_store.h"
#include "supabase/auth_client.h"
#include "supabase/supabase_client.h"
#include "tests/backend/chat/messaging_device.h"
#include "tests/backend/chat/push_fixture.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/new_id.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_notification_daemon.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/account_store.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/services/background/background_push_context.h"
#include "velm_chat/services/friendship/notification_service.h"
#include "velm_chat/services/session/secure_token_manager.h"
#include "velm_chat/utils/diagnostic_log_buffer.h"
#include "velm_chat/utils/log_store.h"

#include <QDBusConnection>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace velm;
using namespace velm::chat;
using test::BackendUser;
using test::kLiveMs;
using test::newId;
using test::runTask;
using test::waitUntil;

namespace {

class LogMarkersOnDevserver : public test::PushOnDevserver {};

// Whether a row of the chat holds the text (a forward's caption and its text in one).
bool storedText(const QString& conversation, const QString& text) {
    return ChatSession::requireDb().hasRow(
        QStringLiteral("SELECT 1 FROM messages WHERE conversation_id = ? AND instr(content, ?) > 0"), {conversation, text});
}

TEST_F(LogMarkersOnDevserver, NoMarkedTextOfAnyRoadReachesTheLog) {
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    const BackendUser a = backend.signUp("MarkA");
    const BackendUser b = backend.signUp("MarkB");
    const QString tag = QUuid::createUuid().toString(QUuid::Id128).left(12);
    auto marker = [&](const char* road) { return QStringLiteral("Mk") + tag + QLatin1String(road); };
    const QString sent = marker("Sent"), replied = marker("Reply"), edited = marker("Edit"), caption = marker("Fwd"),
                  answered = marker("Answer"), caughtUp = marker("CatchUp"), woken = marker("Woken");
    const QString sentId = newId(), replyId = newId(), answerId = newId(), catchUpId = newId(), wokenId = newId();
    test::LogCapture logs;
    test::FakeNotificationDaemon daemon(bus.address());
    ASSERT_TRUE(daemon.started());
    std::atomic<int> aStage{0};
    std::atomic<int> bStage{0};
    QString conversation;  // B's, before its stage 1
    QStringList bRing;     // B's warnings and errors, before its last stage

    // B writes from a thread of its own, its log under a label of its own.
    std::unique_ptr<QThread> writer(QThread::create([&] {
        LogStore::setIsolateLabel(QStringLiteral("b"));
        test::MessagingDevice device(backend, b, "MarkB");
        device.goOnline();
        auto send = [&](const QString& text, const QString& id, std::optional<QString> replyTo) {
            MessageService::SendOptions options;
            options.providedMessageId = id;
            options.replyToMessageId = replyTo;
            if (replyTo) options.replyPreviewContent = sent;
            EXPECT_TRUE(runTask(device.service->sendMessage(text, conversation, options))) << id.toStdString();
        };
        if (!waitUntil([&] { return aStage >= 1; }, kLiveMs)) return;
        conversation = runTask(device.service->getOrCreateDirectConversation(a.id));
        bStage = 1;
        send(sent, sentId, std::nullopt);
        send(replied, replyId, sentId);
        EXPECT_TRUE(runTask(device.service->editTextMessage(sentId, edited)));
        EXPECT_TRUE(runTask(device.service->toggleReaction(replyId, QStringLiteral("👍"))));
        MessageService::ForwardOptions forward;
        forward.caption = caption;
        EXPECT_EQ(runTask(device.service->forwardMessage(*device.message(sentId), {conversation}, forward)).size(), 1u);
        bStage = 2;
        if (!waitUntil([&] { return aStage >= 2 && device.message(answerId).has_value(); }, kLiveMs)) return;
        bStage = 3;
        if (!waitUntil([&] { return aStage >= 3; }, kLiveMs)) return;
        send(caughtUp, catchUpId, std::nullopt);
        bStage = 4;
        if (!waitUntil([&] { return aStage >= 4; }, kLiveMs)) return;
        send(woken, wokenId, std::nullopt);
        runTask(LogStore::flush());
        bRing = DiagnosticLogBuffer::lines();
        bStage = 5;
    }));
    writer->start();

    // A reads with the program's popups and writes back.
    const QString popups = QStringLiteral("mk-notify");
    platform::FreedesktopNotifications notifications(QDBusConnection::connectToBus(bus.address(), popups),
                                                     QStringLiteral("velm chat"));
    platform::LocalNotifications::install(&notifications);
    {
        test::MessagingDevice device(backend, a, "MarkA");
        device.hooks = programInboundHooks();
        device.build();
        NotificationService::instance().initNotifications();
        device.goOnline();
        aStage = 1;
        ASSERT_TRUE(waitUntil([&] { return bStage >= 2; }, kLiveMs));
        // Live: the reply, the edit, the reaction and the forward.
        EXPECT_TRUE(waitUntil(
            [&] {
                const auto reply = device.message(replyId);
                return reply && reply->reactions.contains(QStringLiteral("👍")) && storedText(conversation, edited) &&
                       storedText(conversation, caption) && storedText(conversation, replied);
            },
            kLiveMs));
        MessageSearch inChat;
        inChat.chatId = conversation;
        EXPECT_FALSE(runTask(ChatSession::requireDb().searchMessages(edited, inChat)).empty());
        MessageService::SendOptions options;
        options.providedMessageId = answerId;
        EXPECT_TRUE(runTask(device.service->sendMessage(answered, conversation, options)));
        aStage = 2;

        // The catch-up of what B wrote while A was signed out.
        ASSERT_TRUE(waitUntil([&] { return bStage >= 3; }, kLiveMs));
        device.signOut();
        aStage = 3;
        ASSERT_TRUE(waitUntil([&] { return bStage >= 4; }, kLiveMs));
        device.signInAgain();
        EXPECT_TRUE(runTask(device.service->requestSync()));
        EXPECT_TRUE(storedText(conversation, caughtUp));

        // The window closes, the tokens kept as the program keeps them.
        const auto& session = supabase::SupabaseClient::instance().auth().currentSession();
        ASSERT_TRUE(session);
        ASSERT_TRUE(runTask(SecureTokenManager::writeTokens(session->accessToken, session->refreshToken, a.id)));
        platform::Preferences::instance().setString("supabase_url", backend.url());
        platform::Preferences::instance().setString("supabase_anon_key", QString::fromLatin1(backend.anonKey()));
        NotificationService::drop();
        platform::LocalNotifications::install(nullptr);
        device.signOut();
        runTask(AccountStore::write(AccountId(a.id)));
        aStage = 4;

        // The push wakes A with the window closed.
        ASSERT_TRUE(waitUntil([&] { return bStage >= 5; }, kLiveMs));
        BackgroundPushContext context(test::pushServicesOver(&device.keyStore, bus.address()));
        test::SyntheticPushSource source;
        context.attach(source);
        source.push({{"type", "notification_trigger"},
                     {"conversationId", conversation},
                     {"senderId", b.id},
                     {"senderName", "MarkB"},
                     {"messageId", wokenId},
                     {"messageType", "text"}});
        EXPECT_TRUE(waitUntil([&] { return context.handledCount() == 1; }, kLiveMs));
    }
    writer->wait();
    QDBusConnection::disconnectFromBus(popups);

    QStringList shown;
    for (const auto& popup : daemon.notified) shown << popup.body;
    EXPECT_TRUE(shown.join('\n').contains(woken)) << "the roads ran: " << shown.join(" | ").toStdString();
    // Every line either device wrote, and the rings of both.
    const QStringList lines = logs.lines() + logs.ring() + bRing;
    EXPECT_GT(lines.size(), 50);
    for (const QString& text : {sent, replied, edited, caption, answered, caughtUp, woken}) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_TRUE(lines.filter(text).isEmpty()) << lines.filter(text).join('\n').toStdString();
    }
    // The tag alone finds every marker, in part or whole.
    EXPECT_TRUE(lines.filter(tag).isEmpty()) << lines.filter(tag).join('\n').toStdString();
}

}  // namespace
