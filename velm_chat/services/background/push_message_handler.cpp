/*
 * Takes one data push through the background work: diagnostics and badge first, then, unless the
 * app is resumed, a step chosen by the data map's type. Call invites are handed over before a
 * session is installed; the other kinds come after it, and without a session only the conversation
 * id is kept. The bool that handle() returns decides whether the log is flushed at the end. An
 * exception from handle() is caught by the handler, logged and written to the preferences.
 */
#include "velm_chat/services/background/push_message_handler.h"

#include "core/async.h"
#include "core/date_time.h"
#include "platform/app_badge.h"
#include "platform/preferences.h"
#include "velm_chat/services/background/background_prefs.h"
#include "velm_chat/services/background/background_services.h"
#include "velm_chat/services/background/background_session.h"
#include "velm_chat/services/background/call_push_handoff.h"
#include "velm_chat/services/background/wake_signal.h"
#include "velm_chat/services/friendship/notification_service.h"
#include "velm_chat/utils/log_store.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat::push_message_handler {

namespace {

QString orNone(const std::optional<QString>& text) { return text.value_or(QStringLiteral("null")); }

// One line per field of the message; the data map only by its keys and their lengths.
void logDiagnostics(const PushMessage& message) {
    Logger::info(QStringLiteral("BACKGROUND HANDLER: Wake signal received"));
    Logger::info(QStringLiteral("HANDLER TYPE: Background (separate isolate)"));
    Logger::info(QStringLiteral("DIAG messageId=") + orNone(message.messageId));
    Logger::info(QStringLiteral("DIAG senderId=") + orNone(message.senderId));
    Logger::info(QStringLiteral("DIAG from=") + orNone(message.from));
    Logger::info(QStringLiteral("DIAG category=") + orNone(message.category));
    Logger::info(QStringLiteral("DIAG collapseKey=") + orNone(message.collapseKey));
    Logger::info(QStringLiteral("DIAG contentAvailable=") + (message.contentAvailable ? QStringLiteral("true") : QStringLiteral("false")));
    Logger::info(QStringLiteral("DIAG mutableContent=") + (message.mutableContent ? QStringLiteral("true") : QStringLiteral("false")));
    Logger::info(QStringLiteral("DIAG ttl=") + (message.ttl ? QString::number(*message.ttl) : QStringLiteral("null")));
    Logger::info(QStringLiteral("DIAG sentTime=") +
                 (message.sentTimeMs ? QString::number(*message.sentTimeMs) : QStringLiteral("null")));
    Logger::info(QStringLiteral("DIAG threadId=") + orNone(message.threadId));
    Logger::info(QStringLiteral("DIAG notification=") + (message.notification ? QStringLiteral("present") : QStringLiteral("null")));
    Logger::info(QStringLiteral("DIAG data keys=") + message.data.keys().join(QStringLiteral(", ")));
    Logger::info(QStringLiteral("DIAG data=") + pushDataShape(message.data));
}

// Runs before the handler's own try block, so the catch in here is what keeps a failing badge call
// from ending the push's remaining work.
void paintBadge(const PushMessage& message) {
    if (!message.notification) return;
    const QString badge = orNone(message.notification->appleBadge);
    Logger::info(QStringLiteral("BADGE: notification.apple.badge=") + badge);
    bool ok = false;
    const int count = badge.toInt(&ok);
    // A missing badge arrives here as "null", which toInt rejects like other non-numbers, so the
    // icon stays as it is. "-1" is dropped as well, while "0" passes and sets the count to 0.
    if (!ok || count < 0) return;
    try {
        platform::AppBadge& appBadge = platform::AppBadge::instance();
        if (!appBadge.isSupported()) return;
        appBadge.setCount(count);
        Logger::info(QStringLiteral("BADGE: painted icon to ") + QString::number(count));
    } catch (...) {
        Logger::info(QStringLiteral("BADGE: paint failed: ") + core::currentExceptionText());
    }
}

// Steps 5 to 11; false when a step returned early, skipping the flush.
QCoro::Task<bool> handle(PushMessage message, std::shared_ptr<const BackgroundServices> services) {
    platform::Preferences& prefs = platform::Preferences::instance();
    // A set flag does not stop the push. It is cleared before the type is looked at, together with
    // its start time, so that no start time is left behind without the flag.
    if (prefs.getBool(QStringLiteral("sync_in_progress")).value_or(false)) {
        Logger::warning(QStringLiteral("BACKGROUND: Clearing sync_in_progress flag (background handler always proceeds)"));
        prefs.setBool(QStringLiteral("sync_in_progress"), false);
        prefs.remove(QStringLiteral("sync_started_at"));
    }
    const QString type = message.type();
    // Stands ahead of the session install so that ringing neither waits for a session nor depends
    // on one.
    if (type == u"call.invite") {
        auto handing = services->calls->processIncomingCallInvite(message);
        co_await std::move(handing);
        co_return false;
    }
    auto installing = background_session::installSessionForIsolate(QStringLiteral("bg"));
    const auto session = co_await std::move(installing);
    // This covers call.missed and social_event too: without a session their steps are not run. A
    // push with no conversationId, or an empty one, leaves nothing in the pending list.
    if (!session) {
        Logger::warning(QStringLiteral("BACKGROUND: no session — skipping DB work for type=") + type);
        const QString conversation = message.text(QStringLiteral("conversationId")).value_or(QString());
        if (!conversation.isEmpty()) {
            background_prefs::append(QStringLiteral("pending_sync_conversations"), conversation, true);
        }
        co_return true;
    }
    if (type == u"call.missed") {
        Logger::info(QStringLiteral("BACKGROUND: call.missed received"));
        auto handing = services->calls->writeMissedCallSystemMessage(message);
        co_await std::move(handing);
        co_return false;
    }
    // Single and batch triggers share one step, which receives the whole message.
    if (type == u"notification_trigger" || type == u"notification_trigger_batch") {
        auto waking = wake_signal::processWakeSignal(message, services);
        co_await std::move(waking);
    } else if (type == u"social_event") {
        auto posting = processSocialEvent(message);
        co_await std::move(posting);
    } else {
        Logger::info(QStringLiteral("Unknown message type: ") + type);
    }
    // An unknown type also ends here, so its log line is flushed although nothing was processed.
    co_return true;
}

}  // namespace

