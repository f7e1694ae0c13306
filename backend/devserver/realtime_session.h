#pragma once

#include "backend/devserver/change_filter.h"
#include "backend/devserver/phoenix_message.h"
#include "backend/devserver/topic_access.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QWebSocket;

namespace velm::devserver {

class RealtimeService;

// Why a removed device's join is refused and its channels close.
inline const QString kDeviceRemoved = QStringLiteral("this device was removed from the account: velm_code=device_removed");
// Why a deleted account's join is refused.
inline const QString kAccountDeleted = QStringLiteral("this account was deleted: velm_code=account_deleted");

// One channel a connection has joined, with the identity it joined as.
struct ChannelJoin {
    struct Binding {
        qint64 id = 0;
        QString event;  // "*", "INSERT", "UPDATE" or "DELETE"
        QString schema;
        QString table;
        QString filterText;
        std::optional<ChangeFilter> filter;
    };
    QString topic;  // with the "realtime:" prefix
    QJsonValue joinRef;
    bool isPrivate = false;
    bool broadcastSelf = false;
    bool broadcastAck = false;
    bool mayBroadcast = true;
    QString role;
    QJsonObject claims;
    std::optional<qint64> expiresAt;  // seconds since the epoch
    QList<Binding> bindings;
};

class RealtimeSession;

// A channel that subscribed to a change, and as whom it must be judged.
struct ChangeTarget {
    QPointer<RealtimeSession> session;
    QString topic;
    QList<qint64> bindingIds;
    QStringList filterColumns;  // that the matched bindings' filters read
    QString role;
    QJsonObject claims;
};

// One realtime socket: reads the client's channel messages (join, leave, heartbeat,
// access_token, broadcast) within the connection's limits and pushes the server's.
class RealtimeSession : public QObject {
    Q_OBJECT
public:
    // arrays: protocol 2.0.0 (array-encoded messages, binary broadcasts); else 1.0.0.
    RealtimeSession(RealtimeService& service, std::unique_ptr<QWebSocket> socket, QJsonObject apiKeyClaims,
                    bool arrays = false);
    ~RealtimeSession() override;

    void push(const PhoenixMessage& message);
    // A change for one of this connection's channels, its data already written out.
    void pushChange(const QString& topic, const QList<qint64>& bindingIds, const QByteArray& dataJson);
    // The channels of this connection that subscribed to the change of that row.
    QList<ChangeTarget> targetsOf(const QString& schema, const QString& table, const QString& event,
                                  const QJsonObject& row) const;
    // A broadcast to the topic: delivered unless it is this session's own and self is off.
    // bytes: an opaque payload in place of message's, which only protocol 2.0.0 carries.
    void deliverBroadcast(const QString& topic, bool isPrivate, const QJsonObject& message, const RealtimeSession* from,
                          const std::optional<QByteArray>& bytes = std::nullopt);
    // Closes what the clock says is idle or expired; answers false once the socket is closed.
    bool sweep();
    // Closes the channels joined with tokens of that auth session, saying why.
    void closeChannelsOf(const QString& sessionId, const QString& reason);
    void close(int code, const QString& reason);
    // Handles at most that many of the frames read so far, in order, stopping at an access
    // check under way; answers how many it handled.
    int serveWaiting(int most);

private:
    // A message read while an access check was under way, handled once it is answered.
    struct Waiting {
        PhoenixMessage message;
        bool binary = false;
        std::optional<QByteArray> bytes;
    };
    using RightsDone = std::function<void(std::optional<TopicRights>)>;

    void onText(const QString& text);
    void onBinary(const QByteArray& frame);
    bool admit();
    void handle(const PhoenixMessage& message);
    void handleBinary(const PhoenixMessage& message, const std::optional<QByteArray>& bytes);
    void wait(Waiting message);
    // Asks the service for a turn when frames wait and no check is under way.
    void schedule();
    void join(const PhoenixMessage& message);
    void finishJoin(const PhoenixMessage& message, ChannelJoin channel, const QJsonArray& postgresChanges);
    void leave(const PhoenixMessage& message);
    void updateToken(const PhoenixMessage& message);
    void broadcast(const PhoenixMessage& message, const std::optional<QByteArray>& bytes = std::nullopt);
    void closeChannel(const QString& topic, const QString& systemError);
    bool overRate();
    // The rights on a private topic, checked once per identity and topic for a while, on the
    // server's access pool; done gets nullopt when the server's checks of this instant are
    // spent. What the socket sends meanwhile waits, so it is handled in order.
    void withRights(const QString& subtopic, const QString& role, const QJsonObject& claims, RightsDone done);

    RealtimeService& service_;
    std::unique_ptr<QWebSocket> socket_;
    QJsonObject apiKeyClaims_;
    QString peerAddress_;  // for the access checks' budget of its address
    std::map<QString, ChannelJoin> channels_;
    qint64 lastSeenMs_ = 0;
    qint64 windowStartMs_ = 0;
    int windowCount_ = 0;
    bool sendable();

    bool closed_ = false;
    bool arrays_ = false;
    bool checking_ = false;
    bool scheduled_ = false;
    std::deque<Waiting> waiting_;
    struct CheckedRights {
        TopicRights rights;
        qint64 atMs = 0;
    };
    std::map<QString, CheckedRights> checked_;  // topic, role and claims -> rights
};

}  // namespace velm::devserver
