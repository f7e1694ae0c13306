/*
 * Runs one QWebSocket shared by the channels in channels_. connect() creates it and hooks its
 * signals: an open leads to onOpened, text to onText, an end to onClosed, which calls lost() and,
 * while wanted_ is set, scheduleReconnect(). socket_ is set as soon as the socket is created,
 * open_ not until onOpened, and push() sends or buffers according to both. Incoming messages are
 * handed to channels by topic.
 */
#include "supabase/realtime_client.h"

#include "supabase/backend_endpoint.h"

#include <QJsonDocument>
#include <QUrlQuery>
#include <QWebSocket>

#include <utility>

namespace velm::supabase {

RealtimeClient::RealtimeClient(QUrl baseUrl, QString anonKey, std::shared_ptr<HttpTransport> transport)
    : realtimeUrl_(serviceUrl(std::move(baseUrl), QStringLiteral("/realtime/v1"))), anonKey_(std::move(anonKey)),
      transport_(std::move(transport)) {}

RealtimeClient::~RealtimeClient() {
    // Signals are cut before abort(), so that the abort cannot call back into a client that is
    // being destroyed.
    wanted_ = false;
    open_ = false;
    if (socket_) {
        QObject::disconnect(socket_, nullptr, this, nullptr);
        socket_->abort();
        std::exchange(socket_, nullptr)->deleteLater();
    }
    heartbeatTimer_.cancel();
    reconnectTimer_.cancel();
    // A leave still waiting for its reply would wait for good (and hold its channel); the
    // list is let go first, as a leave that ends here takes its channel off it.
    for (auto& ch : std::exchange(channels_, {})) ch->clientGone();
}

QUrl RealtimeClient::endpointUrl() const {
    QUrl u = realtimeUrl_;
    // Any scheme other than https gives ws, so an http base leads to an unencrypted socket.
    // setQuery below replaces whatever query the base URL carried.
    u.setScheme(u.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    u.setPath(u.path() + QStringLiteral("/websocket"));
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("apikey"), anonKey_);
    q.addQueryItem(QStringLiteral("vsn"), QStringLiteral("1.0.0"));
    u.setQuery(q);
    return u;
}

QUrl RealtimeClient::broadcastUrl() const {
    QUrl u = realtimeUrl_;
    u.setPath(u.path() + QStringLiteral("/api/broadcast"));
    return u;
}

QString RealtimeClient::accessToken() const { return accessToken_.value_or(anonKey_); }

HttpHeaders RealtimeClient::headers() const {
    return {{"apikey", anonKey_.toUtf8()}, {"Authorization", "Bearer " + accessToken().toUtf8()}};
}

QCoro::Task<HttpResponse> RealtimeClient::broadcast(QJsonArray messages, std::optional<qint64> timeoutMs) const {
    HttpRequest r;
    r.method = "POST";
    r.url = broadcastUrl();
    r.headers = headers();
    r.setHeader("Content-Type", "application/json");
    r.body = QJsonDocument(QJsonObject{{"messages", messages}}).toJson(QJsonDocument::Compact);
    r.timeoutMs = timeoutMs;
    // The local copy lives in the coroutine frame and keeps the transport alive while the request
    // is awaited, even if this client is destroyed meanwhile.
    auto transport = transport_;
    co_return co_await transport->send(std::move(r));
}

qint64 RealtimeClient::reconnectDelayMs(int attempt) {
    static const qint64 steps[] = {1000, 2000, 5000, 10000};
    // Attempts count from 1: attempt 3 reads steps[2], 5000 ms. Anything outside 1 to 4 gets 10000
    // ms, which also keeps the index inside the table.
    return attempt >= 1 && attempt <= 4 ? steps[attempt - 1] : 10000;
}

std::shared_ptr<RealtimeChannel> RealtimeClient::channel(const QString& name, ChannelOptions options) {
    auto ch = std::make_shared<RealtimeChannel>(this, name, std::move(options));
    channels_.push_back(ch);
    return ch;
}

QCoro::Task<ChannelResponse> RealtimeClient::removeChannel(std::shared_ptr<RealtimeChannel> channel) {
    // The client may be destroyed while the leave is awaited; self then reads null and no member
    // may be touched. The channel itself stays alive through the parameter.
    QPointer<RealtimeClient> self(this);
    const ChannelResponse response = co_await channel->unsubscribe();
    if (!self) co_return response;
    std::erase(channels_, channel);
    if (channels_.empty()) disconnect();
    co_return response;
}

QCoro::Task<> RealtimeClient::removeAllChannels() {
    // A copy, because removeChannel erases from channels_ while this loop runs.
    auto all = channels_;
    for (auto& ch : all) co_await removeChannel(ch);
}

QString RealtimeClient::makeRef() { return QString::number(++ref_); }

void RealtimeClient::connect() {
    wanted_ = true;
    // A socket that is still opening counts too, so repeated calls never start a second one; they
    // only renew wanted_.
    if (socket_) return;
    reconnectTimer_.cancel();
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket_ = socket;
    QObject::connect(socket, &QWebSocket::connected, this, [this, socket]() {
        if (socket == socket_) onOpened();
    });
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket]() { onClosed(socket); });
    // A failed connection attempt may report an error without a disconnect. When both signals
    // arrive, the first call of onClosed clears socket_ and the second finds no match and returns.
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, socket](QAbstractSocket::SocketError) {
        if (socket->state() == QAbstractSocket::UnconnectedState) onClosed(socket);
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
        if (socket == socket_) onText(text);
    });
    socket->open(endpointUrl());
}

