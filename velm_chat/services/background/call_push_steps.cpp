/*
 * Handles call pushes while no window does. An invite rings at once through the native call
 * screen, is stored in the preferences, and is then checked against the block list and the
 * server's call status. If it still stands, a signaling loop runs until the user acts, the caller
 * withdraws, another device answers or a time limit passes. The loop's handlers share one Loop
 * object, whose done completer ends the wait. A missed call becomes a local chat record,
 * acknowledged to the server once it is stored.
 */
#include "velm_chat/services/background/call_push_steps.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/completer.h"
#include "platform/native_call_screen.h"
#include "platform/preferences.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/call/call_adoption.h"
#include "velm_chat/services/call/call_record_text.h"
#include "velm_chat/services/call/call_signal_transport.h"
#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/callkit_avatar.h"
#include "velm_chat/services/call/callkit_service.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/session/background_auth.h"
#include "velm_chat/utils/logger.h"

#include <QJsonDocument>
#include <QPointer>
#include <QUuid>

namespace velm::chat {

namespace {

// Uses the same core clock as the poll timer, rather than asking the system directly.
QDateTime nowUtc() { return QDateTime::fromMSecsSinceEpoch(core::clock().nowMs(), Qt::UTC); }
QString isoUtc(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }
QString statusText(const std::optional<QString>& status) { return status ? *status : QStringLiteral("null"); }

// One invite's background loop: what its handlers share, also after the loop returned.
struct Loop {
    // The callee is the user of this device; the caller is the peer that signals are sent to.
    QString callId, calleeId, callerId;
    std::shared_ptr<CallSignalTransport> transport;
    CallPushBackend backend;
    // Completing this ends the wait in runBackgroundCallSignaling. Handlers test it to find out
    // whether the call is already settled.
    std::shared_ptr<core::Completer<void>> done = std::make_shared<core::Completer<void>>();
    // Points at an object in the loop coroutine's frame. It is cleared when the loop ends, because
    // handlers may still hold this struct by then.
    QPointer<CallKitService> callKit;
    // Set before our own endCall, so that the decline event it can cause is not taken for the
    // user's choice.
    bool dismissed = false;
    bool completed() const { return done->isCompleted(); }
};

QCoro::Task<> removeStashOf(QString callId) {
    auto& prefs = platform::AsyncPreferences::instance();
    try {
        co_await prefs.remove(QStringLiteral("pending_call_invite_") + callId);
        // A newer invite may have taken over the latest marker, so it is removed only while it
        // still names this call.
        const auto latest = co_await prefs.getString(QStringLiteral("pending_call_invite_latest"));
        if (latest == callId) co_await prefs.remove(QStringLiteral("pending_call_invite_latest"));
    } catch (...) {
    }
}

// Holds the completer by its parameter, so it stays alive even if the timeout stops waiting first.
QCoro::Task<> waitFor(std::shared_ptr<core::Completer<void>> done) { co_await done->wait(); }

void endNative(const std::shared_ptr<Loop>& loop) {
    if (loop->callKit) loop->callKit->endCall(loop->callId);
}

// Sends one signal to the caller over two routes, a realtime broadcast and a stored row. Either
// route getting through is enough, so a single failure is a debug line and only a double failure
// is a warning. Neither route's error is thrown to the caller.
QCoro::Task<> sendFromLoop(std::shared_ptr<Loop> loop, QJsonObject signal) {
    const QString type = signal.value(QStringLiteral("signalType")).isString()
                             ? signal.value(QStringLiteral("signalType")).toString()
                             : QStringLiteral("<unknown>");
    // Set before the signal is copied to the two routes, so both carry the same id and can be
    // recognised as one signal.
    signal.insert(QStringLiteral("sigId"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    const QString peer = loop->callerId;
    const QString topic = CallSignalingService::inboxTopic(peer);
    std::optional<QString> broadcastError, restError;
    // The lambdas capture nothing and take all they need as parameters. Parameters are copied into
    // the coroutine's frame, while captures would belong to the lambda object.
    auto broadcast = [](std::shared_ptr<Loop> l, QString t, QJsonObject s) -> QCoro::Task<std::optional<QString>> {
        try {
            co_await l->transport->broadcastTo(t, s, CallSignalingService::kSendTimeoutMs);
            co_return std::nullopt;
        } catch (...) {
            co_return core::currentExceptionText();
        }
    };
    auto rest = [](std::shared_ptr<Loop> l, QString ty, QJsonObject s) -> QCoro::Task<std::optional<QString>> {
        const QJsonObject row{{QStringLiteral("call_id"), l->callId},
                              {QStringLiteral("from_user_id"), l->calleeId},
                              {QStringLiteral("to_user_id"), l->callerId},
                              {QStringLiteral("signal_type"), ty},
                              {QStringLiteral("payload"), s}};
        try {
            co_await l->transport->insertSignal(row, CallSignalingService::kSendTimeoutMs);
            co_return std::nullopt;
        } catch (...) {
            co_return core::currentExceptionText();
        }
    };
    // QCoro tasks start running when they are created, so both sends are under way before the
    // first await. A slow broadcast therefore does not hold back the row.
    auto viaBroadcast = broadcast(loop, topic, signal);
    auto viaRest = rest(loop, type, signal);
    broadcastError = co_await std::move(viaBroadcast);
    restError = co_await std::move(viaRest);
    if (broadcastError) {
        Logger::debug(QStringLiteral("CALL_INVITE_BG: broadcast ") + type + QStringLiteral(" failed: ") + *broadcastError);
    } else {
        Logger::info(QStringLiteral("CALL_INVITE_BG: broadcast ") + type + QStringLiteral(" to ") + topic + QStringLiteral(" OK"));
    }
    if (restError) {
        Logger::debug(QStringLiteral("CALL_INVITE_BG: REST ") + type + QStringLiteral(" failed: ") + *restError);
    } else {
        Logger::info(QStringLiteral("CALL_INVITE_BG: REST ") + type + QStringLiteral(" to ") + topic + QStringLiteral(" OK"));
    }
    if (broadcastError && restError) {
        Logger::warning(QStringLiteral("CALL_INVITE_BG: send ") + type + QStringLiteral(" FAILED on BOTH paths (broadcast=") +
                        *broadcastError + QStringLiteral(" rest=") + *restError + QLatin1Char(')'));
    }
}

// Ends the ring for a reason other than the user's own choice: the caller withdrew, or the call
// went on elsewhere. Several sources can ask at about the same time, and the first one wins.
QCoro::Task<> dismissLoop(std::shared_ptr<Loop> loop, QString reason) {
    if (loop->completed() || loop->dismissed) co_return;
    // Must come before endNative. The native screen can report our endCall as a decline, which
    // onNativeEvent ignores only when this flag is already set.
    loop->dismissed = true;
    Logger::info(QStringLiteral("CALL_INVITE_BG: dismissing CallKit for ") + loop->callId + QStringLiteral(" — reason=") + reason);
    endNative(loop);
    co_await removeStashOf(loop->callId);
    // Completed last, so the stash is gone by the time the loop wakes.
    loop->done->complete();
}

// Turns the user's action on the native screen into the call's outcome. Accepting only leaves a
// flag and ends the loop; declining or timing out rejects the call towards the caller and the
// server, unless it was already answered.
QCoro::Task<> onNativeEvent(std::shared_ptr<Loop> loop, CallKitEvent event) {
    // The service can report events of other calls too; each loop acts on its own.
    if (event.callId != loop->callId) co_return;
    const QString id = loop->callId;
    if (event.type == CallKitEventType::accepted) {
        try {
            // The stash is kept on this path, unlike on the others, since the accepted call still
            // has to be taken up from it.
            co_await platform::AsyncPreferences::instance().setString(QStringLiteral("pending_call_accept_") + id, id);
            Logger::info(QStringLiteral("CALL_INVITE_BG: actionCallAccept → flag persisted"));
        } catch (...) {
            Logger::debug(QStringLiteral("CALL_INVITE_BG: accept flag not persisted: ") + core::currentExceptionText());
        }
        // Done even when the flag could not be stored: the user has answered, so this loop must
        // stop listening and polling.
        loop->done->complete();
        co_return;
    }
    if (event.type != CallKitEventType::declined && event.type != CallKitEventType::timeout) co_return;
    const QString name = debugText(event.type);
    if (loop->completed()) {
        Logger::info(QStringLiteral("CALL_INVITE_BG: late ") + name + QStringLiteral(" for ") + id + QStringLiteral(" ignored"));
        co_return;
    }
    if (loop->dismissed) {
        Logger::info(QStringLiteral("CALL_INVITE_BG: ") + name + QStringLiteral(" for ") + id +
                     QStringLiteral(" is our own endCall echo — not rejecting"));
        co_return;
    }
    std::optional<QString> status;
    try {
        // The server is asked first because the call may have been answered on another device, and
        // a reject from here would then end a running call. If the read fails the status stays
        // empty and the reject goes out.
        status = co_await loop->backend.callStatus(id);
    } catch (...) {
        Logger::debug(QStringLiteral("CALL_INVITE_BG: status read failed: ") + core::currentExceptionText());
    }
    if (status && CallPushSteps::isAnsweredCallStatus(*status)) {
        Logger::info(QStringLiteral("CALL_INVITE_BG: ") + name + QStringLiteral(" ignored — ") + id + QStringLiteral(" is ") +
                     *status);
    } else {
        // The outcome serves as the signal's reason and as both status columns. A timeout gives
        // "missed" in all three places, a decline gives "declined".
        const QString outcome = event.type == CallKitEventType::timeout ? QStringLiteral("missed") : QStringLiteral("declined");
        const QJsonObject reject{{QStringLiteral("signalType"), QStringLiteral("call:reject")},
                                 {QStringLiteral("callId"), id},
                                 {QStringLiteral("reason"), outcome}};
        co_await sendFromLoop(loop, reject);
        // The caller has been told by now; a failed row update is only logged, and the stash is
        // still removed.
        try {
            const QJsonObject columns{{QStringLiteral("status"), outcome},
                                      {QStringLiteral("end_reason"), outcome},
                                      {QStringLiteral("ended_at"), isoUtc(nowUtc())}};
            co_await loop->backend.updateCall(id, columns);
        } catch (...) {
            Logger::debug(QStringLiteral("CALL_INVITE_BG: row not marked ") + outcome + QStringLiteral(": ") +
                          core::currentExceptionText());
        }
    }
    co_await removeStashOf(id);
    loop->done->complete();
}

// Accepts a signal either wrapped in a payload object or bare. Signals for another call are
// ignored, as are types other than cancel, hangup and handled-elsewhere.
void onInboxMessage(const std::shared_ptr<Loop>& loop, const QJsonObject& message) {
    const QJsonValue payload = message.value(QStringLiteral("payload"));
    const QJsonObject signal = payload.isObject() ? payload.toObject() : message;
    if (signal.value(QStringLiteral("callId")).toString() != loop->callId) return;
    const QString type = signal.value(QStringLiteral("signalType")).toString();
    if (type == QLatin1String(CallCancelSignal::kType) || type == QLatin1String(CallHangupSignal::kType)) {
        // This is a plain callback that cannot await, so the dismissal is started as a task of its
        // own.
        core::start(dismissLoop(loop, QStringLiteral("peer_") + type), QStringLiteral("CALL_INVITE_BG: dismiss"));
    } else if (type == QLatin1String(CallHandledElsewhereSignal::kType)) {
        core::start(dismissLoop(loop, QStringLiteral("handled_elsewhere")), QStringLiteral("CALL_INVITE_BG: dismiss"));
    }
}

// Catches the end of a call whose signal never arrived, by asking the server for its status. For
// example "connected" dismisses with reason answered_elsewhere_connected and "declined" with
// server_status_declined, while "ringing" or no status leaves the ring alone.
QCoro::Task<> ghostTick(std::shared_ptr<Loop> loop) {
    try {
        const auto status = co_await loop->backend.callStatus(loop->callId);
        // The user may have acted while the read was under way; the answer is then of no use.
        if (loop->completed() || loop->dismissed) co_return;
        if (status && CallPushSteps::isAnsweredCallStatus(*status)) {
            Logger::info(QStringLiteral("CALL_INVITE_BG: ") + loop->callId +
                         QStringLiteral(" was answered on another device of this account (status=") + *status +
                         QStringLiteral(") — dismissing this ring"));
            co_await dismissLoop(loop, QStringLiteral("answered_elsewhere_") + *status);
        } else if (status && *status != QLatin1String("ringing")) {
            Logger::info(QStringLiteral("CALL_INVITE_BG: server says ") + loop->callId + QStringLiteral(" is ") + *status);
            co_await dismissLoop(loop, QStringLiteral("server_status_") + *status);
        }
    } catch (...) {
        Logger::debug(QStringLiteral("CALL_INVITE_BG: ghost-ring poll failed: ") + core::currentExceptionText());
    }
}

}  // namespace

CallPushBackend backgroundCallPushBackend() {
    CallPushBackend b;
    // The client is looked up when the step runs, not when the backend is built, so the backend
    // can be made before startClient has run.
    b.currentUserId = []() -> std::optional<QString> {
        const auto user = supabase::SupabaseClient::instance().auth().currentUser();
        if (!user) return std::nullopt;
        return user->id;
    };
    b.startClient = [](QString url, QString key) -> QCoro::Task<> {
        co_await background_auth::initSupabaseForBackground(url, key);
    };
    b.blocksCalls = [](QString callee, QString caller) -> QCoro::Task<bool> {
        // A block counts only while unblocked_at is null and it covers calls. One row is enough,
        // since only its existence matters.
        const QJsonValue rows = co_await supabase::SupabaseClient::instance()
                                    .from(QStringLiteral("blocked_users"))
                                    .select(QStringLiteral("id"))
                                    .eq(QStringLiteral("blocker_id"), callee)
                                    .eq(QStringLiteral("blocked_id"), caller)
                                    .eq(QStringLiteral("blocks_calls"), true)
                                    .isNull(QStringLiteral("unblocked_at"))
                                    .limit(1)
                                    .execute();
        co_return !rows.toArray().isEmpty();
    };
    b.callStatus = supabaseCallAdoptionBackend().callStatus;
    b.updateCall = [](QString callId, QJsonObject columns) -> QCoro::Task<> {
        co_await supabase::SupabaseClient::instance()
            .from(QStringLiteral("calls"))
            .update(columns)
            .eq(QStringLiteral("id"), callId)
            .execute();
    };
    b.transport = [] { return makeBackendCallSignalTransport(supabase::SupabaseClient::instance()); };
    b.ensureChat = [](QString conversationId, QString userId, QString senderId) -> QCoro::Task<> {
        // Taken before the step suspends: the chat is made in the account of this push.
        DatabaseService& data = DatabaseService::instance();
        auto ensuring = data.getOrCreateChatForConversation(conversationId, userId, senderId);
        co_await std::move(ensuring);
    };
    // Answers the stored record's creation time, or none when no record was made. The caller sets
    // the preview and acknowledges the call only when there is a time.
    b.insertCallRecord = [](QString callId, QString conversationId, QString content,
                            QString senderId) -> std::optional<core::DateTime> {
        const auto message = DatabaseService::instance().insertLocalCallSystemMessage(callId, conversationId, content, senderId);
        if (!message) return std::nullopt;
        return message->createdAt;
    };
    b.setPreview = [](QString conversationId, QString text, QString messageId, core::DateTime time) {
        DatabaseService::instance().updateChatLastMessage(conversationId, text, messageId, time);
    };
    return b;
}

// A null screen means the platform's own instance, looked up when the invite is shown.
CallPushSteps::CallPushSteps(CallPushBackend backend, platform::NativeCallScreen* screen)
    : backend_(std::move(backend)), screen_(screen) {}

// True for "connecting" and "connected" only: "ringing" is still open, and an ended call is
// handled by other checks.
bool CallPushSteps::isAnsweredCallStatus(const QString& status) {
    return status == QLatin1String("connecting") || status == QLatin1String("connected");
}

QCoro::Task<> CallPushSteps::removeStash(QString callId) { co_await removeStashOf(callId); }

// The ring and the stash come first because they need no network; the block and status checks run
// afterwards and take both back if the call should not ring. Each stage catches its own failures,
// so a failed screen still leaves a stash and a failed check still leaves the ring.
QCoro::Task<> CallPushSteps::processIncomingCallInvite(PushMessage message) {
    Logger::info(QStringLiteral("CALL_INVITE_BG: received call.invite via FCM data push"));
    const QString callId = message.text(QStringLiteral("callId")).value_or(QString());
    if (callId.isEmpty()) {
        Logger::warning(QStringLiteral("CALL_INVITE_BG: missing callId, dropping"));
        co_return;
    }
    if (const auto expires = message.text(QStringLiteral("expiresAt"))) {
        const QDateTime at = QDateTime::fromString(*expires, Qt::ISODateWithMs);
        // An expiry that is missing or cannot be parsed does not drop the invite. One that expires
        // at 12:00:00.000 still rings at that very millisecond and is dropped from 12:00:00.001
        // on.
        if (at.isValid() && nowUtc() > at) {
            Logger::info(QStringLiteral("CALL_INVITE_BG: expired invite (expiresAt=") + *expires + QStringLiteral("), dropping"));
            co_return;
        }
    }
    const QString givenName = message.text(QStringLiteral("callerDisplayName")).value_or(QString());
    // Trimming is only for the test: a name of two spaces becomes "Incoming call", while a name
    // with a space around it is shown as given.
    const QString callerName = givenName.trimmed().isEmpty() ? QStringLiteral("Incoming call") : givenName;
    const auto avatarUrl = message.text(QStringLiteral("callerAvatarUrl"));
    const std::optional<QString> avatar = avatarUrl && !avatarUrl->isEmpty() ? avatarUrl : std::nullopt;
    const auto callerId = message.text(QStringLiteral("callerId"));
    const auto calleeId = message.text(QStringLiteral("calleeId"));

    // Used here only to end the ring when a check fails. The signaling loop makes its own service
    // and listens through that.
    CallKitService callKit(screen_);
    try {
        // The same screen as in the foreground, without its handle kind.
        const std::optional<QString> image =
            avatar ? avatar : callkit_avatar::generateLetterAvatar(callerName, callerId.value_or(callId));
        auto& screen = screen_ ? *screen_ : platform::NativeCallScreen::instance();
        screen.showIncoming(CallKitService::incomingParams(callId, callerName, image, false));
    } catch (...) {
        Logger::warning(QStringLiteral("CALL_INVITE_BG: showCallkitIncoming threw: ") + core::currentExceptionText());
    }

    try {
        // Absent ids and avatar are stored as JSON null, so their keys exist either way. A push
        // without a kind is stored as "audio".
        QJsonObject stash{{QStringLiteral("callId"), callId},
                          {QStringLiteral("callerId"), callerId ? QJsonValue(*callerId) : QJsonValue()},
                          {QStringLiteral("calleeId"), calleeId ? QJsonValue(*calleeId) : QJsonValue()},
                          {QStringLiteral("callerDisplayName"), callerName},
                          {QStringLiteral("callerAvatarUrl"), avatarUrl ? QJsonValue(*avatarUrl) : QJsonValue()},
                          {QStringLiteral("conversationId"), message.data.value(QStringLiteral("conversationId"))},
                          {QStringLiteral("kind"), message.text(QStringLiteral("kind")).value_or(QStringLiteral("audio"))},
                          {QStringLiteral("createdAt"), message.data.value(QStringLiteral("createdAt"))},
                          {QStringLiteral("expiresAt"), message.data.value(QStringLiteral("expiresAt"))},
                          {QStringLiteral("receivedAt"), QDateTime::fromMSecsSinceEpoch(core::clock().nowMs()).toString(Qt::ISODateWithMs)}};
        if (const auto offer = message.text(QStringLiteral("sdpOffer"))) {
            stash.insert(QStringLiteral("sdpOffer"), *offer);
            Logger::info(QStringLiteral("CALL_INVITE_BG: stashing offer (") + QString::number(offer->size()) +
                         QStringLiteral(" chars)"));
        }
        auto& prefs = platform::AsyncPreferences::instance();
        // The invite is written before the marker that names it. If this write throws, the marker
        // is not moved to a call without a stash.
        co_await prefs.setString(QStringLiteral("pending_call_invite_") + callId,
                                 QString::fromUtf8(QJsonDocument(stash).toJson(QJsonDocument::Compact)));
        co_await prefs.setString(QStringLiteral("pending_call_invite_latest"), callId);
    } catch (...) {
        Logger::warning(QStringLiteral("CALL_INVITE_BG: failed to persist invite: ") + core::currentExceptionText());
    }

    // The invite keeps ringing and stays stored, but signals have no sender or recipient without
    // both ids.
    if (!callerId || !calleeId || callerId->isEmpty() || calleeId->isEmpty()) {
        Logger::warning(QStringLiteral("CALL_INVITE_BG: missing callerId/calleeId, skipping signaling"));
        co_return;
    }
    try {
        auto& sync = platform::Preferences::instance();
        const auto url = sync.getString(QStringLiteral("supabase_url"));
        const auto key = sync.getString(QStringLiteral("supabase_anon_key"));
        if (!url || !key || url->isEmpty() || key->isEmpty()) {
            Logger::warning(QStringLiteral("CALL_INVITE_BG: no Supabase creds in prefs"));
            co_return;
        }
        // The later reads and sends go through this client, so it is started before any of them.
        if (backend_.startClient) co_await backend_.startClient(*url, *key);
        // A block check that fails does not silence the call; only a definite answer does.
        try {
            const bool blocks = co_await backend_.blocksCalls(*calleeId, *callerId);
            if (blocks) {
                Logger::info(QStringLiteral("CALL_INVITE_BG: caller ") + *callerId +
                             QStringLiteral(" is blocked — dismissing CallKit, not ringing"));
                callKit.endCall(callId);
                co_await removeStash(callId);
                co_return;
            }
        } catch (...) {
            Logger::warning(QStringLiteral("CALL_INVITE_BG: block check skipped: ") + core::currentExceptionText());
        }
        try {
            const auto status = co_await backend_.callStatus(callId);
            // A missing status is not taken as an end: only a status that is known and no longer
            // live takes the ring down.
            if (!call_record_text::isLiveCallStatus(status) && status) {
                Logger::info(QStringLiteral("CALL_INVITE_BG: call ") + callId + QStringLiteral(" is ") + statusText(status) +
                             QStringLiteral(" — dismissing CallKit, not ringing"));
                callKit.endCall(callId);
                co_await removeStash(callId);
                co_return;
            }
        } catch (...) {
            Logger::warning(QStringLiteral("CALL_INVITE_BG: stale-call check skipped: ") + core::currentExceptionText());
        }
        // Awaited, so the handling of this push lasts as long as the loop does.
        co_await runBackgroundCallSignaling(callId, *calleeId, *callerId);
    } catch (...) {
        Logger::warning(QStringLiteral("CALL_INVITE_BG: signaling setup failed: ") + core::currentExceptionText());
    }
}

// Tells the caller that this device is ringing, then waits on three sources at once: native
// events, the callee's signal inbox and a status poll. Whichever settles the call first completes
// done, and the clean-up below runs once for all of them, as it does when the time limit passes.
QCoro::Task<> CallPushSteps::runBackgroundCallSignaling(QString callId, QString calleeId, QString callerId) {
    auto loop = std::make_shared<Loop>();
    loop->callId = callId;
    loop->calleeId = calleeId;
    loop->callerId = callerId;
    loop->backend = backend_;
    loop->transport = backend_.transport ? std::shared_ptr<CallSignalTransport>(backend_.transport()) : nullptr;
    // The invite's outer catch logs this as a failed signaling setup; the ring and the stash stay.
    if (!loop->transport) throw std::runtime_error("no signal transport");
    CallKitService callKit(screen_);
    loop->callKit = &callKit;
    // The service is both sender and context, so the connection, and the hold on the loop inside
    // it, go when the service is destroyed.
    QObject::connect(&callKit, &CallKitService::events, &callKit, [loop](const CallKitEvent& event) {
        core::start(onNativeEvent(loop, event), QStringLiteral("CALL_INVITE_BG: native event"));
    });
    // Started after connecting, so an event reported straight away is not missed.
    callKit.start();

    const QJsonObject ringing{{QStringLiteral("signalType"), QStringLiteral("call:ringing")},
                              {QStringLiteral("callId"), callId}};
    co_await sendFromLoop(loop, ringing);
    // Without an inbox the loop still works from native events and the poll, so a failure is only
    // logged.
    try {
        loop->transport->openInbox(
            CallSignalingService::inboxTopic(calleeId),
            // The transport keeps the handler and the loop keeps the transport: a weak hold
            // lets both go when the loop ends.
            [weak = std::weak_ptr<Loop>(loop)](const QJsonObject& message) {
                const auto held = weak.lock();
                const QJsonValue event = message.value(QStringLiteral("event"));
                // A message that names an event must name "signal"; one without an event passes
                // and is judged by its contents.
                if (!held || (event.isString() && event.toString() != QLatin1String("signal"))) return;
                onInboxMessage(held, message);
            },
            [](supabase::ChannelStatus status, const std::optional<QString>& error) {
                Logger::info(QStringLiteral("CALL_INVITE_BG: inbox status=") + QString::number(int(status)) +
                             QStringLiteral(" err=") + error.value_or(QStringLiteral("null")));
            });
    } catch (...) {
        Logger::warning(QStringLiteral("CALL_INVITE_BG: inbox open failed: ") + core::currentExceptionText());
    }

    int ticks = 0;
    // Polls at a fixed interval, at most kGhostPolls times: the tick after that cancels the timer
    // without asking. The callback refers to ticks and poll in this coroutine's frame, so the
    // timer must be cancelled before the frame goes.
    core::TimerHandle poll = core::clock().repeating(kGhostPollMs, [weak = std::weak_ptr<Loop>(loop), &ticks, &poll] {
        const auto held = weak.lock();
        ++ticks;
        if (!held || ticks > kGhostPolls || held->completed()) {
            poll.cancel();
            return;
        }
        core::start(ghostTick(held), QStringLiteral("CALL_INVITE_BG: ghost poll"));
    });

    try {
        co_await core::withTimeout(waitFor(loop->done), kLoopLimitMs);
    } catch (const core::TimeoutError&) {
    }
    // After a timeout nothing has completed this yet. Doing it here makes handlers that still hold
    // the loop see the call as settled, so a late decline sends no reject.
    loop->done->complete();
    poll.cancel();
    // The service is about to leave scope; a handler still running then finds no service to call.
    loop->callKit = nullptr;
    try {
        co_await loop->transport->closeInbox();
    } catch (...) {
        Logger::debug(QStringLiteral("CALL_INVITE_BG: inbox close failed: ") + core::currentExceptionText());
    }
    Logger::info(QStringLiteral("CALL_INVITE_BG: signaling loop done for ") + callId);
}

// Stores a missed call as a local system message, in steps that depend on one another: the chat,
// the record, the preview, then the acknowledgement. Failures of the chat, preview and
// acknowledgement steps are logged separately, so that they do not undo or block the record.
QCoro::Task<> CallPushSteps::writeMissedCallSystemMessage(PushMessage message) {
    const auto callId = message.text(QStringLiteral("callId"));
    // This push names its conversation and sender with underscores, unlike the invite, which uses
    // conversationId and callerId.
    const auto conversationId = message.text(QStringLiteral("conversation_id"));
    const auto senderId = message.text(QStringLiteral("sender_id"));
    if (!callId || !conversationId || !senderId || callId->isEmpty() || conversationId->isEmpty() || senderId->isEmpty()) {
        Logger::warning(QStringLiteral("CALL_MISSED_BG: missing callId / conversation / caller, skipping local insert"));
        co_return;
    }
    // The record's text is built from both sides of the call, so it cannot be written without
    // knowing the signed-in user.
    const auto user = backend_.currentUserId ? backend_.currentUserId() : std::nullopt;
    if (!user) {
        Logger::warning(QStringLiteral("CALL_MISSED_BG: no auth user, skipping local insert"));
        co_return;
    }
    try {
        const QString content =
            call_record_text::content(QStringLiteral("missed"), *senderId, *user, *callId, std::nullopt);
        // The insert is tried even when this fails, since the chat may already exist.
        try {
            co_await backend_.ensureChat(*conversationId, *user, *senderId);
        } catch (...) {
            Logger::debug(QStringLiteral("CALL_MISSED_BG: chat not made: ") + core::currentExceptionText());
        }
        const auto created = backend_.insertCallRecord(*callId, *conversationId, content, *senderId);
        if (created) {
            try {
                // The call id serves as the preview's message id, and the time is the record's
                // own, so the chat list agrees with the stored message.
                backend_.setPreview(*conversationId, QStringLiteral("Missed voice call"), *callId, *created);
            } catch (...) {
                Logger::debug(QStringLiteral("CALL_MISSED_BG: preview not set: ") + core::currentExceptionText());
            }
        }
        Logger::info(QStringLiteral("CALL_MISSED_BG: wrote local system message for call ") + *callId);
        // The server hears that the callee has the record only after it was really stored; without
        // a new record no acknowledgement goes out.
        if (created) {
            try {
                const QJsonObject ack{{QStringLiteral("callee_recorded_at"), isoUtc(nowUtc())}};
                co_await backend_.updateCall(*callId, ack);
            } catch (...) {
                Logger::debug(QStringLiteral("CALL_MISSED_BG: ACK ") + *callId + QStringLiteral(" failed (cron will clean up): ") +
                              core::currentExceptionText());
            }
        }
    } catch (...) {
        Logger::warning(QStringLiteral("CALL_MISSED_BG: insertLocalCallSystemMessage failed: ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat
