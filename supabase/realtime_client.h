#pragma once

#include "supabase/http_transport.h"
#include "supabase/realtime_channel.h"

#include "core/clock.h"

#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

class QWebSocket;

namespace velm::supabase {

// The realtime service (/realtime/v1/websocket, Phoenix channel protocol, JSON v1 messages
// {topic, event, payload, ref, join_ref}). The socket opens with the first subscription,
// beats every 30 s (a beat left unanswered until the next one counts as a dead link),
// reconnects with back-off after a loss and re-joins its channels; setAuth() tells every
// joined channel the new access token.
class RealtimeClient : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kHeartbeatMs = 30000;

    RealtimeClient(QUrl baseUrl, QString anonKey, std::shared_ptr<HttpTransport> transport);
    ~RealtimeClient() override;

    // A new channel on "realtime:" + name.
    std::shared_ptr<RealtimeChannel> channel(const QString& name, ChannelOptions options = {});
    // Unsubscribes and forgets the channel; the socket closes with the last one.
    QCoro::Task<ChannelResponse> removeChannel(std::shared_ptr<RealtimeChannel> channel);
    QCoro::Task<> removeAllChannels();
    const std::vector<std::shared_ptr<RealtimeChannel>>& channels() const { return channels_; }

    void connect();
    void disconnect();
    bool isConnected() const { return open_; }

    // The session's access token; none falls back to the anonymous key.
    void setAuth(std::optional<QString> accessToken);
    QString accessToken() const;

    // ws(s)://host/realtime/v1/websocket?apikey=...&vsn=1.0.0
    QUrl endpointUrl() const;
    // What an HTTP request to the realtime service carries: apikey and Authorization.
    HttpHeaders headers() const;
    std::shared_ptr<HttpTransport> httpTransport() const { return transport_; }
    // http(s)://host/realtime/v1/api/broadcast
    QUrl broadcastUrl() const;
    // POST {"messages": [{"topic", "event", "payload", "private"}]}; answers the HTTP answer (202 accepted).
    QCoro::Task<HttpResponse> broadcast(QJsonArray messages, std::optional<qint64> timeoutMs = {}) const;

    // Back-off before reconnect attempt n (from 1): 1, 2, 5, then 10 s.
    static qint64 reconnectDelayMs(int attempt);

Q_SIGNALS:
    void connectionChanged(bool open);

private:
    friend class RealtimeChannel;
    QString makeRef();
    // Sends now when open, else keeps it for the next open.
    void push(const QJsonObject& message);
    void onOpened();
    void onClosed(QWebSocket* socket);
    // The link is gone: stop beating and tell the channels.
    void lost();
    void onText(const QString& text);
    void beat();
    void scheduleReconnect();

    QUrl realtimeUrl_;
    QString anonKey_;
    std::shared_ptr<HttpTransport> transport_;
    std::optional<QString> accessToken_;
    std::vector<std::shared_ptr<RealtimeChannel>> channels_;
    QPointer<QWebSocket> socket_;
    bool open_ = false;
    bool wanted_ = false;
    qint64 ref_ = 0;
    QString pendingHeartbeat_;
    QList<QJsonObject> buffer_;
    int reconnectTries_ = 0;
    core::TimerHandle heartbeatTimer_;
    core::TimerHandle reconnectTimer_;
};

}  // namespace velm::supabase
