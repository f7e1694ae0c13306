#pragma once

#include "core/clock.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::supabase {

class RealtimeClient;

enum class ChannelStatus { subscribed, timedOut, closed, channelError };
enum class ChannelState { closed, errored, joined, joining, leaving };
enum class ChannelResponse { ok, timedOut, error };
enum class PostgresChangeEvent { all, insert, update, remove };

QString channelStatusName(ChannelStatus status);

struct ChannelOptions {
    bool broadcastAck = false;   // the server confirms each broadcast
    bool broadcastSelf = false;  // own broadcasts come back
    bool presenceEnabled = false;
    QString presenceKey;
    bool isPrivate = false;      // the server checks the user's right to the topic
};

// One row change: "INSERT", "UPDATE" or "DELETE" with the new and the old record.
struct PostgresChangePayload {
    QString schema;
    QString table;
    QString eventType;
    QString commitTimestamp;
    QJsonObject newRecord;
    QJsonObject oldRecord;
    QJsonValue errors;
};

// A realtime channel (Phoenix channel "realtime:" + name) of one RealtimeClient. Register
// the listeners, then subscribe(); the status callback hears every join, refusal, time-out,
// loss and close. A channel that loses its join (socket dropped, server error, time-out)
// joins again by itself with back-off until it is unsubscribed.
class RealtimeChannel : public QObject {
public:
    using StatusCallback = std::function<void(ChannelStatus status, const std::optional<QString>& error)>;

    static constexpr qint64 kDefaultTimeoutMs = 10000;

    RealtimeChannel(RealtimeClient* client, QString name, ChannelOptions options);
    ~RealtimeChannel() override;

    const QString& name() const { return name_; }
    QString topic() const { return QStringLiteral("realtime:") + name_; }
    const ChannelOptions& options() const { return options_; }
    ChannelState state() const { return state_; }
    // Joined on an open socket: the channel can push and receive.
    bool isJoined() const;

    // filter: the server's row filter, e.g. "conversation_id=eq.5" (empty for none).
    RealtimeChannel& onPostgresChanges(PostgresChangeEvent event, const QString& schema, const QString& table,
                                       const QString& filter, std::function<void(const PostgresChangePayload&)> callback);
    // The callback gets the whole message {"type": "broadcast", "event", "payload"}; "*" hears every event.
    RealtimeChannel& onBroadcast(const QString& event, std::function<void(const QJsonObject& message)> callback);

    // Throws std::logic_error when called twice.
    void subscribe(StatusCallback callback = {}, qint64 timeoutMs = kDefaultTimeoutMs);
    // A broadcast to the topic; over HTTP when the channel cannot push. With ack off the
    // answer is ok once it is sent.
    QCoro::Task<ChannelResponse> send(QString event, QJsonObject payload, qint64 timeoutMs = kDefaultTimeoutMs);
    QCoro::Task<ChannelResponse> unsubscribe(qint64 timeoutMs = kDefaultTimeoutMs);

private:
    friend class RealtimeClient;
    struct PostgresBinding {
        QString event, schema, table, filter;
        std::optional<qint64> serverId;
        std::function<void(const PostgresChangePayload&)> callback;
    };
    struct BroadcastBinding {
        QString event;
        std::function<void(const QJsonObject&)> callback;
    };
    struct PendingReply {
        std::function<void(const QString& status, const QJsonObject& response)> done;
        core::TimerHandle timer;
    };

    void rejoin();
    void scheduleRejoin();
    void handle(const QJsonObject& message);
    void onJoinReply(const QString& status, const QJsonObject& response);
    void fail(ChannelStatus status, const std::optional<QString>& error);
    void close();
    // Every reply still awaited ends as an error with this reason.
    void failPendingReplies(const QString& reason);
    // Its client is going away: whatever waits for a reply gets its end now, as no socket
    // or timer of that client will bring one.
    void clientGone();
    void socketOpened();
    void socketClosed();
    void pushAccessToken(const QString& token);
    QString pushWithReply(const QString& event, const QJsonObject& payload, qint64 timeoutMs,
                          std::function<void(const QString&, const QJsonObject&)> done);
    QJsonObject joinPayload() const;
    bool report(ChannelStatus status, const std::optional<QString>& error = std::nullopt);

    QPointer<RealtimeClient> client_;
    QString name_;
    ChannelOptions options_;
    ChannelState state_ = ChannelState::closed;
    bool joinedOnce_ = false;
    QString joinRef_;
    qint64 timeoutMs_ = kDefaultTimeoutMs;
    int rejoinTries_ = 0;
    StatusCallback status_;
    QList<PostgresBinding> postgres_;
    QList<BroadcastBinding> broadcasts_;
    std::map<QString, PendingReply> replies_;
    core::TimerHandle joinTimer_;
    core::TimerHandle rejoinTimer_;
};

}  // namespace velm::supabase