void RealtimeClient::disconnect() {
    // With wanted_ false and the timer cancelled, nothing reconnects until connect() is called
    // again.
    wanted_ = false;
    reconnectTimer_.cancel();
    if (socket_) {
        QWebSocket* s = socket_;
        socket_ = nullptr;
        // Cutting the signals keeps the coming close from reaching onClosed; lost() is called
        // directly below instead.
        QObject::disconnect(s, nullptr, this, nullptr);
        s->close();
        s->deleteLater();
    }
    buffer_.clear();
    lost();
}

void RealtimeClient::lost() {
    heartbeatTimer_.cancel();
    pendingHeartbeat_.clear();
    // open_ falls before the channels are told, so they already see a closed link. The signal goes
    // out only if the link had been open, so failed attempts in a row stay silent.
    const bool wasOpen = std::exchange(open_, false);
    // Loops over channels_ work on a copy: a channel's callback may add or remove channels, which
    // would invalidate the iterators, and the copied pointers keep each channel alive for its
    // call.
    for (auto& ch : std::vector(channels_)) ch->socketClosed();
    if (wasOpen) Q_EMIT connectionChanged(false);
}

void RealtimeClient::onOpened() {
    // Must be set before the buffer is flushed, or push() would put every message back into
    // buffer_.
    open_ = true;
    reconnectTries_ = 0;
    pendingHeartbeat_.clear();
    heartbeatTimer_ = core::clock().repeating(kHeartbeatMs, [this]() { beat(); });
    // The buffer is emptied before sending, so the loop never walks a list that push() could
    // append to. Buffered messages go out before the channels hear of the open.
    auto buffered = std::move(buffer_);
    buffer_.clear();
    for (const QJsonObject& m : buffered) push(m);
    Q_EMIT connectionChanged(true);
    for (auto& ch : std::vector(channels_)) ch->socketOpened();
}

void RealtimeClient::onClosed(QWebSocket* socket) {
    if (socket != socket_) return;
    socket_ = nullptr;
    socket->deleteLater();
    lost();
    if (wanted_) scheduleReconnect();
}

void RealtimeClient::scheduleReconnect() {
    // The counter goes back to 0 in onOpened, so the first retry after a working link waits 1000
    // ms, the next 2000 ms if that one fails.
    const qint64 delay = reconnectDelayMs(++reconnectTries_);
    reconnectTimer_ = core::clock().singleShot(delay, [this]() {
        if (wanted_ && !socket_) connect();
    });
}

void RealtimeClient::beat() {
    if (!open_ || !socket_) return;
    if (!pendingHeartbeat_.isEmpty()) {
        // The last beat went unanswered: the link is dead even if the socket looks open.
        pendingHeartbeat_.clear();
        socket_->abort();
        return;
    }
    // With beats 30 s apart, a beat sent at 30 s must be answered by 60 s; otherwise the next call
    // aborts the socket and the loss takes the usual way through onClosed.
    pendingHeartbeat_ = makeRef();
    push(QJsonObject{{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", QJsonObject()}, {"ref", pendingHeartbeat_}});
}

void RealtimeClient::push(const QJsonObject& message) {
    if (open_ && socket_) {
        socket_->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    } else {
        buffer_.append(message);
    }
}

void RealtimeClient::onText(const QString& text) {
    // Text that is not a JSON object yields an empty object, whose empty topic matches no channel,
    // as each channel topic starts with "realtime:".
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString topic = message.value(QLatin1String("topic")).toString();
    if (topic == QLatin1String("phoenix")) {
        // Only the reply to the latest beat counts; a reply with another ref leaves the beat
        // pending.
        if (message.value(QLatin1String("ref")).toString() == pendingHeartbeat_) pendingHeartbeat_.clear();
        return;
    }
    for (auto& ch : std::vector(channels_)) {
        if (ch->topic() == topic) ch->handle(message);
    }
}

void RealtimeClient::setAuth(std::optional<QString> accessToken) {
    accessToken_ = std::move(accessToken);
    // Read back through accessToken(), so that clearing the token sends the anonymous key to the
    // channels.
    const QString token = this->accessToken();
    for (auto& ch : std::vector(channels_)) ch->pushAccessToken(token);
}

}  // namespace velm::supabase
