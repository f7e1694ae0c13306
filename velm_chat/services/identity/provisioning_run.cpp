/*
 * Drives one linking session at a time over a relay channel and passes its frames, joins and ticks
 * to the registered sides. startRun advances run_ and sets the session's state, then openRelay
 * joins the topic and starts the timer that rebuilds a lost channel. Callbacks and tasks carry the
 * run number they began with, and the methods here that take one return early once it is no longer
 * run_. A session ends through fail or cancel, which complete the pending result and then share
 * teardown.
 */
#include "velm_chat/services/identity/provisioning_run.h"

#include "core/async.h"
#include "supabase/realtime_channel.h"
#include "supabase/realtime_client.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/identity/linking_protocol.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QPointer>

namespace velm::chat {

using namespace linking_protocol;

ProvisioningRun::ProvisioningRun(ProvisioningEnvironment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)) {}

// Synchronous counterpart of cancel() for an owner that can't await: advancing run_ first makes
// ticks and channel statuses still on their way stand down, and the phase is left as it was.
void ProvisioningRun::abandon() {
    ++run_;
    if (pendingResult_) pendingResult_->complete(ProvisioningResult::failure(kStopped));
    for (Side* side : sides_) side->endRun();
    if (channel_) leaveChannel(std::move(channel_));
}

// Nobody waits for the removal. An exception from reaching the client or starting the task is
// swallowed, because callers have already let go of the channel.
void ProvisioningRun::leaveChannel(std::shared_ptr<supabase::RealtimeChannel> channel) {
    try {
        core::start(client().realtime().removeChannel(channel), QStringLiteral("provisioning relay leave"));
    } catch (...) {
    }
}

// A lookup that throws, a missing user and an empty id all count as not signed in.
bool ProvisioningRun::isSignedInAs(const QString& userId) const {
    std::optional<QString> signedIn;
    try {
        const auto user = client().auth().currentUser();
        if (user && !user->id.isEmpty()) signedIn = user->id;
    } catch (...) {
    }
    return signedIn && signedIn->compare(userId, Qt::CaseInsensitive) == 0;
}

void ProvisioningRun::setPhase(ProvisioningPhase phase) {
    if (phase_ == phase) return;
    phase_ = phase;
    Q_EMIT phaseChanged(phase);
}

void ProvisioningRun::completeResult(const ProvisioningResult& result) {
    // The member is emptied before completing, so code that runs on completion finds no pending
    // result, and a second call does nothing.
    auto pending = std::move(pendingResult_);
    pendingResult_.reset();
    if (pending && !pending->isCompleted()) pending->complete(result);
}

// The log line must precede teardown, which clears code_. The phase stays failed afterwards, since
// teardown doesn't touch it.
void ProvisioningRun::fail(quint64 run, const QString& sentence) {
    if (run != run_) return;
    Logger::warning(QStringLiteral("PROVISION: rid=") + code_ + QStringLiteral(" failed — ") + sentence);
    setPhase(ProvisioningPhase::failed);
    completeResult(ProvisioningResult::failure(sentence));
    core::start(teardown(), QStringLiteral("provisioning teardown"));
}

QCoro::Task<> ProvisioningRun::cancel() {
    if (!role_ && !channel_ && !tick_.isActive()) {
        confirmationNumber_.reset();
        co_return;
    }
    Logger::info(QStringLiteral("PROVISION: session cancelled (rid=") + code_ + QStringLiteral(", role=") +
                 (role_ == Role::newDevice ? QStringLiteral("newDevice") : QStringLiteral("existingDevice")) + u')');
    // Work suspended from this run must see a newer number before teardown yields, or it could
    // resume against cleared state.
    ++run_;
    completeResult(ProvisioningResult::failure(kStopped));
    QPointer<ProvisioningRun> self(this);
    co_await teardown();
    if (!self) co_return;
    setPhase(ProvisioningPhase::idle);
}

// All members are cleared before the co_await, and the channel moves to a local, so a run started
// while the leave is pending doesn't lose its own state. The key is wiped before its optional is
// reset. Completing the result and setting the phase are left to the callers.
QCoro::Task<> ProvisioningRun::teardown() {
    tick_.cancel();
    for (Side* side : sides_) side->endRun();
    if (runKey_) runKey_->wipe();
    runKey_.reset();
    role_.reset();
    confirmationNumber_.reset();
    channelBuiltAtMs_.reset();
    rejectedJoins_ = 0;
    joined_ = false;
    userId_.clear();
    code_.clear();
    auto channel = std::move(channel_);
    channel_.reset();
    if (channel) {
        QPointer<ProvisioningRun> self(this);
        try {
            auto leaving = client().realtime().removeChannel(channel);
            co_await std::move(leaving);
        } catch (...) {
        }
        if (!self) co_return;
    }
}

