/*
 * Speaks the channel protocol with one client. A frame arrives in onText() or onBinary(), is
 * counted by admit(), parsed and put in waiting_; the service later calls serveWaiting(), which
 * hands it to handle() or handleBinary(). Joined topics live in channels_, which joins, leaves,
 * token changes and the sweep edit and which decides what deliverBroadcast() and targetsOf() pass
 * on. While a rights check runs, checking_ holds the queue, so frames take effect in the order
 * they came. Once closed_ is set, nothing more is handled or sent.
 */
#include "backend/devserver/realtime_session.h"

#include "backend/devserver/caller.h"
#include "backend/devserver/jwt.h"
#include "backend/devserver/phoenix_message.h"
#include "backend/devserver/realtime_service.h"

#include "core/clock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QWebSocket>

namespace velm::devserver {
namespace {

constexpr auto kPrefix = QLatin1String("realtime:");
// How long a checked right on a topic holds for a rejoin of the same identity.
constexpr qint64 kCheckedRightsMs = 30000;
// Sent when the access budgets refuse a check; the client may simply try again.
const QString kBusy = QStringLiteral("Too many joins right now; try again shortly");

qint64 nowSeconds() { return core::clock().nowMs() / 1000; }

struct Identity {
    QString role;
    QJsonObject claims;
    std::optional<qint64> expiresAt;
    QString error;  // empty when the token holds
};

// Turns a token into the role and claims a channel acts with. On failure error is set and the
// other fields stay empty, so callers must look at error first.
Identity identify(const QString& token, const QByteArray& secret) {
    Identity id;
    const JwtCheck check = verifyJwt(token.toUtf8(), secret, nowSeconds());
    if (check.status == JwtCheck::Status::Expired) {
        id.error = QStringLiteral("Token has expired");
        return id;
    }
    if (check.status != JwtCheck::Status::Valid) {
        id.error = QStringLiteral("Invalid token");
        return id;
    }
    id.role = check.claims.value(QLatin1String("role")).toString();
    if (!isApiRole(id.role)) {
        id.error = QStringLiteral("Invalid token: role not allowed");
        return id;
    }
    id.claims = check.claims;
    // A token without exp leaves expiresAt unset, and the channel then has no end that sweep() or
    // targetsOf() would apply.
    if (check.claims.contains(QLatin1String("exp"))) id.expiresAt = check.claims.value(QLatin1String("exp")).toInteger();
    return id;
}

PhoenixMessage serverPush(const QString& topic, const QString& event, const QJsonObject& payload) {
    PhoenixMessage m;
    m.topic = topic;
    m.event = event;
    m.payload = payload;
    return m;
}

// The payload names the channel without its prefix: "realtime:room" is reported as "room", the
// nine characters of kPrefix being cut off.
PhoenixMessage systemMessage(const QString& topic, const QString& extension, const QString& status, const QString& message) {
    return serverPush(topic, QStringLiteral("system"),
                      QJsonObject{{"channel", topic.mid(kPrefix.size())}, {"extension", extension},
                                  {"status", status}, {"message", message}});
}

bool isChangeEvent(const QString& e) {
    return e == QLatin1String("*") || e == QLatin1String("INSERT") || e == QLatin1String("UPDATE") ||
           e == QLatin1String("DELETE");
}

}  // namespace

// The size limits are set before the message signals are connected. The disconnected handler
// covers both a client that left and the end of a close() begun here, and the service drops the
// session later, not inside this signal.
RealtimeSession::RealtimeSession(RealtimeService& service, std::unique_ptr<QWebSocket> socket, QJsonObject apiKeyClaims,
                                 bool arrays)
    : service_(service), socket_(std::move(socket)), apiKeyClaims_(std::move(apiKeyClaims)), arrays_(arrays) {
    lastSeenMs_ = core::clock().monotonicMs();
    peerAddress_ = socket_->peerAddress().toString();
    socket_->setMaxAllowedIncomingFrameSize(quint64(service_.limits().maxFrameBytes));
    socket_->setMaxAllowedIncomingMessageSize(quint64(service_.limits().maxMessageBytes));
    connect(socket_.get(), &QWebSocket::textMessageReceived, this, &RealtimeSession::onText);
    connect(socket_.get(), &QWebSocket::binaryMessageReceived, this, &RealtimeSession::onBinary);
    connect(socket_.get(), &QWebSocket::disconnected, this, [this]() {
        closed_ = true;
        service_.forget(this);
    });
}

// The signals are cut first, because abort() can emit disconnected, whose handler would ask the
// service to forget a session already being destroyed.
RealtimeSession::~RealtimeSession() {
    if (socket_) {
        QObject::disconnect(socket_.get(), nullptr, this, nullptr);
        socket_->abort();
    }
}

void RealtimeSession::close(int code, const QString& reason) {
    if (closed_) return;
    // Set before the socket is closed, so that anything the close sets off already finds the
    // session closed and a second close() does nothing.
    closed_ = true;
    socket_->close(QWebSocketProtocol::CloseCode(code), reason);
    // Forgotten on the next sweep or when the socket reports it is gone.
}

// Call it before each send: it also closes a client whose unsent bytes exceed the limit, 32 MiB by
// default, so that a slow reader cannot make the buffer grow without end.
bool RealtimeSession::sendable() {
    if (closed_) return false;
    if (socket_->bytesToWrite() > service_.limits().maxPendingWriteBytes) {
        close(int(QWebSocketProtocol::CloseCodePolicyViolated), "too slow a reader");
        return false;
    }
    return true;
}

void RealtimeSession::push(const PhoenixMessage& message) {
    if (sendable()) socket_->sendTextMessage(QString::fromUtf8(arrays_ ? message.encodeArray() : message.encode()));
}

void RealtimeSession::pushChange(const QString& topic, const QList<qint64>& bindingIds, const QByteArray& dataJson) {
    // A channel closed since the change was judged (left, or its device removed) gets nothing.
    if (!channels_.count(topic)) return;
    if (sendable()) socket_->sendTextMessage(QString::fromUtf8(encodeChangePush(topic, bindingIds, dataJson, arrays_)));
}

// Counts in fixed windows: the first message a second or more after the window began starts a new
// one at 1. With the default of 200, the 201st message of a window is the first over the rate.
bool RealtimeSession::overRate() {
    const qint64 now = core::clock().monotonicMs();
    if (now - windowStartMs_ >= 1000) {
        windowStartMs_ = now;
        windowCount_ = 0;
    }
    return ++windowCount_ > service_.limits().maxMessagesPerSecond;
}

// Runs before parsing, so malformed frames count towards the rate too. Every frame that gets here
// while the session is open, not only a heartbeat, puts off the idle timeout.
bool RealtimeSession::admit() {
    if (closed_) return false;
    lastSeenMs_ = core::clock().monotonicMs();
    if (overRate()) {
        close(int(QWebSocketProtocol::CloseCodePolicyViolated), "too many messages");
        return false;
    }
    return true;
}

void RealtimeSession::onText(const QString& text) {
    if (!admit()) return;
    QString error;
    const auto message = arrays_ ? parsePhoenixArray(text.toUtf8(), &error) : parsePhoenixMessage(text.toUtf8(), &error);
    if (!message) {
        close(int(QWebSocketProtocol::CloseCodeWrongDatatype), error);
        return;
    }
    wait(Waiting{*message, false, std::nullopt});
}

// Unpacks a binary push into the same message shape a text broadcast has, so that broadcast()
// serves both. Only the array serializer has binary frames.
void RealtimeSession::onBinary(const QByteArray& frame) {
    if (!admit()) return;
    if (!arrays_) {
        close(int(QWebSocketProtocol::CloseCodeDatatypeNotSupported), "text frames only");
        return;
    }
    QString error;
    const auto pushed = parseBinaryBroadcastPush(frame, &error);
    if (!pushed) {
        close(int(QWebSocketProtocol::CloseCodeWrongDatatype), error);
        return;
    }
    PhoenixMessage m;
    m.topic = pushed->topic;
    m.event = QStringLiteral("broadcast");
    // The binary form has only strings for its references, so an empty one stands for none and
    // becomes null, as in a text frame.
    m.ref = pushed->ref.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(pushed->ref);
    m.joinRef = pushed->joinRef.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(pushed->joinRef);
    m.payload = pushed->metadata;
    // Inserted after the metadata was copied, so metadata keys named event or payload cannot
    // replace the real ones.
    m.payload.insert(QStringLiteral("event"), pushed->event);
    m.payload.insert(QStringLiteral("payload"),
                     pushed->json ? QJsonValue(QJsonDocument::fromJson(pushed->payload).object()) : QJsonValue(QJsonObject()));
    // A payload that is not JSON travels beside the message as raw bytes, and the message itself
    // then holds an empty object.
    const std::optional<QByteArray> bytes = pushed->json ? std::nullopt : std::optional<QByteArray>(pushed->payload);
    wait(Waiting{m, true, bytes});
}

// Binary frames do not pass through handle(), so the joined channel is checked here; broadcast()
// relies on its being there.
void RealtimeSession::handleBinary(const PhoenixMessage& m, const std::optional<QByteArray>& bytes) {
    if (!channels_.count(m.topic)) {
        push(phoenixReply(m, "error", QJsonObject{{"reason", "unmatched topic"}}));
        return;
    }
    broadcast(m, bytes);
}

// With the default rate of 200 the queue holds up to 400 frames, and one more closes the
// connection.
void RealtimeSession::wait(Waiting message) {
    // Frames are handled a few a turn (see RealtimeService::ready); the rate limit bounds
    // what a second brings, so only a server far behind or a check that hangs fills this.
    if (int(waiting_.size()) >= 2 * service_.limits().maxMessagesPerSecond) {
        close(int(QWebSocketProtocol::CloseCodePolicyViolated), "too many messages");
        return;
    }
    waiting_.push_back(std::move(message));
    schedule();
}

// Puts the session in the service's ready list at most once at a time. A running check blocks it,
// and the end of that check calls it again.
void RealtimeSession::schedule() {
    if (scheduled_ || checking_ || closed_ || waiting_.empty()) return;
    scheduled_ = true;
    service_.ready(this);
}

int RealtimeSession::serveWaiting(int most) {
    // Cleared first, so that schedule() can enter the session again for frames this turn leaves
    // behind.
    scheduled_ = false;
    int served = 0;
    // The conditions are tested before each frame because handling one can start a rights check or
    // close the session. Frames behind a check stay queued; those of a closed session are never
    // handled.
    while (served < most && !checking_ && !closed_ && !waiting_.empty()) {
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        ++served;
        if (next.binary) handleBinary(next.message, next.bytes);
        else handle(next.message);
    }
    schedule();
    return served;
}

void RealtimeSession::handle(const PhoenixMessage& m) {
    if (m.topic == QLatin1String("phoenix")) {
        if (m.event == QLatin1String("heartbeat")) push(phoenixReply(m, "ok"));
        return;
    }
    // Joins are taken before the lookup, since the topic need not be joined yet. The handlers
    // further down rely on the lookup having found their channel.
    if (m.event == QLatin1String("phx_join")) return join(m);
    auto it = channels_.find(m.topic);
    if (it == channels_.end()) {
        // Phoenix's answer to a message on a channel that is not joined.
        push(phoenixReply(m, "error", QJsonObject{{"reason", "unmatched topic"}}));
        return;
    }
    if (m.event == QLatin1String("phx_leave")) return leave(m);
    if (m.event == QLatin1String("access_token")) return updateToken(m);
    if (m.event == QLatin1String("broadcast")) return broadcast(m);
    if (m.event == QLatin1String("presence")) {
        push(phoenixReply(m, "ok"));
        return;
    }
    push(phoenixReply(m, "error", QJsonObject{{"reason", "unknown event"}}));
}

// Calls done with the rights, from the cache at once or later from the pool, or with nothing when
// the access budgets refuse. done may therefore run before this returns, and callers do nothing
// after the call.
void RealtimeSession::withRights(const QString& subtopic, const QString& role, const QJsonObject& claims, RightsDone done) {
    const qint64 now = core::clock().monotonicMs();
    // The claims are part of the key, so a renewed token that differs in any claim, such as its
    // expiry, is checked afresh.
    const QString key = subtopic + QLatin1Char('\n') + role + QLatin1Char('\n') +
                        QString::fromUtf8(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    auto it = checked_.find(key);
    if (it != checked_.end() && now - it->second.atMs < kCheckedRightsMs) return done(it->second.rights);
    QPointer<RealtimeSession> self(this);
    // Set before asking: an answer that is ready when its continuation is attached comes
    // back within this call, and must find the check under way to end it.
    checking_ = true;
    const bool started = service_.checkRights(
        peerAddress_, {AccessCheckPool::Query{subtopic, role, claims, {}, {}}},
        [self, key, done](const QList<TopicRights>& answer) {
            // Protects the continuations, which hold a bare this: they run only while the session
            // exists and is open. checking_ may stay set on a closed session, as that serves no
            // more frames.
            if (!self || self->closed_) return;
            const TopicRights rights = answer.value(0);
            const qint64 at = core::clock().monotonicMs();
            const size_t cap = size_t(2 * self->service_.limits().maxChannelsPerConnection);
            // Keeps the cache to 200 entries by default. Stale ones go first; if none were stale
            // enough to make room, all go, which costs no more than new checks.
            if (self->checked_.size() >= cap) {
                std::erase_if(self->checked_, [at](const auto& entry) { return at - entry.second.atMs >= kCheckedRightsMs; });
                if (self->checked_.size() >= cap) self->checked_.clear();
            }
            self->checked_[key] = CheckedRights{rights, at};
            self->checking_ = false;
            done(rights);
            // The queue resumes only after done has applied the answer, so a broadcast sent right
            // behind its join finds the channel.
            self->schedule();
        });
    if (!started) {
        // No answer will come, so the queue is freed here; otherwise the session would handle no
        // further frame.
        checking_ = false;
        return done(std::nullopt);
    }
}

// Refuses what can be judged without the pool first, then asks for rights if the channel is
// private. The channel is stored only by finishJoin(), so a refused join leaves an earlier join of
// the same topic as it was.
void RealtimeSession::join(const PhoenixMessage& m) {
    auto refuse = [&](const QString& reason) { push(phoenixReply(m, "error", QJsonObject{{"reason", reason}})); };
    if (!m.topic.startsWith(kPrefix) || m.topic.size() == kPrefix.size()) return refuse("Invalid topic");
    // A rejoin replaces its channel and adds none, so it is allowed even at the limit.
    if (!channels_.count(m.topic) && int(channels_.size()) >= service_.limits().maxChannelsPerConnection) {
        return refuse("Too many channels");
    }
    const QJsonObject config = m.payload.value(QLatin1String("config")).toObject();
    const QJsonValue tokenValue = m.payload.value(QLatin1String("access_token"));
    Identity id;
    if (tokenValue.isString() && !tokenValue.toString().isEmpty()) {
        id = identify(tokenValue.toString(), service_.secret());
    } else {
        // Without a token the channel acts as the API key does, and expiresAt stays unset.
        id.role = apiKeyClaims_.value(QLatin1String("role")).toString();
        id.claims = apiKeyClaims_;
    }
    if (!id.error.isEmpty()) return refuse(id.error);
    if (const QString gone = service_.goneCaller(id.claims); !gone.isEmpty()) return refuse(gone);

    ChannelJoin channel;
    channel.topic = m.topic;
    // A client that sends no join reference is given the reference of the join itself, which later
    // marks the close of this channel.
    channel.joinRef = m.joinRef.isNull() ? m.ref : m.joinRef;
    channel.isPrivate = config.value(QLatin1String("private")).toBool();
    const QJsonObject broadcastConfig = config.value(QLatin1String("broadcast")).toObject();
    channel.broadcastSelf = broadcastConfig.value(QLatin1String("self")).toBool();
    channel.broadcastAck = broadcastConfig.value(QLatin1String("ack")).toBool();
    channel.role = id.role;
    channel.claims = id.claims;
    channel.expiresAt = id.expiresAt;
    const QJsonArray changes = config.value(QLatin1String("postgres_changes")).toArray();
    // The channel limit doubles as the limit on bindings in one join.
    if (changes.size() > service_.limits().maxChannelsPerConnection) return refuse("Too many postgres_changes bindings");
    if (!channel.isPrivate) return finishJoin(m, channel, changes);
    const QString subtopic = m.topic.mid(kPrefix.size());
    // Runs while checking_ has kept other frames back, so no other join can have filled the last
    // free place since the limit was tested.
    withRights(subtopic, id.role, id.claims, [this, m, channel, changes, subtopic](std::optional<TopicRights> rights) mutable {
        if (!rights) return push(phoenixReply(m, "error", QJsonObject{{"reason", kBusy}}));
        if (!rights->read) {
            return push(phoenixReply(
                m, "error",
                QJsonObject{{"reason", "Unauthorized: You do not have permissions to read from this Channel topic: " + subtopic}}));
        }
        channel.mayBroadcast = rights->write;
        finishJoin(m, channel, changes);
    });
}

// Answers "ok" even when bindings are faulty: the channel is joined and can carry broadcasts, and
// the faults follow in a system message. The loop does not stop at the first fault, so the client
// hears of all of them at once.
void RealtimeSession::finishJoin(const PhoenixMessage& m, ChannelJoin channel, const QJsonArray& changes) {
    QJsonArray accepted;
    QStringList problems;
    for (const auto& value : changes) {
        const QJsonObject c = value.toObject();
        ChannelJoin::Binding b;
        b.id = service_.nextBindingId();
        b.event = c.value(QLatin1String("event")).toString();
        b.schema = c.value(QLatin1String("schema")).toString();
        b.table = c.value(QLatin1String("table")).toString();
        b.filterText = c.value(QLatin1String("filter")).toString();
        QString error;
        if (!b.filterText.isEmpty()) {
            // An unreadable filter leaves b.filter empty, which targetsOf() would take as no
            // filter at all; the recorded problem clears the bindings before that can happen.
            b.filter = parseChangeFilter(b.filterText, &error);
            if (!b.filter) problems.append(error);
        }
        if (!isChangeEvent(b.event)) problems.append("invalid event: " + b.event);
        // This is also the outcome when the publication could not be read, since isPublished()
        // answers false then.
        if (!service_.isPublished(b.schema, b.table)) {
            problems.append(QStringLiteral("Unable to subscribe to changes with given parameters. Please check Realtime is"
                                           " enabled for the given connect parameters: [schema: %1, table: %2, filters: [%3]]")
                                .arg(b.schema, b.table, b.filterText));
        }
        QJsonObject echo{{"id", b.id}, {"event", b.event}, {"schema", b.schema}, {"table", b.table}};
        if (!b.filterText.isEmpty()) echo.insert(QStringLiteral("filter"), b.filterText);
        // The echo keeps the client's order and gives each binding its id, the same id that later
        // comes with a matching change.
        accepted.append(echo);
        channel.bindings.append(b);
    }
    if (!problems.isEmpty()) channel.bindings.clear();  // none of a faulty set is served
    // Replaces an earlier join of the topic outright, its bindings and token included.
    channels_[m.topic] = channel;
    PhoenixMessage reply = phoenixReply(m, "ok", QJsonObject{{"postgres_changes", accepted}});
    // The reply must carry the reference the channel was stored with, which is the message's own
    // ref if the client sent no join reference.
    reply.joinRef = channel.joinRef;
    push(reply);
    if (!changes.isEmpty()) {
        push(problems.isEmpty()
                 ? systemMessage(m.topic, "postgres_changes", "ok", "Subscribed to PostgreSQL")
                 : systemMessage(m.topic, "postgres_changes", "error", problems.join("; ")));
    }
}

void RealtimeSession::leave(const PhoenixMessage& m) {
    // Copied before the erase, as the closing push still needs it.
    const QJsonValue joinRef = channels_[m.topic].joinRef;
    channels_.erase(m.topic);
    push(phoenixReply(m, "ok"));
    PhoenixMessage closing = serverPush(m.topic, QStringLiteral("phx_close"), {});
    closing.ref = m.ref;
    closing.joinRef = joinRef;
    push(closing);
}

// Ends a channel from the server's side: the client first gets the reason, then the close. The
// topic must not be a reference to the key inside channels_, because it is still used after the
// entry is erased; the callers pass copies.
void RealtimeSession::closeChannel(const QString& topic, const QString& systemError) {
    auto it = channels_.find(topic);
    if (it == channels_.end()) return;
    const QJsonValue joinRef = it->second.joinRef;
    channels_.erase(it);
    push(systemMessage(topic, "system", "error", systemError));
    PhoenixMessage closing = serverPush(topic, QStringLiteral("phx_close"), {});
    closing.joinRef = joinRef;
    push(closing);
}

// Gives a joined channel a new identity without a rejoin. A bad token or lost read access closes
// the channel, while a busy answer leaves it with its former token and rights.
void RealtimeSession::updateToken(const PhoenixMessage& m) {
    const QString token = m.payload.value(QLatin1String("access_token")).toString();
    const Identity id = identify(token, service_.secret());
    if (!id.error.isEmpty()) {
        closeChannel(m.topic, id.error);
        return;
    }
    if (const QString gone = service_.goneCaller(id.claims); !gone.isEmpty()) {
        closeChannel(m.topic, gone);
        return;
    }
    auto apply = [this, m, id](bool mayBroadcast) {
        // Looked up again because the sweep or a removed device may have closed the channel while
        // the check ran; then there is nothing to update and no reply.
        auto it = channels_.find(m.topic);
        if (it == channels_.end()) return;
        ChannelJoin& channel = it->second;
        channel.mayBroadcast = mayBroadcast;
        channel.role = id.role;
        channel.claims = id.claims;
        channel.expiresAt = id.expiresAt;
        push(phoenixReply(m, "ok"));
    };
    const ChannelJoin& channel = channels_[m.topic];
    // A public channel needs no check and keeps the broadcast right it had.
    if (!channel.isPrivate) return apply(channel.mayBroadcast);
    const QString subtopic = m.topic.mid(kPrefix.size());
    withRights(subtopic, id.role, id.claims, [this, m, subtopic, apply](std::optional<TopicRights> rights) {
        if (!rights) return push(phoenixReply(m, "error", QJsonObject{{"reason", kBusy}}));
        if (!rights->read) {
            return closeChannel(m.topic, "Unauthorized: You do not have permissions to read from this Channel topic: " + subtopic);
        }
        apply(rights->write);
    });
}

// The topic must be joined, as the callers have made sure. A refused broadcast is answered only if
// the channel asked for acknowledgements; otherwise it is dropped without a word.
void RealtimeSession::broadcast(const PhoenixMessage& m, const std::optional<QByteArray>& bytes) {
    const ChannelJoin& channel = channels_[m.topic];
    if (!channel.mayBroadcast) {
        if (channel.broadcastAck) {
            push(phoenixReply(m, "error", QJsonObject{{"reason", "You do not have permissions to write to this Channel topic"}}));
        }
        return;
    }
    QJsonObject message = m.payload;
    // Overwrites a type the client may have put into its payload.
    message.insert(QStringLiteral("type"), QStringLiteral("broadcast"));
    if (!message.value(QLatin1String("event")).isString()) {
        if (channel.broadcastAck) push(phoenixReply(m, "error", QJsonObject{{"reason", "a broadcast needs an event"}}));
        return;
    }
    // The acknowledgement says the message was accepted for routing, not that anyone received it,
    // and goes out before a copy echoed to the sender.
    if (channel.broadcastAck) push(phoenixReply(m, "ok"));
    service_.route(m.topic, channel.isPrivate, message, this, bytes);
}

void RealtimeSession::deliverBroadcast(const QString& topic, bool isPrivate, const QJsonObject& message,
                                       const RealtimeSession* from, const std::optional<QByteArray>& bytes) {
    auto it = channels_.find(topic);
    // Privacy must match as well as the name, so a private message does not reach a client that
    // joined the same topic publicly, where no read right was checked.
    if (it == channels_.end() || it->second.isPrivate != isPrivate) return;
    if (from == this && !it->second.broadcastSelf) return;
    if (!arrays_) {
        if (!bytes) push(serverPush(topic, QStringLiteral("broadcast"), message));  // 1.0.0 has no opaque payloads
        return;
    }
    // push() does this test for text frames; the binary send below goes straight to the socket and
    // needs its own.
    if (!sendable()) return;
    const QString event = message.value(QLatin1String("event")).toString();
    socket_->sendBinaryMessage(
        bytes ? encodeBinaryBroadcast(topic, event, *bytes, false)
              : encodeBinaryBroadcast(topic, event,
                                      QJsonDocument(message.value(QLatin1String("payload")).toObject()).toJson(QJsonDocument::Compact),
                                      true));
}

QList<ChangeTarget> RealtimeSession::targetsOf(const QString& schema, const QString& table, const QString& event,
                                               const QJsonObject& row) const {
    QList<ChangeTarget> out;
    if (closed_) return out;
    const qint64 now = nowSeconds();
    for (const auto& [topic, channel] : channels_) {
        // sweep() closes expired channels only once in a while, so the expiry is tested here too
        // and no change goes out in between.
        if (channel.expiresAt && *channel.expiresAt <= now) continue;
        ChangeTarget target;
        // All matching bindings of a channel share one target: an INSERT that fits both a "*" and
        // an "INSERT" binding gives one target with two ids, not two pushes.
        for (const auto& b : channel.bindings) {
            if (b.schema != schema || b.table != table) continue;
            if (b.event != QLatin1String("*") && b.event != event) continue;
            if (b.filter && !b.filter->matches(row)) continue;
            target.bindingIds.append(b.id);
            if (b.filter) target.filterColumns.append(b.filter->column);
        }
        if (target.bindingIds.isEmpty()) continue;
        // The method itself changes nothing, but the target is used later to push to this session,
        // which needs a non-const pointer.
        target.session = const_cast<RealtimeSession*>(this);
        target.topic = topic;
        target.role = channel.role;
        target.claims = channel.claims;
        out.append(target);
    }
    return out;
}

void RealtimeSession::closeChannelsOf(const QString& sessionId, const QString& reason) {
    // The topics are gathered first because closeChannel() erases from the map this loop walks.
    QStringList ended;
    for (const auto& [topic, channel] : channels_) {
        if (channel.claims.value(QLatin1String("session_id")).toString() == sessionId) ended.append(topic);
    }
    for (const auto& topic : ended) closeChannel(topic, reason);
}

// Returns false when the service should forget the session. Silence is measured on the monotonic
// clock, which a change of the system time does not move, while token expiry needs wall-clock
// seconds.
bool RealtimeSession::sweep() {
    if (closed_) return false;
    if (core::clock().monotonicMs() - lastSeenMs_ > service_.limits().idleTimeoutMs) {
        close(int(QWebSocketProtocol::CloseCodeGoingAway), "heartbeat timeout");
        return false;
    }
    const qint64 now = nowSeconds();
    QStringList expired;
    for (const auto& [topic, channel] : channels_) {
        // A token ends in the second it names: with exp 1000 the channel is closed from second
        // 1000 on, not 1001.
        if (channel.expiresAt && *channel.expiresAt <= now) expired.append(topic);
    }
    for (const auto& topic : expired) closeChannel(topic, "Token has expired");
    return true;
}

}  // namespace velm::devserver
