/*
 * Sorts an incoming data push by its type and starts the matching work without making the caller
 * wait. Wake-ups carry no content into the sync: they only cause the message service to fetch, at
 * a limited rate when the program is in front and without that limit otherwise. Social events and
 * call invites pass their data on to the shell services. Failures end in the log, so one bad push
 * does not disturb the next. Work that outlives this object notices through a weak pointer to
 * alive_ and stops touching its members.
 */
#include "velm_rodavuz/shell/foreground_push_dispatch.h"

#include "core/async.h"
#include "core/date_time.h"
#include "velm_chat/services/background/push_message.h"
#include "velm_rodavuz/services/shell_services.h"
#include "velm_rodavuz/shell/shell_steps.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

using shell_steps::fireAndForget;
using shell_steps::yesNo;

namespace {

const QString kBanner = QStringLiteral("========================================");

// The message service's sync pass, skipped when the last one ended less than ms ago.
QCoro::Task<> syncAtMostEvery(std::shared_ptr<UserMessageService> messages, qint64 ms) {
    // The shared pointer taken by value stays in this coroutine's frame, so the message service
    // outlives a pass still running after the caller has returned.
    auto syncing = messages->requestSync(ms);
    co_await std::move(syncing);
}

}  // namespace

ForegroundPushDispatch::ForegroundPushDispatch(ForegroundPushHost host) : host_(std::move(host)) {}

// The pending wake-up tests expired(), which turns true once this object's members are destroyed,
// as alive_ is the only owner.
ForegroundPushDispatch::~ForegroundPushDispatch() { *alive_ = false; }

void ForegroundPushDispatch::dispatch(const chat::PushMessage& message) {
    Logger::info(kBanner);
    Logger::info(QStringLiteral("📱 FOREGROUND HANDLER: Wake signal received"));
    Logger::info(QStringLiteral("📱 HANDLER TYPE: Foreground FCM listener (main isolate)"));
    Logger::info(kBanner);
    Logger::info(QStringLiteral("📱 Data keys: [") + message.data.keys().join(QStringLiteral(", ")) + QLatin1Char(']'));
    const QString type = message.type();
    // Single and batch triggers take the same path, because the sync fetches what is new whatever
    // the push lists.
    if (type == QLatin1String("notification_trigger") || type == QLatin1String("notification_trigger_batch")) {
        core::start(processWakeSignal(), QStringLiteral("foreground wake signal"));
    } else if (type == QLatin1String("social_event")) {
        Logger::info(QStringLiteral("🤝 Foreground social_event — refresh cache + post banner"));
        // The refresh is not awaited, so the banner below does not wait for the network, and a
        // failure of one does not hold back the other.
        fireAndForget(host_.services->ensureFriendshipCache(true), QStringLiteral("Foreground social_event refresh failed: "));
        try {
            host_.services->postSocialEvent(message.data);
        } catch (...) {
            Logger::warning(QStringLiteral("Foreground social_event banner failed: ") + core::currentExceptionText());
        }
    } else if (type == QLatin1String("call.invite")) {
        Logger::info(QStringLiteral("📞 Foreground call.invite for ") + message.text(QStringLiteral("callId")).value_or(QString()) +
                     QStringLiteral(" — routing to CallService"));
        // An invite that comes before the call service exists is dropped with a warning; it is not
        // kept for later.
        if (!host_.services->hasCallService()) {
            Logger::warning(QStringLiteral("📞 Foreground call.invite: call service not ready yet"));
            return;
        }
        // The prefix given to fireAndForget belongs to failures of the started task; this catch
        // takes what is thrown while the call is being handed over.
        try {
            fireAndForget(host_.services->adoptIncomingCallFromPush(message.data),
                          QStringLiteral("📞 Foreground call.invite adoption failed: "));
        } catch (...) {
            Logger::warning(QStringLiteral("📞 Foreground call.invite routing failed: ") + core::currentExceptionText());
        }
    } else {
        Logger::info(QStringLiteral("⚠️ Unknown foreground message type: ") + type);
    }
}

QCoro::Task<> ForegroundPushDispatch::processWakeSignal() {
    // Copied into the frame before the first suspension, so it can still be read after this object
    // is gone.
    const std::weak_ptr<bool> alive = alive_;
    try {
        Logger::info(QStringLiteral("🔔 Processing foreground wake signal..."));
        const AppLifecycleState state = host_.lifecycleState();
        const std::optional<qint64> backgroundedAt = host_.backgroundedAtMicros();
        const bool inFront = state == AppLifecycleState::resumed;
        // A recorded background time outweighs the lifecycle state: resumed with a time still set
        // counts as minimized and gets the full sync. Only resumed with no such time takes the
        // throttled branch below.
        const bool minimized =
            backgroundedAt || state == AppLifecycleState::paused || state == AppLifecycleState::inactive;
        Logger::info(QStringLiteral("📊 APP STATE CHECK:"));
        Logger::info(QStringLiteral("   - Lifecycle State: ") + lifecycleStateName(state));
        Logger::info(QStringLiteral("   - _backgroundedAt: ") +
                     (backgroundedAt ? core::DateTime::fromMicrosecondsSinceEpoch(*backgroundedAt).toIso8601String()
                                     : QStringLiteral("null")));
        Logger::info(QStringLiteral("   - isTrulyInForeground: ") + yesNo(inFront));
        Logger::info(QStringLiteral("   - isMinimized: ") + yesNo(minimized));
        const std::shared_ptr<UserMessageService> messages = host_.messageService();
        // Without a started message service or a signed-in account there is nobody to sync for,
        // and the wake-up ends here.
        if (!messages || !host_.isAuthenticated()) co_return;
        if (inFront && !minimized) {
            Logger::info(QStringLiteral("📱 App in foreground — syncing as safety net (real-time may have missed it)"));
            // With the 15000 ms interval, a push arriving 10 s after the last pass ended causes no
            // new one, while one arriving 16 s after it does. The pass runs detached and logs its
            // own failure.
            core::start(shell_steps::attempt(syncAtMostEvery(messages, kInFrontSyncIntervalMs),
                                             QStringLiteral("❌ Foreground FCM sync failed: "), shell_steps::Severity::error),
                        QStringLiteral("foreground sync"));
            co_return;
        }
        Logger::info(QStringLiteral("🔔 App minimized/backgrounded - syncing messages and creating notification"));
        // No interval is given here: in the background the push may be the only sign of a new
        // message, so it must not be throttled by a recent pass.
        auto syncing = messages->requestSync();
        co_await std::move(syncing);
        if (alive.expired()) co_return;
        Logger::info(QStringLiteral("✅ Background sync complete"));
    } catch (...) {
        // A failure that surfaces after this object's end is dropped silently, as it usually just
        // reflects the shutdown.
        if (!alive.expired()) {
            Logger::error(QStringLiteral("❌ Foreground wake signal processing failed: ") + core::currentExceptionText());
        }
    }
}

}  // namespace velm::app