// Sides are told after role, account and code are set, so they can read them. Confirmation is
// switched back on last, which means a side can't turn it off from onRunStarted. The relay, phase
// and result are opened separately.
void ProvisioningRun::startRun(Role role, const QString& userId, const QString& code) {
    ++run_;
    role_ = role;
    userId_ = userId;
    code_ = code;
    channelBuiltAtMs_.reset();
    rejectedJoins_ = 0;
    joined_ = false;
    confirmationNumber_.reset();
    for (Side* side : sides_) side->onRunStarted();
    requiresConfirmation_ = true;
}

// Without a role, and with no channel or timer opened, a later cancel() takes its short path.
void ProvisioningRun::dropStart() {
    role_.reset();
    userId_.clear();
}

// ---- Relay ----

void ProvisioningRun::openRelay(quint64 run) {
    openChannel(run);
    QPointer<ProvisioningRun> self(this);
    tick_ = core::clock().repeating(kTickMs, [self, run] {
        if (self) self->onTick(run);
    });
}

void ProvisioningRun::openChannel(quint64 run) {
    if (run != run_) return;
    // Returning before channelBuiltAtMs_ is stamped lets the next tick try again at once instead
    // of waiting out kRebuildAfterMs.
    if (!env_.hasTransport()) {
        Logger::info(QStringLiteral("PROVISION: no transport — deferring the relay join"));
        return;
    }
    if (auto previous = std::move(channel_)) {
        channel_.reset();
        leaveChannel(std::move(previous));
    }
    channelBuiltAtMs_ = core::clock().monotonicMs();
    supabase::ChannelOptions options;
    options.isPrivate = true;
    options.broadcastAck = false;
    options.broadcastSelf = false;
    options.presenceEnabled = false;
    auto channel = client().realtime().channel(topicFor(userId_), options);
    QPointer<ProvisioningRun> self(this);
    for (const char* event : {"offer", "ready", "ready_ack", "envelope", "ack"}) {
        const QString name = QString::fromLatin1(event);
        // The handler hands on the run number it was registered with, so each side can compare it
        // with current() before acting on a frame.
        channel->onBroadcast(name, [self, run, name](const QJsonObject& message) {
            if (!self) return;
            const QJsonObject frame = unwrap(message);
            for (Side* side : self->sides_) side->onFrame(run, name, frame);
        });
    }
    // Stored before subscribing because onChannelStatus drops a status whose channel isn't
    // channel_. The raw pointer serves only for that comparison and is never dereferenced.
    channel_ = channel;
    const supabase::RealtimeChannel* raw = channel.get();
    channel->subscribe([self, run, raw](supabase::ChannelStatus status, const std::optional<QString>& error) {
        if (self) self->onChannelStatus(run, raw, int(status), error.value_or(QString()));
    });
}

// The status arrives as an int because the header only forward-declares the channel class and
// doesn't know the enum.
void ProvisioningRun::onChannelStatus(quint64 run, const supabase::RealtimeChannel* channel, int statusValue,
                                      const QString& error) {
    if (run != run_ || channel != channel_.get()) return;
    const auto status = supabase::ChannelStatus(statusValue);
    if (status == supabase::ChannelStatus::subscribed) {
        rejectedJoins_ = 0;
        // Losing the channel later doesn't clear this, so joined() means that the run has joined
        // at least once.
        joined_ = true;
        Logger::info(QStringLiteral("PROVISION: joined ") + topicFor(userId_));
        for (Side* side : sides_) side->onJoined(run);
        return;
    }
    if (status == supabase::ChannelStatus::closed) return;
    // The build time is kept, so onTick waits out the rest of kRebuildAfterMs before it joins
    // again.
    auto lost = std::move(channel_);
    channel_.reset();
    leaveChannel(std::move(lost));
    // A join that fails while the socket is down says nothing about the topic, so it doesn't use
    // up one of the kMaxRejectedJoins tries.
    if (!client().realtime().isConnected()) {
        Logger::info(QStringLiteral("PROVISION: relay join failed with the socket (") +
                     supabase::channelStatusName(status) + QStringLiteral(") — not counted, retrying"));
        return;
    }
    ++rejectedJoins_;
    Logger::warning(QStringLiteral("PROVISION: relay join REJECTED (") + QString::number(rejectedJoins_) + u'/' +
                    QString::number(kMaxRejectedJoins) + QStringLiteral("): ") + error);
    if (rejectedJoins_ >= kMaxRejectedJoins) {
        // Sides hear of the refusal while role, code and key still exist; fail() then tears them
        // down.
        for (Side* side : sides_) side->onRelayRefused();
        fail(run, kNotSwitchedOn);
    }
}