// The stale mark has its own catch, so the notification is still posted when the preferences
// cannot be written. An exception from posting itself goes to the awaiting caller.
QCoro::Task<> processSocialEvent(PushMessage message) {
    try {
        platform::Preferences::instance().setBool(QStringLiteral("friendship_cache_stale"), true);
    } catch (...) {
        Logger::warning(QStringLiteral("SOCIAL: failed to mark cache stale: ") + core::currentExceptionText());
    }
    NotificationService::instance().postSocialEvent(message.data);
    co_return;
}

// Both parameters are taken by value, so the coroutine frame owns them across each suspension;
// references could dangle once the caller has moved on.
QCoro::Task<> velmChatFirebaseHandler(PushMessage message, std::shared_ptr<const BackgroundServices> services) {
    // Set ahead of the diagnostics, so the label is in place before the first line is logged.
    LogStore::setIsolateLabel(QStringLiteral("bg"));
    logDiagnostics(message);
    paintBadge(message);
    // Stays true when handle() throws, because the assignment from co_await is then not reached;
    // the error line is flushed that way.
    bool flush = true;
    QString failure;
    try {
        const std::optional<QString> state = services->lifecycleState ? services->lifecycleState() : std::nullopt;
        // An empty optional is unequal to this text, so an unknown state goes on to the
        // processing. Returning here also skips the flush, though diagnostics and badge have
        // already run.
        if (state == QStringLiteral("resumed")) {
            Logger::info(QStringLiteral("App is RESUMED - real-time subscription is handling messages"));
            Logger::info(QStringLiteral("Background handler EXITING - no processing needed"));
            co_return;
        }
        if (state) Logger::info(QStringLiteral("App state: ") + *state + QStringLiteral(" - background handler will process"));
        else Logger::info(QStringLiteral("App state unavailable (app closed) - background processing proceeds"));
        auto handling = handle(message, services);
        flush = co_await std::move(handling);
    } catch (...) {
        // Only the text is kept here, since C++ does not allow co_await inside a catch block and
        // the flush further down has to be awaited.
        failure = core::currentExceptionText();
    }
    if (!failure.isEmpty()) {
        Logger::error(QStringLiteral("Background handler error: ") + failure);
        try {
            // The replace applies to the time alone, so a T in the failure text is kept. An
            // exception from this write is swallowed, so the flush below is still reached.
            platform::Preferences::instance().setString(
                QStringLiteral("last_background_error"),
                QStringLiteral("Error: ") + failure + QStringLiteral(" at ") +
                    core::DateTime::now().toIso8601String().replace(QLatin1Char('T'), QLatin1Char(' ')));
        } catch (...) {
        }
    }
    if (flush) co_await LogStore::flush();
}

}  // namespace velm::chat::push_message_handler
