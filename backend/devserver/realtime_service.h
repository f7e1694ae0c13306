#pragma once

#include "backend/devserver/access_check_pool.h"
#include "backend/devserver/rate_limiter.h"
#include "backend/devserver/realtime_limits.h"
#include "backend/devserver/topic_access.h"

#include "core/clock.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTcpSocket>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QWebSocket;
class QWebSocketServer;

namespace velm::devserver {

class PgConnection;
class RealtimeSession;
struct ChangeTarget;
struct HttpCall;
struct HttpReply;
struct PhoenixMessage;

// The realtime service: the sockets of /realtime/v1/websocket, broadcasts between them
// and from /realtime/v1/api/broadcast, and the row changes the change feed hands it.
class RealtimeService : public QObject {
    Q_OBJECT
public:
    // conninfo: for the access checks' own connections, on accessThreads threads.
    RealtimeService(PgConnection& ownerDb, QByteArray conninfo, QByteArray secret, RealtimeLimits limits,
                    int accessThreads = 2, QObject* parent = nullptr);
    ~RealtimeService() override;

    // Takes a connection whose head asks for the websocket upgrade.
    void upgrade(QTcpSocket* socket);
    // Takes an upgraded socket.
    void accept(std::unique_ptr<QWebSocket> socket);
    // path: the part after /realtime/v1/. respond runs once, maybe later (after access checks).
    void handleHttp(const HttpCall& call, const QString& path, std::function<void(const HttpReply&)> respond);

    // Every channel that subscribed to a change of that row.
    QList<ChangeTarget> targetsOf(const QString& schema, const QString& table, const QString& event,
                                  const QJsonObject& row) const;
    int connectionCount() const { return int(sessions_.size()); }
    // The upgraded sockets held, sessions and handshakes under way.
    int socketCount() const;

    // For the sessions.
    const QByteArray& secret() const { return secret_; }
    const RealtimeLimits& limits() const { return limits_; }
    // Checks the queries (of one account, from one client address) on the access pool, done
    // getting their rights later on this thread; false, and nothing checked, when the server's,
    // the account's or the address's access checks of this instant are spent.
    bool checkRights(const QString& address, QList<AccessCheckPool::Query> queries,
                     std::function<void(const QList<TopicRights>&)> done);
    bool isPublished(const QString& schema, const QString& table);
    // Why the token may no longer act (its device was removed, its account deleted), or
    // empty: for a token that names no account or session, and while the database cannot tell.
    QString goneCaller(const QJsonObject& claims);
    // A device's removal ended the auth session: every channel joined with its tokens closes.
    void endSession(const QString& sessionId);
    qint64 nextBindingId() { return ++bindingIds_; }
    void route(const QString& topic, bool isPrivate, const QJsonObject& message, const RealtimeSession* from,
               const std::optional<QByteArray>& bytes = std::nullopt);
    void forget(RealtimeSession* session);
    // A session with frames to handle. Each turn of the event loop serves a few frames of
    // each ready session in turn, up to a budget, so that a flood read at once on many
    // sockets does not hold up the loop (and every other client) until it is all handled.
    void ready(RealtimeSession* session);

private:
    // Closes the socket with 1002 at the first frame its client sent unmasked.
    void watchClientFrames(QTcpSocket* socket);
    void serveTurn();
    void sweep();
    bool takeAccessChecks(const QString& account, const QString& address, int count);

    PgConnection& db_;
    QByteArray secret_;
    RealtimeLimits limits_;
    std::unique_ptr<QWebSocketServer> handshakes_;
    std::map<RealtimeSession*, std::unique_ptr<RealtimeSession>> sessions_;
    // After the sessions: destroyed first, it waits for its checks, whose answers then go nowhere.
    AccessCheckPool access_;
    mutable QList<QPointer<QTcpSocket>> held_;
    QSet<QString> published_;
    qint64 publishedLoadedMs_ = -1;
    qint64 bindingIds_ = 0;
    std::deque<QPointer<RealtimeSession>> ready_;
    bool turnQueued_ = false;
    double accessTokens_ = 0;
    qint64 accessRefilledMs_ = -1;
    RateLimiter accountChecks_;
    RateLimiter addressChecks_;
    RateLimiter anonymousChecks_;  // one bucket for all callers without an account
    core::TimerHandle sweepTimer_;
};

}  // namespace velm::devserver
