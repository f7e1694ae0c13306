/*
 * Runs one channel of a realtime connection: it joins, matches the server's change bindings with
 * the local ones, hands incoming events to callbacks and joins again after errors. The client
 * feeds it through handle(), socketOpened() and socketClosed(), and state_ decides what each of
 * them may do. joinRef_ names the current join, so late answers and timers of an earlier one can
 * be told apart and dropped. Requests that expect an answer wait in replies_ by ref until a reply,
 * a timeout or the end of the connection settles them. Bindings should be added before
 * subscribe(), because the server learns of them only from the join message.
 */
#include "supabase/realtime_channel.h"

#include "supabase/errors.h"
#include "supabase/realtime_client.h"

#include "core/async.h"
#include "core/completer.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <stdexcept>

namespace velm::supabase {

namespace {

// These spellings go out in the join message and are compared later with the server's echo and
// with the type of each change, so they must match the wire exactly.
QString eventText(PostgresChangeEvent e) {
    switch (e) {
    case PostgresChangeEvent::all: return QStringLiteral("*");
    case PostgresChangeEvent::insert: return QStringLiteral("INSERT");
    case PostgresChangeEvent::update: return QStringLiteral("UPDATE");
    case PostgresChangeEvent::remove: return QStringLiteral("DELETE");
    }
    return {};
}

bool isLifecycle(const QString& event) {
    return event == QLatin1String("phx_reply") || event == QLatin1String("phx_error") ||
           event == QLatin1String("phx_close") || event == QLatin1String("phx_join") || event == QLatin1String("phx_leave");
}

// Picks the text for the status listener: the "reason" string if there is one, the whole object as
// compact JSON if not, and plain "error" for an empty object.
QString reasonText(const QJsonObject& response) {
    if (response.isEmpty()) return QStringLiteral("error");
    if (response.value(QLatin1String("reason")).isString()) return response.value(QLatin1String("reason")).toString();
    return QString::fromUtf8(QJsonDocument(response).toJson(QJsonDocument::Compact));
}

}  // namespace

QString channelStatusName(ChannelStatus status) {
    switch (status) {
    case ChannelStatus::subscribed: return QStringLiteral("subscribed");
    case ChannelStatus::timedOut: return QStringLiteral("timedOut");
    case ChannelStatus::closed: return QStringLiteral("closed");
    case ChannelStatus::channelError: return QStringLiteral("channelError");
    }
    return {};
}

RealtimeChannel::RealtimeChannel(RealtimeClient* client, QString name, ChannelOptions options)
    : client_(client), name_(std::move(name)), options_(std::move(options)) {}

RealtimeChannel::~RealtimeChannel() = default;

// Both halves are needed: state_ can still say joined when the socket has dropped but
// socketClosed() has not run yet.
bool RealtimeChannel::isJoined() const { return state_ == ChannelState::joined && client_ && client_->isConnected(); }

// The binding starts without a server id and gets no events until a join reply assigns one. One
// added after the join therefore stays silent until the next join.
RealtimeChannel& RealtimeChannel::onPostgresChanges(PostgresChangeEvent event, const QString& schema, const QString& table,
                                                    const QString& filter,
                                                    std::function<void(const PostgresChangePayload&)> callback) {
    postgres_.append({eventText(event), schema, table, filter, std::nullopt, std::move(callback)});
    return *this;
}

RealtimeChannel& RealtimeChannel::onBroadcast(const QString& event, std::function<void(const QJsonObject&)> callback) {
    broadcasts_.append({event, std::move(callback)});
    return *this;
}

// Built afresh for every join, so a rejoin carries the current access token and bindings. The
// order of postgres_changes matters, because onJoinReply() pairs the server's list with postgres_
// by index.
QJsonObject RealtimeChannel::joinPayload() const {
    QJsonArray changes;
    for (const auto& b : postgres_) {
        QJsonObject o{{"event", b.event}, {"schema", b.schema}, {"table", b.table}};
        if (!b.filter.isEmpty()) o.insert(QStringLiteral("filter"), b.filter);
        changes.append(o);
    }
    QJsonObject config{
        {"broadcast", QJsonObject{{"ack", options_.broadcastAck}, {"self", options_.broadcastSelf}}},
        {"presence", QJsonObject{{"key", options_.presenceKey}, {"enabled", options_.presenceEnabled}}},
        {"postgres_changes", changes},
        {"private", options_.isPrivate},
    };
    return QJsonObject{{"config", config}, {"access_token", client_ ? client_->accessToken() : QString()}};
}

// Works once per object, and a second call throws even after the channel has closed; later joins
// go through rejoin(). The callback and the timeout are stored first because the join uses both.
void RealtimeChannel::subscribe(StatusCallback callback, qint64 timeoutMs) {
    if (joinedOnce_) throw std::logic_error("tried to subscribe to a realtime channel twice");
    joinedOnce_ = true;
    status_ = std::move(callback);
    timeoutMs_ = timeoutMs;
    if (client_) client_->connect();
    rejoin();
}

// The listener may let go of this channel; the answer says whether it is still there.
bool RealtimeChannel::report(ChannelStatus status, const std::optional<QString>& error) {
    if (!status_) return true;
    // After a false answer the caller must not touch any member. The listener is copied for the
    // same reason: destroying the channel inside the call would destroy status_ while it runs.
    QPointer<RealtimeChannel> self(this);
    const StatusCallback listener = status_;
    listener(status, error);
    return !self.isNull();
}

void RealtimeChannel::rejoin() {
    if (!client_ || state_ == ChannelState::leaving || !joinedOnce_) return;
    // An empty joinRef_ means that no join was ever sent, which lets the first subscribe() through
    // from the closed state.
    if (state_ == ChannelState::closed && joinRef_.size()) return;  // left for good
    rejoinTimer_.cancel();
    state_ = ChannelState::joining;
    // A new ref for each attempt makes handle() drop lifecycle messages that carry an older
    // join_ref. The join message uses it both as its own ref and as its join_ref.
    joinRef_ = client_->makeRef();
    const QString ref = joinRef_;
    client_->push(QJsonObject{{"topic", topic()}, {"event", "phx_join"}, {"payload", joinPayload()}, {"ref", ref}, {"join_ref", ref}});
    joinTimer_ = core::clock().singleShot(timeoutMs_, [this, ref]() {
        // The join was answered or replaced in the meantime, so this timer no longer concerns it.
        if (state_ != ChannelState::joining || joinRef_ != ref) return;
        state_ = ChannelState::errored;
        if (client_ && client_->isConnected()) {
            // The server may still complete the join after the client gave up; the leave carries
            // the abandoned ref so that it ends that join and not the next one.
            client_->push(QJsonObject{{"topic", topic()}, {"event", "phx_leave"}, {"payload", QJsonObject()},
                                      {"ref", client_->makeRef()}, {"join_ref", ref}});
        }
        if (report(ChannelStatus::timedOut)) scheduleRejoin();
    });
}

// Waits 1, 2 and 5 seconds before the first three attempts and 10 seconds before each later one.
// The count returns to zero after a successful join or when the socket opens again.
void RealtimeChannel::scheduleRejoin() {
    static const qint64 steps[] = {1000, 2000, 5000};
    const int n = ++rejoinTries_;
    const qint64 delay = n <= 3 ? steps[n - 1] : 10000;
    // The state is checked when the timer fires, since the channel may have been left or joined
    // again during the delay.
    rejoinTimer_ = core::clock().singleShot(delay, [this]() {
        // Without a socket the next open re-joins.
        if (state_ == ChannelState::errored && client_ && client_->isConnected()) rejoin();
    });
}

// Handles the answer to the current join only; handle() has already compared the ref and the
// state. A refusal leads to another attempt, while a binding mismatch ends the channel, as the
// same bindings would be sent again.
void RealtimeChannel::onJoinReply(const QString& status, const QJsonObject& response) {
    joinTimer_.cancel();
    if (status != QLatin1String("ok")) {
        state_ = ChannelState::errored;
        if (report(ChannelStatus::channelError, reasonText(response))) scheduleRejoin();
        return;
    }
    const QJsonArray server = response.value(QLatin1String("postgres_changes")).toArray();
    for (int i = 0; i < postgres_.size(); ++i) {
        auto& b = postgres_[i];
        const QJsonObject s = server.at(i).toObject();
        // The server must echo the bindings in the order sent. A missing "filter" reads as an
        // empty string, so it equals a binding without a filter; a list shorter than postgres_
        // fails at the first absent index.
        const bool match = i < server.size() && s.value(QLatin1String("event")).toString() == b.event &&
                           s.value(QLatin1String("schema")).toString() == b.schema &&
                           s.value(QLatin1String("table")).toString() == b.table &&
                           s.value(QLatin1String("filter")).toString() == b.filter;
        if (!match) {
            // The server would deliver rows this channel did not ask for, or not those it did.
            state_ = ChannelState::errored;
            if (report(ChannelStatus::channelError,
                       QStringLiteral("mismatch between server and client bindings for postgres changes")))
                core::start(unsubscribe(), QStringLiteral("realtime leave"));
            return;
        }
        // Change messages name their targets by this id. It is overwritten at each join, as the
        // server hands out ids per join.
        b.serverId = s.value(QLatin1String("id")).toInteger();
    }
    state_ = ChannelState::joined;
    rejoinTries_ = 0;
    report(ChannelStatus::subscribed);
}

void RealtimeChannel::handle(const QJsonObject& message) {
    const QString event = message.value(QLatin1String("event")).toString();
    const QJsonObject payload = message.value(QLatin1String("payload")).toObject();
    const QJsonValue joinRef = message.value(QLatin1String("join_ref"));
    // Only a string join_ref can mark a message as stale; one with a null or absent join_ref goes
    // on to the checks below.
    if (isLifecycle(event) && joinRef.isString() && joinRef.toString() != joinRef_) return;  // an earlier join

    if (event == QLatin1String("phx_reply")) {
        const QString ref = message.value(QLatin1String("ref")).toString();
        const QString status = payload.value(QLatin1String("status")).toString();
        const QJsonObject response = payload.value(QLatin1String("response")).toObject();
        // The join's own reply is not kept in replies_, so it is recognised by its ref. Once the
        // state has moved on, a late join reply falls through and finds no entry.
        if (ref == joinRef_ && state_ == ChannelState::joining) {
            onJoinReply(status, response);
            return;
        }
        auto it = replies_.find(ref);
        if (it == replies_.end()) return;
        // The callback is moved out and the entry erased before the call, so the callback may push
        // new requests or close the channel without disturbing this iterator.
        auto done = std::move(it->second.done);
        replies_.erase(it);
        if (done) done(status, response);
        return;
    }
    if (event == QLatin1String("phx_error")) {
        // In the other states the channel is already failed, leaving or closed, and an error must
        // not start a rejoin.
        if (state_ != ChannelState::joined && state_ != ChannelState::joining) return;
        joinTimer_.cancel();
        state_ = ChannelState::errored;
        if (report(ChannelStatus::channelError, reasonText(payload))) scheduleRejoin();
        return;
    }
    if (event == QLatin1String("phx_close")) {
        close();
        return;
    }
    // Data is delivered only while joined; what arrives during a join or a leave is dropped.
    if (state_ != ChannelState::joined) return;
    if (event == QLatin1String("postgres_changes")) {
        const QJsonArray ids = payload.value(QLatin1String("ids")).toArray();
        const QJsonObject data = payload.value(QLatin1String("data")).toObject();
        PostgresChangePayload change;
        change.schema = data.value(QLatin1String("schema")).toString();
        change.table = data.value(QLatin1String("table")).toString();
        change.eventType = data.value(QLatin1String("type")).toString();
        change.commitTimestamp = data.value(QLatin1String("commit_timestamp")).toString();
        change.newRecord = data.value(QLatin1String("record")).toObject();
        change.oldRecord = data.value(QLatin1String("old_record")).toObject();
        change.errors = data.value(QLatin1String("errors"));
        // Iterates over a copy, since a callback may add bindings and make the list reallocate.
        auto bindings = postgres_;
        for (const auto& b : bindings) {
            // One change can serve several bindings: with ids [7, 9] the bindings holding 7 and 9
            // are both called, and one holding 8 is skipped.
            if (!b.serverId || !ids.contains(QJsonValue(*b.serverId))) continue;
            if (b.event != QLatin1String("*") && b.event != change.eventType) continue;
            if (b.callback) b.callback(change);
        }
        return;
    }
    if (event == QLatin1String("broadcast")) {
        const QString name = payload.value(QLatin1String("event")).toString();
        auto bindings = broadcasts_;
        for (const auto& b : bindings) {
            // The callback gets the whole broadcast envelope, with the sender's data under its own
            // "payload" key.
            if ((b.event == name || b.event == QLatin1String("*")) && b.callback) b.callback(payload);
        }
    }
}

// Final: rejoin() refuses a closed channel that has a join ref. The earlier state is read first so
// that repeated calls report closed once, even if a failed reply leads back here.
void RealtimeChannel::close() {
    joinTimer_.cancel();
    rejoinTimer_.cancel();
    const bool wasClosed = state_ == ChannelState::closed;
    state_ = ChannelState::closed;
    failPendingReplies(QStringLiteral("channel closed"));
    if (!wasClosed) report(ChannelStatus::closed);
}

void RealtimeChannel::failPendingReplies(const QString& reason) {
    // The map is emptied before any callback runs, so a request pushed from a callback lands in
    // the fresh map and is not failed with the old ones.
    auto pending = std::move(replies_);
    replies_.clear();
    for (auto& [ref, p] : pending) {
        if (p.done) p.done(QStringLiteral("error"), QJsonObject{{"reason", reason}});
    }
}

// Unlike close(), this does not tell the status listener; only waiting requests are answered, with
// an error.
void RealtimeChannel::clientGone() {
    joinTimer_.cancel();
    rejoinTimer_.cancel();
    state_ = ChannelState::closed;
    failPendingReplies(QStringLiteral("client gone"));
}

// Rejoins at once instead of waiting out the delay, and starts the delays again from one second.
// Channels that are closed or leaving are left alone.
void RealtimeChannel::socketOpened() {
    if (state_ == ChannelState::errored) {
        rejoinTries_ = 0;
        rejoin();
    }
}

void RealtimeChannel::socketClosed() {
    // The answer to the leave can no longer arrive, so the leave is finished here and its waiter
    // released.
    if (state_ == ChannelState::leaving) {
        close();
        return;
    }
    if (state_ != ChannelState::joined && state_ != ChannelState::joining) return;
    joinTimer_.cancel();
    state_ = ChannelState::errored;
    failPendingReplies(QStringLiteral("socket closed"));
    // No rejoin is scheduled, because it could do nothing without a socket; socketOpened() takes
    // over from the errored state.
    report(ChannelStatus::channelError, QStringLiteral("the realtime connection was lost"));
}

void RealtimeChannel::pushAccessToken(const QString& token) {
    // A channel that is not joined needs no push: its next join message carries the client's
    // token.
    if (!isJoined()) return;
    client_->push(QJsonObject{{"topic", topic()}, {"event", "access_token"}, {"payload", QJsonObject{{"access_token", token}}},
                              {"ref", client_->makeRef()}, {"join_ref", joinRef_}});
}

// Calls done exactly once with the server's status, "timeout", or "error" when the channel or
// socket goes away; whichever comes first removes the entry, and the others then find nothing.
// Needs a live client_, which callers check beforehand.
QString RealtimeChannel::pushWithReply(const QString& event, const QJsonObject& payload, qint64 timeoutMs,
                                       std::function<void(const QString&, const QJsonObject&)> done) {
    const QString ref = client_->makeRef();
    PendingReply pending;
    pending.done = std::move(done);
    pending.timer = core::clock().singleShot(timeoutMs, [this, ref]() {
        auto it = replies_.find(ref);
        if (it == replies_.end()) return;
        auto d = std::move(it->second.done);
        replies_.erase(it);
        if (d) d(QStringLiteral("timeout"), {});
    });
    // Registered before the push, so that an answer can find its entry however soon it comes.
    replies_.emplace(ref, std::move(pending));
    client_->push(QJsonObject{{"topic", topic()}, {"event", event}, {"payload", payload}, {"ref", ref}, {"join_ref", joinRef_}});
    return ref;
}

namespace {
ChannelResponse responseOf(const QString& status) {
    if (status == QLatin1String("ok")) return ChannelResponse::ok;
    if (status == QLatin1String("timeout")) return ChannelResponse::timedOut;
    return ChannelResponse::error;
}
}  // namespace

// Uses the socket when joined and an HTTP request otherwise. The arguments are taken by value
// because the coroutine can outlive the caller's variables. After either wait no member is read,
// so the channel may be gone by then.
QCoro::Task<ChannelResponse> RealtimeChannel::send(QString event, QJsonObject payload, qint64 timeoutMs) {
    if (!client_) co_return ChannelResponse::error;
    const QJsonObject message{{"type", "broadcast"}, {"event", event}, {"payload", payload}};
    if (!isJoined()) {
        QPointer<RealtimeClient> client = client_;
        const QJsonArray messages{QJsonObject{{"topic", name_}, {"event", event}, {"payload", payload}, {"private", options_.isPrivate}}};
        try {
            const HttpResponse r = co_await client->broadcast(messages, timeoutMs);
            co_return r.status >= 200 && r.status <= 299 ? ChannelResponse::ok : ChannelResponse::error;
        } catch (const std::exception& e) {
            co_return dynamic_cast<const TimeoutException*>(&e) ? ChannelResponse::timedOut : ChannelResponse::error;
        }
    }
    // Without acknowledgements ok means only that the message was handed to the client, not that
    // the server accepted it.
    if (!options_.broadcastAck) {
        client_->push(QJsonObject{{"topic", topic()}, {"event", "broadcast"}, {"payload", message},
                                  {"ref", client_->makeRef()}, {"join_ref", joinRef_}});
        co_return ChannelResponse::ok;
    }
    // Shared between this coroutine and the reply callback, so it lives until both are done with
    // it.
    auto done = std::make_shared<core::Completer<QString>>();
    pushWithReply(QStringLiteral("broadcast"), message, timeoutMs,
                  [done](const QString& status, const QJsonObject&) { done->complete(status); });
    co_return responseOf(co_await done->wait());
}

QCoro::Task<ChannelResponse> RealtimeChannel::unsubscribe(qint64 timeoutMs) {
    // Stopped first, so that no timer can start a new join or report a timeout while the channel
    // is leaving.
    rejoinTimer_.cancel();
    joinTimer_.cancel();
    if (state_ == ChannelState::closed || state_ == ChannelState::leaving) {
        state_ = ChannelState::closed;
        co_return ChannelResponse::ok;
    }
    // Must be worked out before state_ changes to leaving. A channel still joining also sends the
    // leave, as the server may already have accepted the join.
    const bool canPush = (state_ == ChannelState::joined || state_ == ChannelState::joining) && client_ &&
                         client_->isConnected();
    state_ = ChannelState::leaving;
    if (!canPush) {
        close();
        co_return ChannelResponse::ok;
    }
    QPointer<RealtimeChannel> self(this);
    auto done = std::make_shared<core::Completer<QString>>();
    pushWithReply(QStringLiteral("phx_leave"), {}, timeoutMs,
                  [done](const QString& status, const QJsonObject&) { done->complete(status); });
    const QString status = co_await done->wait();
    // The channel is closed locally whatever the server answered, even after a timeout. If a lost
    // socket or phx_close closed it during the wait, this second close() reports nothing.
    if (self) close();
    // An "error" status also counts as ok, since the channel is closed either way; only a missing
    // answer is reported as timedOut.
    co_return status == QLatin1String("timeout") ? ChannelResponse::timedOut : ChannelResponse::ok;
}

}  // namespace velm::supabase
