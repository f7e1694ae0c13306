/*
 * Feeds incoming calls learned from a push, a stashed invite or a database query into
 * CallService::adoptInvite, and turns native call events into the engine's answer, decline and
 * hangup. An accept that arrives before the engine knows the call is kept as a preference flag,
 * which the adoption paths consume so that the call starts out accepted. While a native ring has
 * no call in the engine, a timer polls the server and dismisses the ring once the call is over.
 * The coroutines may outlive this object or the sign-in, so after a wait they check a QPointer
 * and, where the account matters, stillServing before going on.
 */
#include "velm_chat/services/call/call_adoption.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/call/call_audio_session.h"
#include "velm_chat/services/call/call_record_text.h"
#include "velm_chat/services/call/call_service.h"
#include "velm_chat/services/call/call_tone_player.h"
#include "velm_chat/services/call/callkit_service.h"
#include "velm_chat/utils/logger.h"

#include <QDateTime>
#include <QJsonDocument>

namespace velm::chat {

namespace {

QDateTime nowUtc() { return QDateTime::fromMSecsSinceEpoch(core::clock().nowMs(), Qt::UTC); }
// Converting to UTC makes the text end in Z, so the server compares instants and not local times.
QString isoUtc(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

// A value that is no string and a text that is no ISO time both give nullopt; callers need not
// tell them apart.
std::optional<QDateTime> parseTime(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    const QDateTime t = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (!t.isValid()) return std::nullopt;
    return t;
}

// A missing or unreadable expiry counts as not expired, so an invite is not dropped merely because
// the field is absent. At the exact expiry time it still counts as valid.
bool expired(const QJsonValue& expiresAt) {
    const auto t = parseTime(expiresAt);
    return t && nowUtc() > *t;
}

std::optional<QString> nonEmpty(const QJsonValue& value) {
    if (!value.isString() || value.toString().isEmpty()) return std::nullopt;
    return value.toString();
}

QString statusText(const std::optional<QString>& status) { return status ? *status : QStringLiteral("null"); }

// The condition for answering or declining: a call that is outgoing, already connected or ended
// fails it, as does the absence of a call.
bool ringingIncoming(const std::optional<Call>& call) {
    return call && call->direction == CallDirection::incoming && call->state == CallState::ringing;
}

}  // namespace

// Bundles the server access as functions, so CallAdoption itself names no table. The lambdas
// capture nothing on purpose: a coroutine's parameters are copied into its frame, whereas captures
// would live in the lambda object and could be gone after the first wait.
CallAdoptionBackend supabaseCallAdoptionBackend() {
    CallAdoptionBackend backend;
    backend.callStatus = [](QString callId) -> QCoro::Task<std::optional<QString>> {
        const QJsonValue row = co_await supabase::SupabaseClient::instance()
                                   .from(QStringLiteral("calls"))
                                   .select(QStringLiteral("status"))
                                   .eq(QStringLiteral("id"), callId)
                                   .maybeSingle()
                                   .execute();
        // No row gives nullopt, which callers treat as "not known" rather than as "over".
        if (!row.isObject()) co_return std::nullopt;
        co_return row.toObject().value(QStringLiteral("status")).toString();
    };
    // Answers the newest call that still rings for the user and has not expired by the caller's
    // clock; older ones are left alone.
    backend.ringingCallFor = [](QString userId, QString nowIso) -> QCoro::Task<std::optional<QJsonObject>> {
        const QJsonValue rows = co_await supabase::SupabaseClient::instance()
                                    .from(QStringLiteral("calls"))
                                    .select(QStringLiteral("id, conversation_id, caller_id, callee_id, created_at, "
                                                           "expires_at, status, caller_sdp_offer"))
                                    .eq(QStringLiteral("callee_id"), userId)
                                    .eq(QStringLiteral("status"), QStringLiteral("ringing"))
                                    .gt(QStringLiteral("expires_at"), nowIso)
                                    .order(QStringLiteral("created_at"), {.ascending = false})
                                    .limit(1)
                                    .execute();
        const QJsonArray list = rows.toArray();
        if (list.isEmpty() || !list.first().isObject()) co_return std::nullopt;
        co_return list.first().toObject();
    };
    backend.profile = [](QString userId) -> QCoro::Task<std::optional<QJsonObject>> {
        const QJsonValue row = co_await supabase::SupabaseClient::instance()
                                   .from(QStringLiteral("profiles"))
                                   .select(QStringLiteral("display_name, avatar_url"))
                                   .eq(QStringLiteral("id"), userId)
                                   .maybeSingle()
                                   .execute();
        if (!row.isObject()) co_return std::nullopt;
        co_return row.toObject();
    };
    // Both filters are needed: the user alone would match all of that user's devices.
    backend.updateDevice = [](QString userId, QString deviceId, QJsonObject values) -> QCoro::Task<> {
        co_await supabase::SupabaseClient::instance()
            .from(QStringLiteral("user_devices"))
            .update(values)
            .eq(QStringLiteral("user_id"), userId)
            .eq(QStringLiteral("device_identifier"), deviceId)
            .execute();
    };
    return backend;
}

// The engine may go away first and is tested before use; the other three collaborators are used
// without a test and must outlive this object.
CallAdoption::CallAdoption(CallService& engine, CallKitService& callKit, CallAudioSession& audio, CallTonePlayer& tones,
                           CallAdoptionBackend backend, QObject* parent)
    : QObject(parent), engine_(&engine), callKit_(callKit), audio_(audio), tones_(tones), backend_(std::move(backend)) {
    // A dismissal from whatever side ends the polling for that ring. With this as the context
    // object the connection goes away when either side is destroyed.
    QObject::connect(&engine, &CallService::ringDismissed, this, [this](const QString& id) {
        if (ghostRingCallId_ == id) cancelGhostRingWatch();
    });
}

CallAdoption::~CallAdoption() = default;

// Takes the user id noted before a wait and tells whether the work may go on: false once the
// engine is gone or disposed, or someone else is signed in.
bool CallAdoption::stillServing(const QString& userId) const {
    return engine_ && !engine_->isDisposed() && engine_->userId() == userId;
}

void CallAdoption::dismissRing(const QString& callId) {
    // The engine's dismissal ends the native ring (CallPlatformSide follows it).
    if (engine_) {
        engine_->dismissRing(callId);
    } else {
        // With no engine left to announce the dismissal, the native ring has to be ended directly.
        callKit_.endCall(callId);
    }
}

// Clears all three traces of an invite: its data, the pointer to the latest one and a pending
// accept. A failure is only logged, so callers can go on.
QCoro::Task<> CallAdoption::removeStash(QString callId) {
    auto& prefs = platform::AsyncPreferences::instance();
    try {
        co_await prefs.remove(stashKey(callId));
        co_await prefs.remove(QString::fromLatin1(kLatestStashKey));
        co_await prefs.remove(acceptKey(callId));
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: stash removal failed: ") + core::currentExceptionText());
    }
}

// Reads and clears in one go, so one tap on accept answers at most one adoption.
QCoro::Task<bool> CallAdoption::takeAcceptFlag(QString callId) {
    auto& prefs = platform::AsyncPreferences::instance();
    bool accepted = false;
    try {
        const QStringList keys = co_await prefs.keysWithPrefix(acceptKey(callId));
        // The prefix search may also return longer keys that begin alike, so the exact key is
        // looked for.
        accepted = keys.contains(acceptKey(callId));
        // The result is already set here: if the removal throws, the accept is still reported.
        if (accepted) co_await prefs.remove(acceptKey(callId));
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: accept flag read failed: ") + core::currentExceptionText());
    }
    co_return accepted;
}

// Adopts a call straight from push data. The user is read only after initialize has finished, and
// a push for another account or for the call already in the engine is ignored.
QCoro::Task<> CallAdoption::adoptIncomingCallFromPush(QJsonObject data) {
    if (!engine_) co_return;
    QPointer<CallAdoption> self(this);
    co_await engine_->initialize();
    if (!self || !engine_) co_return;
    const auto callId = nonEmpty(data.value(QStringLiteral("callId")));
    const auto callerId = nonEmpty(data.value(QStringLiteral("callerId")));
    const auto calleeId = nonEmpty(data.value(QStringLiteral("calleeId")));
    const auto conversationId = nonEmpty(data.value(QStringLiteral("conversationId")));
    if (!callId || !callerId || !calleeId || !conversationId) {
        Logger::warning(QStringLiteral("CALL: foreground push missing required fields, ignoring"));
        co_return;
    }
    const auto user = engine_->userId();
    if (!user || *calleeId != *user) {
        Logger::debug(QStringLiteral("CALL: foreground push for a different user, ignoring"));
        co_return;
    }
    // The same call may have arrived by another route during initialize; adopting it twice is
    // avoided here.
    if (engine_->currentCall() && engine_->currentCall()->id == *callId) co_return;
    if (expired(data.value(QStringLiteral("expiresAt")))) {
        Logger::info(QStringLiteral("CALL: foreground push for expired invite ") + *callId);
        co_return;
    }
    // The offer is handed over before adoptInvite, so it is at hand when the adoption starts. The
    // other two adoption paths keep the same order.
    if (const auto offer = nonEmpty(data.value(QStringLiteral("sdpOffer")))) engine_->offerRemoteOffer(*offer);
    // No creation time is taken from the push, so the invite counts from now.
    const CallInviteSignal invite(*callId, *callerId, *calleeId, data.value(QStringLiteral("callerDisplayName")).toString(),
                                  nonEmpty(data.value(QStringLiteral("callerAvatarUrl"))), *conversationId,
                                  core::clock().nowMs());
    co_await engine_->adoptInvite(invite, false, false);
}

// Follows the pointer to the latest stash, then reads the invite stored for that id. The local
// checks for expiry and callee come before the network read, so an invite that cannot be used
// costs no request.
QCoro::Task<> CallAdoption::adoptFromStashedInvite() {
    if (!engine_ || !engine_->userId()) co_return;
    const QString me = *engine_->userId();
    QPointer<CallAdoption> self(this);
    auto& prefs = platform::AsyncPreferences::instance();
    try {
        const auto latest = co_await prefs.getString(QString::fromLatin1(kLatestStashKey));
        if (!self || !latest) co_return;
        const QString callId = *latest;
        const auto text = co_await prefs.getString(stashKey(callId));
        if (!self) co_return;
        // The pointer outlived its invite; removing it spares the next run the same search.
        if (!text) {
            co_await prefs.remove(QString::fromLatin1(kLatestStashKey));
            co_return;
        }
        const QJsonObject stash = QJsonDocument::fromJson(text->toUtf8()).object();
        if (expired(stash.value(QStringLiteral("expiresAt")))) {
            Logger::info(QStringLiteral("CALL: stashed invite expired, dropping"));
            co_await removeStash(callId);
            co_return;
        }
        if (stash.value(QStringLiteral("calleeId")).toString() != me) {
            co_await removeStash(callId);
            co_return;
        }
        // Has its own handler, so a failed status read does not end the adoption: without a
        // network the invite is still offered. Only a status that was read and is not live drops
        // it and ends the ring.
        try {
            const auto status = co_await backend_.callStatus(callId);
            if (!self || !stillServing(me)) co_return;
            if (!call_record_text::isLiveCallStatus(status) && status) {
                Logger::info(QStringLiteral("CALL: stashed invite ") + callId + QStringLiteral(" status=") + *status +
                             QStringLiteral(" — dropping (no ring)"));
                dismissRing(callId);
                co_await removeStash(callId);
                co_return;
            }
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: stashed invite status read failed: ") + core::currentExceptionText());
        }
        // Repeated because the path through the handler above arrives here without having checked
        // after its wait.
        if (!self || !stillServing(me)) co_return;
        // The stash is consumed before the adoption, so a second run finds nothing to adopt.
        // removeStash is not used here because it would also delete the accept flag, which is read
        // a few lines below.
        co_await prefs.remove(stashKey(callId));
        co_await prefs.remove(QString::fromLatin1(kLatestStashKey));
        if (!self || !stillServing(me)) co_return;
        const auto active = callKit_.activeCallById(callId);
        bool accepted = active && active->value(QStringLiteral("isAccepted")).toBool();
        // Read even when CallKit already reports the accept, so that no flag is left behind for a
        // later run.
        const bool flagged = co_await takeAcceptFlag(callId);
        if (!self || !stillServing(me)) co_return;
        accepted = accepted || flagged;
        if (const auto offer = nonEmpty(stash.value(QStringLiteral("sdpOffer")))) engine_->offerRemoteOffer(*offer);
        const auto created = parseTime(stash.value(QStringLiteral("createdAt")));
        // The creation time comes from the stash, so the age of the ring survives the detour; if
        // it is missing or unreadable, now is used.
        const CallInviteSignal invite(callId, stash.value(QStringLiteral("callerId")).toString(), me,
                                      stash.value(QStringLiteral("callerDisplayName")).toString(),
                                      nonEmpty(stash.value(QStringLiteral("callerAvatarUrl"))),
                                      stash.value(QStringLiteral("conversationId")).toString(),
                                      created ? created->toMSecsSinceEpoch() : core::clock().nowMs());
        co_await engine_->adoptInvite(invite, accepted, true);
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: stashed invite adoption failed: ") + core::currentExceptionText());
    }
}

// Looks for a ringing call on the server when neither a push nor a stash brought one. It does
// nothing while the engine has a call, so it can follow adoptFromStashedInvite without a test in
// between.
QCoro::Task<> CallAdoption::adoptFromDbSweep() {
    if (!engine_ || !engine_->userId() || engine_->currentCall()) co_return;
    const QString me = *engine_->userId();
    QPointer<CallAdoption> self(this);
    try {
        const auto row = co_await backend_.ringingCallFor(me, isoUtc(nowUtc()));
        if (!self || !stillServing(me) || !row) co_return;
        const QString callId = row->value(QStringLiteral("id")).toString();
        // Another path may be in the middle of adopting this call, before it shows up as the
        // current one.
        if (engine_->isAdopting(callId)) {
            Logger::debug(QStringLiteral("CALL: DB sweep skipped — adoption already running for ") + callId);
            co_return;
        }
        const QString callerId = row->value(QStringLiteral("caller_id")).toString();
        QString name;
        std::optional<QString> avatar;
        // The caller's name and picture are optional: if the profile cannot be read, the call is
        // adopted with an empty name rather than missed.
        try {
            const auto profile = co_await backend_.profile(callerId);
            if (profile) {
                name = profile->value(QStringLiteral("display_name")).toString();
                avatar = nonEmpty(profile->value(QStringLiteral("avatar_url")));
            }
        } catch (...) {
            Logger::debug(QStringLiteral("CALL: DB sweep profile read failed: ") + core::currentExceptionText());
        }
        if (!self || !stillServing(me)) co_return;
        const auto active = callKit_.activeCallById(callId);
        bool accepted = active && active->value(QStringLiteral("isAccepted")).toBool();
        if (!accepted) accepted = co_await takeAcceptFlag(callId);
        if (!self || !stillServing(me)) co_return;
        if (const auto offer = nonEmpty(row->value(QStringLiteral("caller_sdp_offer")))) engine_->offerRemoteOffer(*offer);
        const auto created = parseTime(row->value(QStringLiteral("created_at")));
        const CallInviteSignal invite(callId, callerId, me, name, avatar, row->value(QStringLiteral("conversation_id")).toString(),
                                      created ? created->toMSecsSinceEpoch() : core::clock().nowMs());
        Logger::info(QStringLiteral("CALL: DB sweep found ringing call ") + callId);
        // The last argument tells whether CallKit already lists this call; the foreground push
        // passes false there and the stash passes true.
        co_await engine_->adoptInvite(invite, accepted, active.has_value());
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: DB sweep failed: ") + core::currentExceptionText());
    }
}

// Acts on the call as it stood when the event came in: current is a copy taken before any wait.
// Events that name another call are dropped, while those without an id, or arriving when there is
// no call, go on to their own case.
QCoro::Task<> CallAdoption::handleCallKitEvent(CallKitEvent event) {
    if (!engine_) co_return;
    Logger::info(QStringLiteral("CALL: callkit event ") + debugText(event.type) + QStringLiteral(" callId=") +
                 event.callId.value_or(QStringLiteral("null")));
    const std::optional<Call> current = engine_->currentCall();
    if (event.callId && current && current->id != *event.callId) {
        Logger::debug(QStringLiteral("CALL: callkit event for stale callId, ignoring"));
        co_return;
    }
    QPointer<CallAdoption> self(this);
    const bool live = current && current->state != CallState::ended;
    const QVariantMap body = event.body.value_or(QVariantMap{});
    try {
        switch (event.type) {
            case CallKitEventType::accepted:
                if (ringingIncoming(current)) {
                    try {
                        co_await engine_->answer();
                    } catch (...) {
                        Logger::warning(QStringLiteral("CALL: callkit accept → answer() failed: ") +
                                        core::currentExceptionText());
                    }
                } else if (event.callId) {
                    try {
                        // A failed write is ignored: the adoption can still learn of the accept
                        // from CallKit's own entry.
                        co_await platform::AsyncPreferences::instance().setString(acceptKey(*event.callId), *event.callId);
                    } catch (...) {
                    }
                    if (!self) co_return;
                    co_await adoptFromStashedInvite();
                    if (!self) co_return;
                    co_await adoptFromDbSweep();
                }
                break;
            case CallKitEventType::declined:
                // Declining fits only an incoming call that still rings; a decline for another
                // live call is carried out as a hangup.
                if (ringingIncoming(current)) {
                    co_await engine_->decline();
                } else if (live) {
                    co_await engine_->hangup();
                }
                break;
            case CallKitEventType::ended:
                // Tearing a call down also ends it natively, and that comes back as this event.
                // Acting on it would hang up a second time.
                if (engine_->isTearingDown()) {
                    Logger::debug(QStringLiteral("CALL: callkit Ended during teardown — ignoring (self-initiated)"));
                } else if (live) {
                    co_await engine_->hangup();
                }
                break;
            case CallKitEventType::toggleMute: engine_->setMicMuted(body.value(QStringLiteral("isMuted")).toBool()); break;
            case CallKitEventType::timeout:
                // An unanswered ring is closed as missed, not as refused by the user.
                if (ringingIncoming(current)) co_await engine_->decline(CallEndReason::missed);
                break;
            case CallKitEventType::voipTokenUpdated:
                co_await persistVoipToken(body.value(QStringLiteral("token")).toString());
                break;
            case CallKitEventType::callbackTapped:
                if (live) Q_EMIT navigateToCallRequested(*current);
                break;
            case CallKitEventType::incoming:
                // A native ring without a call in the engine. One dismissed earlier is ended at
                // once; otherwise the status is checked immediately as well, since the watch makes
                // its first poll only after kGhostPollMs.
                if (event.callId && !current) {
                    if (engine_->isRingDismissed(*event.callId)) {
                        Logger::info(QStringLiteral("CALL: ring for already-dismissed ") + *event.callId);
                        callKit_.endCall(*event.callId);
                    } else {
                        armGhostRingWatch(*event.callId);
                        co_await dismissIfNoLongerRinging(*event.callId);
                    }
                }
                break;
            case CallKitEventType::audioSessionActivated:
                if (live) {
                    audio_.reassertRoute();
                    // The ringback tone belongs to the caller's side and only to the time before
                    // the other end answers.
                    if (current->direction == CallDirection::outgoing && current->state == CallState::ringing) {
                        tones_.resumeRingbackAfterAudioActivation();
                    }
                }
                break;
        }
    } catch (...) {
        if (self) Logger::warning(QStringLiteral("CALL: callkit event failed: ") + core::currentExceptionText());
    }
}

// A single check beside the repeated one in ghostTick. A missing row does not prove that the call
// is over, so the ring goes on unless a status was read and is not live.
QCoro::Task<> CallAdoption::dismissIfNoLongerRinging(QString callId) {
    QPointer<CallAdoption> self(this);
    try {
        const auto status = co_await backend_.callStatus(callId);
        if (!self || !engine_) co_return;
        if (!status || call_record_text::isLiveCallStatus(status)) co_return;
        Logger::info(QStringLiteral("CALL: ghost ring for ") + callId + QStringLiteral(" status=") + *status);
        dismissRing(callId);
    } catch (...) {
        Logger::debug(QStringLiteral("CALL: ghost ring check failed: ") + core::currentExceptionText());
    }
}

void CallAdoption::armGhostRingWatch(const QString& callId) {
    // A repeated event for the same ring keeps the running count, so it cannot prolong the watch;
    // a ring for another call replaces it.
    if (ghostRingCallId_ == callId && ghostTimer_.isActive()) return;
    cancelGhostRingWatch();
    ghostRingCallId_ = callId;
    ghostTicks_ = 0;
    ghostTimer_ = core::clock().repeating(kGhostPollMs, [this, callId] {
        // Guards against a tick that belongs to a watch already cancelled or replaced.
        if (ghostRingCallId_ != callId) return;
        ++ghostTicks_;
        core::start(ghostTick(callId, ghostTicks_), QStringLiteral("CALL: ghost-ring watch"));
    });
}

void CallAdoption::cancelGhostRingWatch() {
    ghostTimer_ = {};
    // Besides stopping the timer, clearing the id makes a status read still under way recognise
    // that its watch is over.
    ghostRingCallId_.reset();
    ghostTicks_ = 0;
}

// The id is taken by value because cancelling the watch resets the member that holds it, and the
// id is still needed for the dismissal after that.
QCoro::Task<> CallAdoption::ghostTick(QString callId, int tick) {
    // With a limit of 3, ticks 1 to 3 may poll and tick 4 ends the watch. Ticks skipped because a
    // read is pending count too, so slow replies do not lengthen it.
    if (tick > kGhostPolls) {
        Logger::debug(QStringLiteral("CALL: ghost-ring watch for ") + callId + QStringLiteral(" expired"));
        cancelGhostRingWatch();
        co_return;
    }
    if (!engine_ || engine_->isRingDismissed(callId)) {
        cancelGhostRingWatch();
        co_return;
    }
    if (engine_->currentCall() && engine_->currentCall()->id == callId) {
        Logger::debug(QStringLiteral("CALL: ghost-ring watch — call adopted, stop"));
        cancelGhostRingWatch();
        co_return;
    }
    // At most one status read runs at a time; on a slow network the ticks would otherwise pile up
    // requests.
    if (ghostReadInFlight_) co_return;
    ghostReadInFlight_ = true;
    QPointer<CallAdoption> self(this);
    try {
        const auto status = co_await backend_.callStatus(callId);
        if (!self) co_return;
        // Cleared on the error path too, since a flag left set would silence every later tick.
        // After the object is gone no member may be touched, so the self test comes first.
        ghostReadInFlight_ = false;
        // The watch may have moved to another call during the read; its answer then no longer
        // applies.
        if (ghostRingCallId_ != callId || !status || call_record_text::isLiveCallStatus(status)) co_return;
        Logger::info(QStringLiteral("CALL: ghost-ring watch — ") + callId + QStringLiteral(" status=") + statusText(status));
        // Cancelled before the dismissal, so the ringDismissed handler finds no matching watch and
        // has nothing left to do.
        cancelGhostRingWatch();
        dismissRing(callId);
    } catch (...) {
        if (!self) co_return;
        ghostReadInFlight_ = false;
        Logger::debug(QStringLiteral("CALL: ghost-ring watch read failed: ") + core::currentExceptionText());
    }
}

// Catches an accept made in the native interface that has not yet reached the engine: the call
// there still rings although CallKit or the stored flag says it was accepted.
QCoro::Task<> CallAdoption::onAppResumed() {
    if (!engine_ || !ringingIncoming(engine_->currentCall()) || engine_->isAnswering()) co_return;
    const QString callId = engine_->currentCall()->id;
    QPointer<CallAdoption> self(this);
    const auto active = callKit_.activeCallById(callId);
    bool accepted = active && active->value(QStringLiteral("isAccepted")).toBool();
    const bool flagged = co_await takeAcceptFlag(callId);
    if (!self || !engine_) co_return;
    accepted = accepted || flagged;
    // Tested again after the wait, because the call may have ended, been answered or been replaced
    // by another one in the meantime.
    if (!accepted || !ringingIncoming(engine_->currentCall()) || engine_->currentCall()->id != callId) co_return;
    Logger::info(QStringLiteral("CALL: onAppResumed — invoking answer() for ") + callId);
    try {
        co_await engine_->answer();
    } catch (...) {
        Logger::warning(QStringLiteral("CALL: onAppResumed answer() failed: ") + core::currentExceptionText());
    }
}

// Stores the token on this device's row, which takes both a signed-in user and a device
// identifier; without either the token is skipped with a warning.
QCoro::Task<> CallAdoption::persistVoipToken(QString token) {
    if (!engine_ || !engine_->userId()) {
        Logger::warning(QStringLiteral("CALL: _persistVoipToken skipped — no signed-in user"));
        co_return;
    }
    const QString me = *engine_->userId();
    std::optional<QString> device;
    try {
        device = platform::Preferences::instance().getString(QStringLiteral("device_identifier"));
    } catch (...) {
    }
    if (!device || device->isEmpty()) {
        Logger::warning(QStringLiteral("CALL: _persistVoipToken skipped — push-token registration has not run yet"));
        co_return;
    }
    try {
        // An empty token is written as null, which clears the stored one instead of leaving an old
        // token in place.
        const QJsonObject values{{QStringLiteral("voip_token"), token.isEmpty() ? QJsonValue() : QJsonValue(token)},
                                 {QStringLiteral("last_used_at"), isoUtc(nowUtc())}};
        co_await backend_.updateDevice(me, *device, values);
        Logger::info(QStringLiteral("CALL: voip_token persisted (len=") + QString::number(token.size()) +
                     QStringLiteral(") for device ") + *device);
    } catch (...) {
        Logger::warning(QStringLiteral("CALL: _persistVoipToken failed: ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat
