/*
 * Carries call signals between accounts and between the devices of one account. A signal to a peer
 * goes out both as a broadcast and as a table row; incoming ones arrive through the inbox or the
 * poller and meet in emitSignal, which drops repeats and parses before signalReceived is emitted.
 * connect sets the user, opens the inbox and seeds the poll cursor, and startPolling needs that
 * user. Inbox statuses, the watchdog and transport changes all lead to reopenAfterTeardown when
 * the inbox has to be replaced. Coroutines that use members after a wait first check that the
 * object still exists.
 */
#include "velm_chat/services/call/call_signaling_service.h"

#include "core/async.h"
#include "platform/connectivity.h"
#include "velm_chat/utils/logger.h"

#include <QPointer>
#include <QUuid>

#include <algorithm>
#include <stdexcept>

namespace velm::chat {

namespace {

QString typeOf(const QJsonObject& object) {
    const QJsonValue type = object.value(QStringLiteral("signalType"));
    return type.isString() ? type.toString() : object.value(QStringLiteral("type")).toString();
}

// Stamps a fresh random sigId on each call, so it must run once per send: both paths and every
// retry have to carry the same object for the receiver to recognise copies.
QJsonObject wireOf(const CallSignal& signal) {
    QJsonObject wire = signal.toJson();
    wire.insert(QStringLiteral("sigId"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    return wire;
}

QString transportsText(const std::optional<QStringList>& kinds) {
    return kinds ? QLatin1Char('[') + kinds->join(QStringLiteral(", ")) + QLatin1Char(']') : QStringLiteral("null");
}

bool holdsTransport(const QStringList& kinds) {
    return std::any_of(kinds.begin(), kinds.end(), [](const QString& k) { return k != QLatin1String("none"); });
}

}  // namespace

CallSignalingService::CallSignalingService(std::unique_ptr<CallSignalTransport> transport, QObject* parent)
    : QObject(parent), transport_(std::move(transport)) {
    qRegisterMetaType<CallSignalPtr>();
}

CallSignalingService::~CallSignalingService() {
    *alive_ = false;
    // Cut here while the members still exist; QObject's own destructor would cut it only after
    // they are destroyed.
    QObject::disconnect(connectivity_);
}

void CallSignalingService::subscribeConnectivity() {
    QObject::disconnect(connectivity_);
    // The first list after subscribing is only remembered.
    lastTransports_.reset();
    connectivity_ = QObject::connect(&platform::Connectivity::instance(), &platform::Connectivity::changed, this,
                                     [this](const QStringList& kinds) { onTransportsChanged(kinds); });
}

// Grows by two seconds per attempt up to the cap: attempt 1 waits 2000 ms and attempt 3 waits 6000
// ms, unless kMaxReconnectDelayMs is lower. Zero or a negative attempt counts as 1.
qint64 CallSignalingService::reconnectDelayMs(int attempt) {
    return std::min<qint64>(2000LL * std::max(attempt, 1), kMaxReconnectDelayMs);
}

QCoro::Task<> CallSignalingService::connect(QString userId) {
    // Does nothing for the same user while an inbox is open. If opening was deferred offline,
    // hasInbox_ is false and the whole setup runs again.
    if (userId_ == userId && hasInbox_) co_return;
    QPointer<CallSignalingService> self(this);
    co_await dropInbox();
    if (!self) co_return;
    userId_ = userId;
    inboxOpenedAtMs_.reset();
    subscribeConnectivity();
    startWatchdog();
    openInbox();
    // Awaited: a cursor seeded after a call's first row was written would start past that
    // row, and a poll before the seed would replay every old row of the account.
    co_await seedPollCursor();
}

// Clearing userId_ before the wait makes polls and own-account sends still running stop, and turns
// a late openInbox into a no-op. The generation is raised here as well because dropInbox does so
// only when an inbox exists. The poll cursor and the remembered send ids are kept for a later
// connect.
QCoro::Task<> CallSignalingService::disconnect() {
    QObject::disconnect(connectivity_);
    userId_.reset();
    watchdog_ = {};
    reconnectTimer_ = {};
    pollTimer_ = {};
    inboxLive_ = false;
    inboxOpenedAtMs_.reset();
    ++inboxGeneration_;
    co_await dropInbox();
}

QCoro::Task<> CallSignalingService::dropInbox() {
    if (!hasInbox_) co_return;
    // Cleared before the wait, so a second caller arriving during the close returns at once
    // instead of closing twice.
    hasInbox_ = false;
    ++inboxGeneration_;  // statuses of the old inbox are ignored from now on
    QPointer<CallSignalingService> self(this);
    // A failed close is only logged: callers go on to open a new inbox, and reopenAfterTeardown
    // must still reach the line that clears its flag.
    try {
        co_await transport_->closeInbox();
    } catch (...) {
        if (self) Logger::warning(QStringLiteral("CALL_SIG: inbox unsubscribe failed: ") + core::currentExceptionText());
    }
}

void CallSignalingService::startWatchdog() {
    watchdog_ = core::clock().repeating(kWatchdogMs, [this] { watchdogTick(); });
}

void CallSignalingService::openInbox() {
    if (!userId_) return;
    // Leaves inboxOpenedAtMs_ empty, so the watchdog sees no join in progress and can arm a
    // reconnect on its next tick.
    if (!transport_->hasNetwork()) {
        Logger::info(QStringLiteral(
            "CALL_SIG: offline (no transport) — deferring inbox open; watchdog re-checks every 30s"));
        inboxLive_ = false;
        inboxOpenedAtMs_.reset();
        return;
    }
    // Both callbacks capture this number. Once the inbox is dropped or replaced, inboxGeneration_
    // moves on, say from 4 to 5, and whatever still arrives with 4 is ignored.
    const int generation = ++inboxGeneration_;
    // The channel holds the callbacks and could outlive this object; the weak pointer expires with
    // alive_ and keeps them from touching it.
    const std::weak_ptr<bool> alive = alive_;
    // Set before the transport is called, so a status delivered during the call finds consistent
    // state. hasInbox_ means opened; only the subscribed status makes inboxLive_ true.
    hasInbox_ = true;
    inboxOpenedAtMs_ = core::clock().nowMs();
    transport_->openInbox(
        inboxTopic(*userId_),
        [this, alive, generation](const QJsonObject& message) {
            if (!alive.expired()) onInboxBroadcast(generation, message);
        },
        [this, alive, generation](supabase::ChannelStatus status, const std::optional<QString>& error) {
            if (!alive.expired()) onInboxStatus(generation, status, error);
        });
}

void CallSignalingService::onInboxStatus(int generation, supabase::ChannelStatus status,
                                         const std::optional<QString>& error) {
    // Closing an inbox on purpose raises the generation first, so its own closed status ends here
    // and does not schedule a reconnect.
    if (generation != inboxGeneration_ || !userId_) {
        Logger::debug(QStringLiteral("CALL_SIG: status from a replaced inbox ignored: ") + supabase::channelStatusName(status));
        return;
    }
    Logger::info(QStringLiteral("CALL_SIG: inbox ") + inboxTopic(*userId_) + QStringLiteral(" status=") +
                 supabase::channelStatusName(status) + QStringLiteral(" err=") + error.value_or(QStringLiteral("null")));
    switch (status) {
        case supabase::ChannelStatus::subscribed:
            reconnectAttempts_ = 0;
            inboxLive_ = true;
            inboxOpenedAtMs_ = core::clock().nowMs();
            Q_EMIT onConnected(true);
            break;
        case supabase::ChannelStatus::channelError:
        case supabase::ChannelStatus::timedOut:
            inboxLive_ = false;
            scheduleReconnect();
            break;
        case supabase::ChannelStatus::closed:
            inboxLive_ = false;
            Logger::warning(QStringLiteral("CALL_SIG: inbox closed unexpectedly — scheduling reconnect"));
            scheduleReconnect();
            break;
    }
}

void CallSignalingService::onInboxBroadcast(int generation, const QJsonObject& message) {
    if (generation != inboxGeneration_ || !userId_) return;
    const QJsonValue payload = message.value(QStringLiteral("payload"));
    const QJsonObject object = payload.isObject() ? payload.toObject() : message;
    Logger::debug(QStringLiteral("CALL_SIG: <<< RAW broadcast on ") + inboxTopic(*userId_) + QStringLiteral(" (type=") +
                  typeOf(object) + QLatin1Char(')'));
    lastInboundAtMs_ = core::clock().nowMs();
    // The sender stays empty because a broadcast has no table row to take it from.
    emitSignal(object, QStringLiteral("broadcast"), QString());
}

// Recognises the second copy of a send by its sigId. Not a pure test: an unseen id is recorded by
// the call, so ask once per delivery. A signal without a non-empty string sigId is never treated
// as a duplicate.
bool CallSignalingService::isDuplicateDelivery(const QJsonObject& object, const QString& label) {
    const QJsonValue sigId = object.value(QStringLiteral("sigId"));
    if (!sigId.isString() || sigId.toString().isEmpty()) return false;
    const QString id = sigId.toString();
    if (seenSendIds_.contains(id)) {
        Logger::info(QStringLiteral("CALL_SIG: <<< dropped duplicate delivery via ") + label + QStringLiteral(" (") +
                      typeOf(object) + QStringLiteral(" sigId=") + id + QLatin1Char(')'));
        return true;
    }
    seenSendIds_.insert(id);
    seenSendOrder_.append(id);
    // The list keeps the arrival order that the set lacks: once it holds kSeenSendIds + 1 ids, the
    // oldest leaves both. Memory stays bounded, and a copy that comes later than that passes as
    // new.
    if (seenSendOrder_.size() > kSeenSendIds) seenSendIds_.remove(seenSendOrder_.takeFirst());
    return false;
}

// fromJson reports bad input in two ways, a CallSignalTypeError or a null result. Both stop here
// with a warning, so receivers of signalReceived get a non-null signal.
void CallSignalingService::emitSignal(const QJsonObject& object, const QString& label, const QString& senderId) {
    if (isDuplicateDelivery(object, label)) return;
    CallSignalPtr signal;
    try {
        signal = CallSignal::fromJson(object, core::clock().nowMs());
    } catch (const CallSignalTypeError& e) {
        Logger::warning(QStringLiteral("CALL_SIG: payload parse error: ") + QString::fromUtf8(e.what()));
        return;
    }
    if (!signal) {
        // Offers and candidates carry ICE passwords and addresses: never logged.
        Logger::warning(QStringLiteral("CALL_SIG: dropped malformed signal: ") + redactedSignalText(object));
        return;
    }
    Logger::debug(QStringLiteral("CALL_SIG: <<< ") + label + QLatin1Char(' ') + signal->signalType() +
                  QStringLiteral(" call=") + signal->callId());
    Q_EMIT signalReceived(signal, senderId);
}

// Puts the cursor at the newest existing row, so polling delivers only rows after it. A failed
// query or a user without rows leaves the cursor unchanged.
QCoro::Task<> CallSignalingService::seedPollCursor() {
    if (!userId_) co_return;
    QPointer<CallSignalingService> self(this);
    const QString user = *userId_;
    try {
        const auto latest = co_await transport_->latestSignalId(user);
        if (!self || userId_ != user) co_return;
        if (latest) {
            // Never moves backwards: if a poll reached 120 while this query was answering 95, 120
            // stays.
            pollCursor_ = std::max(pollCursor_, *latest);
            Logger::info(QStringLiteral("CALL_SIG: poll cursor seeded to ") + QString::number(pollCursor_));
        }
    } catch (...) {
        if (self) Logger::debug(QStringLiteral("CALL_SIG: poll cursor seed failed: ") + core::currentExceptionText());
    }
}

void CallSignalingService::prewarmSender(const QString& peerId) {
    if (peerId.isEmpty() || peerId == userId_) return;
    Logger::debug(QStringLiteral("CALL_SIG: sender call:") + peerId + QStringLiteral(" needs no join (private broadcast)"));
}

// Answers nullopt for success and the error text for failure instead of throwing, so sendToPeer
// can weigh the two paths together.
QCoro::Task<std::optional<QString>> CallSignalingService::sendBroadcast(QString peerId, QJsonObject wire) {
    QPointer<CallSignalingService> self(this);
    try {
        const QString reply =
            co_await core::withTimeout(transport_->broadcastTo(inboxTopic(peerId), wire, kSendTimeoutMs), kSendTimeoutMs);
        if (!self) co_return std::nullopt;
        // Another reply than ok still counts: the server had the message.
        if (reply == QLatin1String("ok")) {
            Logger::debug(QStringLiteral("CALL_SIG: >>> ") + typeOf(wire) + QStringLiteral(" broadcast OK"));
        } else {
            Logger::warning(QStringLiteral("CALL_SIG: >>> ") + typeOf(wire) + QStringLiteral(" broadcast returned ") + reply);
        }
        co_return std::nullopt;
    } catch (...) {
        co_return core::currentExceptionText();
    }
}

QCoro::Task<std::optional<QString>> CallSignalingService::sendRest(QString peerId, QString type, QString callId,
                                                                   QJsonObject wire) {
    // Returned as an error, not thrown, so the broadcast alone can still make the send succeed.
    if (!userId_) co_return QStringLiteral("CALL_SIG: REST send without _userId");
    QPointer<CallSignalingService> self(this);
    // call_id has to repeat the callId inside the payload and from_user_id must not be empty, or
    // takeRow on the receiving side refuses the row.
    const QJsonObject row{{QStringLiteral("call_id"), callId},
                          {QStringLiteral("from_user_id"), *userId_},
                          {QStringLiteral("to_user_id"), peerId},
                          {QStringLiteral("signal_type"), type},
                          {QStringLiteral("payload"), wire}};
    try {
        co_await core::withTimeout(transport_->insertSignal(row, kSendTimeoutMs), kSendTimeoutMs);
        if (self) Logger::debug(QStringLiteral("CALL_SIG: >>> ") + type + QStringLiteral(" REST insert OK"));
        co_return std::nullopt;
    } catch (...) {
        co_return core::currentExceptionText();
    }
}

QCoro::Task<> CallSignalingService::sendToPeer(QString peerId, CallSignalPtr signal) {
    Logger::debug(QStringLiteral("CALL_SIG: >>> sending ") + signal->signalType() + QStringLiteral(" to call:") + peerId +
                  QStringLiteral(" callId=") + signal->callId());
    // One wire object for both paths: the shared sigId lets the receiver drop whichever copy comes
    // second.
    const QJsonObject wire = wireOf(*signal);
    // Both paths run at once and both are awaited.
    auto broadcast = sendBroadcast(peerId, wire);
    auto rest = sendRest(peerId, signal->signalType(), signal->callId(), wire);
    const std::optional<QString> broadcastError = co_await std::move(broadcast);
    const std::optional<QString> restError = co_await std::move(rest);
    // One path is enough: a broadcast that timed out beside a row that was inserted counts as
    // sent.
    if (!broadcastError || !restError) co_return;
    Logger::warning(QStringLiteral("CALL_SIG: >>> ") + signal->signalType() + QStringLiteral(" BOTH paths failed (broadcast=") +
                    *broadcastError + QStringLiteral(" rest=") + *restError + QLatin1Char(')'));
    throw std::runtime_error(("CALL_SIG send failed on both paths: broadcast=" + *broadcastError + " rest=" + *restError)
                                 .toStdString());
}

// Sends over the account's own inbox only, with no table row as a fallback. It retries until the
// reply is ok or the deadline passes, then gives up with a log line instead of an exception, so
// the caller does not learn of the failure.
QCoro::Task<> CallSignalingService::sendToOwnAccount(CallSignalPtr signal) {
    if (!userId_ || userId_->isEmpty()) co_return;
    QPointer<CallSignalingService> self(this);
    const QString user = *userId_;
    // Built once outside the loop: if a send arrived but its reply was lost, the retry carries the
    // same sigId and is dropped as a duplicate.
    const QJsonObject wire = wireOf(*signal);
    const qint64 deadline = core::clock().monotonicMs() + kOwnAccountDeadlineMs;
    bool waited = false;
    while (true) {
        if (transport_->inboxJoined()) {
            // Starts as error, so a send that throws falls through to the retry below.
            supabase::ChannelResponse reply = supabase::ChannelResponse::error;
            try {
                reply = co_await transport_->sendOnInbox(wire, kSendTimeoutMs);
            } catch (...) {
                if (!self) co_return;
                Logger::debug(QStringLiteral("CALL_SIG: own account send failed: ") + core::currentExceptionText());
            }
            // After a change of user the inbox belongs to another account, and this signal must
            // not go there.
            if (!self || userId_ != user) co_return;
            if (reply == supabase::ChannelResponse::ok) {
                Logger::info(QStringLiteral("CALL_SIG: >>> ") + signal->signalType() + QStringLiteral(" to own account OK") +
                             (waited ? QStringLiteral(" (after waiting for the socket)") : QString()));
                co_return;
            }
        }
        // Tested after the attempt, so a joined inbox gets at least one try, and a slow send can
        // end past the deadline.
        if (core::clock().monotonicMs() >= deadline) {
            Logger::warning(QStringLiteral("CALL_SIG: >>> ") + signal->signalType() + QStringLiteral(" to own account NOT delivered within ") +
                            QString::number(kOwnAccountDeadlineMs / 1000) +
                            QStringLiteral("s — the other device may keep ringing until the caller times out"));
            co_return;
        }
        waited = true;
        co_await core::sleep(kOwnAccountRetryMs);
        if (!self || userId_ != user) co_return;
    }
}

// Fetches at once and then every kPollIntervalMs. Calling it while the timer is active keeps that
// timer and adds one immediate fetch, which pollOnce skips if another is running.
void CallSignalingService::startPolling() {
    if (!userId_) {
        Logger::debug(QStringLiteral("CALL_SIG: startPolling without a user"));
        return;
    }
    if (!pollTimer_.isActive()) {
        Logger::info(QStringLiteral("CALL_SIG: poller START (interval=") + QString::number(kPollIntervalMs) +
                     QStringLiteral("ms, cursor=") + QString::number(pollCursor_) + QLatin1Char(')'));
        pollTimer_ = core::clock().repeating(kPollIntervalMs, [this] { core::start(pollOnce(), QStringLiteral("CALL_SIG: poll")); });
    }
    core::start(pollOnce(), QStringLiteral("CALL_SIG: poll"));
}

// A fetch already waiting still completes and delivers its rows. The cursor is kept, so the next
// startPolling goes on from it.
void CallSignalingService::stopPolling() {
    if (!pollTimer_.isActive()) return;
    Logger::info(QStringLiteral("CALL_SIG: poller STOP (cursor=") + QString::number(pollCursor_) + QLatin1Char(')'));
    pollTimer_ = {};
}

QCoro::Task<> CallSignalingService::pollOnce() {
    // Two fetches from the same cursor would return the same rows, so only one runs at a time.
    if (pollInFlight_ || !userId_) co_return;
    pollInFlight_ = true;
    QPointer<CallSignalingService> self(this);
    const QString user = *userId_;
    QJsonArray rows;
    try {
        rows = co_await transport_->signalsAfter(user, pollCursor_, kPollBatch);
    } catch (...) {
        if (!self) co_return;
        Logger::debug(QStringLiteral("CALL_SIG: poll fetch failed: ") + core::currentExceptionText());
        pollInFlight_ = false;
        co_return;
    }
    if (!self) co_return;
    // Cleared before the user check; returning first would block all later polls.
    pollInFlight_ = false;
    if (userId_ != user) co_return;
    for (const auto& value : rows) {
        const QJsonObject row = value.toObject();
        try {
            takeRow(row);
        } catch (...) {
            // The cursor stays at the row that failed; the next row is still handled.
            if (!self) co_return;
            Logger::debug(QStringLiteral("CALL_SIG: poll row parse error: ") + core::currentExceptionText());
            continue;
        }
        // takeRow emits signalReceived, and a slot that runs directly may have destroyed this
        // object.
        if (!self) co_return;
        // Also reached for rows that takeRow refused, so they are not fetched again.
        pollCursor_ = std::max(pollCursor_, row.value(QStringLiteral("id")).toInteger());
    }
}

// Takes the sender from the row's from_user_id column, not from the payload. A row with call_id
// "c1" whose payload says callId "c2" is dropped, and so is one whose payload is not an object.
void CallSignalingService::takeRow(const QJsonObject& row) {
    const QJsonValue payload = row.value(QStringLiteral("payload"));
    if (!payload.isObject()) return;
    const QJsonObject object = payload.toObject();
    const QString label = QStringLiteral("poll id=") + QString::number(row.value(QStringLiteral("id")).toInteger());
    const QString rowCallId = row.value(QStringLiteral("call_id")).toString();
    const QJsonValue payloadCallId = object.value(QStringLiteral("callId"));
    const QString sender = row.value(QStringLiteral("from_user_id")).toString();
    // Checked before the de-duplication, so a refused row cannot use up a send id.
    if (rowCallId.isEmpty() || !payloadCallId.isString() || payloadCallId.toString() != rowCallId) {
        Logger::warning(QStringLiteral("CALL_SIG: <<< dropped ") + label + QStringLiteral(" (") + typeOf(object) +
                        QStringLiteral("): its call_id ") + rowCallId + QStringLiteral(" is not its payload's callId"));
        return;
    }
    if (sender.isEmpty()) {
        Logger::warning(QStringLiteral("CALL_SIG: <<< dropped ") + label + QStringLiteral(" (") + typeOf(object) +
                        QStringLiteral("): the row names no sender"));
        return;
    }
    emitSignal(object, label, sender);
}

void CallSignalingService::scheduleReconnect() {
    // One recovery at a time: a burst of error statuses counts as one attempt and does not stretch
    // the backoff.
    if (reconnectTimer_.isActive() || reopenInFlight_) return;
    ++reconnectAttempts_;
    const qint64 delay = reconnectDelayMs(reconnectAttempts_);
    Logger::info(QStringLiteral("CALL_SIG: reconnect in ") + QString::number(delay / 1000) + QStringLiteral("s (attempt ") +
                 QString::number(reconnectAttempts_) + QLatin1Char(')'));
    reconnectTimer_ = core::clock().singleShot(delay, [this] {
        reconnectTimer_ = {};
        if (hasInbox_ && inboxLive_ && transport_->inboxJoined()) {
            Logger::info(QStringLiteral("CALL_SIG: reconnect no longer needed — inbox recovered on its own"));
            return;
        }
        core::start(reopenAfterTeardown(), QStringLiteral("CALL_SIG: reopen"));
    });
}

// Closes the old inbox, then opens a new one; the flag keeps the timer and a transport kick from
// doing this at the same time. If disconnect ran during the close, openInbox finds no user and
// returns.
QCoro::Task<> CallSignalingService::reopenAfterTeardown() {
    if (reopenInFlight_) {
        Logger::info(QStringLiteral("CALL_SIG: reopen already in flight, skipping"));
        co_return;
    }
    QPointer<CallSignalingService> self(this);
    reopenInFlight_ = true;
    reconnectTimer_ = {};
    inboxLive_ = false;
    inboxOpenedAtMs_.reset();
    co_await dropInbox();
    if (!self) co_return;
    openInbox();
    reopenInFlight_ = false;
}

// Backstop for losses that brought no status, such as a socket that is down while inboxLive_ is
// still true. It does not reopen the inbox itself but arms scheduleReconnect, which applies the
// backoff.
void CallSignalingService::watchdogTick() {
    if (!userId_) return;
    const qint64 now = core::clock().nowMs();
    if (hasInbox_ && inboxLive_ && transport_->inboxJoined()) {
        Logger::debug(QStringLiteral("CALL_SIG: watchdog OK (inbox joined, last inbound ") +
                      (lastInboundAtMs_ ? QString::number((now - *lastInboundAtMs_) / 1000) + QStringLiteral("s ago")
                                        : QStringLiteral("never")) +
                      QLatin1Char(')'));
        return;
    }
    // The time is renewed on subscribed too, so an inbox lost soon after joining also gets this
    // grace.
    if (inboxOpenedAtMs_ && now - *inboxOpenedAtMs_ < kJoinGraceMs) {
        Logger::info(QStringLiteral("CALL_SIG: watchdog — join in flight, standing by"));
        return;
    }
    if (!reopenInFlight_ && !reconnectTimer_.isActive()) {
        Logger::warning(QStringLiteral("CALL_SIG: watchdog — inbox NOT joined (inbox=") + (hasInbox_ ? "true" : "false") +
                        QStringLiteral(" isLive=") + (inboxLive_ ? "true" : "false") + QStringLiteral(" canPush=") +
                        (hasInbox_ ? (transport_->inboxJoined() ? "true" : "false") : "null") +
                        QStringLiteral(") — arming reconnect"));
        scheduleReconnect();
        return;
    }
    Logger::info(QStringLiteral("CALL_SIG: watchdog — recovery already armed, standing by"));
}

void CallSignalingService::onTransportsChanged(const QStringList& kinds) {
    if (!lastTransports_) {
        lastTransports_ = kinds;
        return;
    }
    const std::optional<QStringList> previous = lastTransports_;
    // Remembered before the filters below, so a loss counts as the previous state: [wifi] to
    // [none] does nothing, and [none] to [wifi] then kicks.
    lastTransports_ = kinds;
    if (kinds.isEmpty() || !holdsTransport(kinds)) return;
    // Order does not matter: [wifi, vpn] to [vpn, wifi] is no change, while [wifi] to [mobile] is
    // one.
    bool differs = kinds.size() != previous->size();
    for (const auto& k : kinds) differs = differs || !previous->contains(k);
    if (!differs) return;
    Logger::info(QStringLiteral("CALL_SIG: transport changed (") + transportsText(previous) + QStringLiteral(" -> ") +
                 transportsText(kinds) + QStringLiteral(") — kicking reconnect now"));
    kickReconnect();
}

// Skips the backoff: a pending timer is dropped and the attempt count restarts, as delays built up
// on the old network say nothing about the new one. A kick within kTransportKickDebounceMs of the
// last accepted one is ignored and does not extend that window.
void CallSignalingService::kickReconnect() {
    const qint64 now = core::clock().monotonicMs();
    if (lastTransportKickAtMs_ && now - *lastTransportKickAtMs_ < kTransportKickDebounceMs) {
        Logger::info(QStringLiteral("CALL_SIG: transport kick debounced"));
        return;
    }
    lastTransportKickAtMs_ = now;
    reconnectTimer_ = {};
    reconnectAttempts_ = 0;
    Logger::info(QStringLiteral("CALL_SIG: immediate reconnect attempt (transport-kick)"));
    core::start(reopenAfterTeardown(), QStringLiteral("CALL_SIG: reopen"));
}

}  // namespace velm::chat