void ProvisioningRun::onTick(quint64 run) {
    if (run != run_) return;
    const bool pushable = channel_ && client().realtime().isConnected() && channel_->isJoined();
    if (!pushable && rejectedJoins_ < kMaxRejectedJoins) {
        // Measured on the monotonic clock from the last build, which gives a join in progress time
        // to finish before it is replaced.
        if (!channelBuiltAtMs_ || core::clock().monotonicMs() - *channelBuiltAtMs_ >= kRebuildAfterMs) {
            Logger::info(QStringLiteral("PROVISION: relay not pushable — rebuilding"));
            openChannel(run);
        }
    }
    for (Side* side : sides_) side->onTick(run);
}

// True only when the relay answers ok; a stale run, no channel, a timeout and an exception all
// give false. The local shared pointer keeps the channel alive across the await, and no member is
// read after it, so this object may be gone by then.
QCoro::Task<bool> ProvisioningRun::send(quint64 run, QString event, QJsonObject frame) {
    if (run != run_ || !channel_) co_return false;
    auto channel = channel_;
    try {
        auto sending = channel->send(event, frame, kSendTimeoutMs);
        const supabase::ChannelResponse response = co_await std::move(sending);
        if (response == supabase::ChannelResponse::ok) co_return true;
        Logger::warning(QStringLiteral("PROVISION: ") + event + QStringLiteral(" send returned ") +
                        (response == supabase::ChannelResponse::timedOut ? QStringLiteral("timed out")
                                                                         : QStringLiteral("error")));
    } catch (...) {
        Logger::warning(QStringLiteral("PROVISION: ") + event + QStringLiteral(" send failed: ") +
                        core::currentExceptionText());
    }
    co_return false;
}

// The outcome is dropped, so a failed send shows up only in the log.
void ProvisioningRun::sendDetached(quint64 run, const QString& event, const QJsonObject& frame) {
    core::start(send(run, event, frame), QStringLiteral("provisioning send"));
}

// The account's active identity key as the server publishes it; unresolved when the server
// could not be asked.
QCoro::Task<ProvisioningRun::KeyRow> ProvisioningRun::fetchActiveIdentityRow(QString userId) {
    // The operation captures the client source by value rather than this, so it doesn't depend on
    // the run object while the query is pending.
    auto source = env_.client;
    auto operation = [source, userId]() {
        return source()
            .from(QStringLiteral("user_public_keys"))
            .select(QStringLiteral("key_id, public_key"))
            .eq(QStringLiteral("user_id"), userId)
            .eq(QStringLiteral("is_active"), true)
            .order(QStringLiteral("key_version"), {false, false})
            .limit(1)
            .execute();
    };
    auto pending = env_.query(QStringLiteral("provisioning_active_identity_key"), operation, 2, 10000);
    const QueryResult<QJsonValue> answer = co_await std::move(pending);
    KeyRow row;
    if (!answer.success) co_return row;
    // From here a missing keyId means the server answered without an active key, which callers can
    // tell from a failed query.
    row.resolved = true;
    const QJsonValue data = answer.data.value_or(QJsonValue());
    // Accepts a list or a single object. An empty list gives an undefined first element, hence an
    // empty object and both fields unset.
    const QJsonObject first = data.isArray() ? data.toArray().at(0).toObject() : data.toObject();
    const QString keyId = first.value(QLatin1String("key_id")).toString();
    const QString publicKey = first.value(QLatin1String("public_key")).toString();
    if (!keyId.isEmpty()) row.keyId = keyId;
    if (!publicKey.isEmpty()) row.publicKey = publicKey;
    co_return row;
}

}  // namespace velm::chat
