#pragma once

#include "core/clock.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QThreadPool>

#include <deque>
#include <memory>

struct pg_conn;
class QSocketNotifier;

namespace velm::devserver {

class PgConnection;
class RealtimeService;
class RealtimeSession;

// Sends the captured row changes to the channels that subscribed to them, each change to
// a subscriber only when that subscriber may select the row. A notification wakes it;
// a periodic pass catches what a lost notification or a database restart left queued.
// Changes leave the queue only once they have been sent, and are sent once. Their pushes go
// out a slice at a time, the event loop running between slices, so that a change with
// many subscribers does not hold up the other clients. The queue's reads, the judgement of
// who may see each change and the removals run on a thread of the feed's own, with its own
// connection: the serving thread never waits on the database for a change.
class ChangeFeed : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kPollMs = 1000;
    static constexpr int kBatch = 200;
    static constexpr int kTriggerSyncPolls = 5;
    static constexpr int kPushSlice = 64;
    // Pushes waiting to go out past which no more changes are taken off the queue.
    static constexpr int kMaxWaitingPushes = 4096;

    ChangeFeed(QByteArray conninfo, PgConnection& ownerDb, RealtimeService& realtime, QObject* parent = nullptr);
    ~ChangeFeed() override;

    // Installs the capture triggers and starts listening; throws PgError when it cannot.
    void start();
    // Starts a pass over what is queued unless one runs (then another follows it).
    void drain();

private:
    struct Pass;
    struct Push {
        QPointer<RealtimeSession> session;
        QString topic;
        QList<qint64> bindingIds;
        QByteArray dataJson;
    };
    void schedulePushes();
    void pushSlice();
    // The pass, a step on the feed's thread between each of these on the serving thread.
    void onBatch(std::shared_ptr<Pass> pass);
    void onJudged(std::shared_ptr<Pass> pass);
    void onRemoved(std::shared_ptr<Pass> pass);
    void endPass(bool again);
    PgConnection& workerDb();

    void listen();
    void dropListener();
    void onNotified();
    QStringList keyColumns(const QString& schema, const QString& table);
    // The table's columns as the official clients read them: [{name, type}], type the
    // type's own name ("int8", "uuid", "_text").
    QJsonArray columnsOf(const QString& schema, const QString& table);
    // The columns of the table the role may select: a subscriber gets only those of a
    // change, and a filter on any other column matches nothing for it.
    const QSet<QString>& readableColumns(const QString& schema, const QString& table, const QString& role);

    QByteArray conninfo_;
    PgConnection& db_;
    RealtimeService& realtime_;
    // Kept while standing by as well; reader_ once it holds the queue's lock and listens.
    pg_conn* listener_ = nullptr;
    bool reader_ = false;
    std::unique_ptr<QSocketNotifier> notifier_;
    QHash<QString, QStringList> keys_;
    QHash<QString, QJsonArray> columns_;
    QHash<QString, QSet<QString>> readable_;  // role and table -> columns
    // Sent but not yet off the queue (the database went away in between): not sent again.
    QSet<qint64> sentNotRemoved_;
    bool drainQueued_ = false;
    std::deque<Push> pushes_;
    bool sliceQueued_ = false;
    bool drainAfterPushes_ = false;
    bool passRunning_ = false;
    bool passAgain_ = false;
    // One thread, so the steps keep their order; its connection is used on it alone.
    QThreadPool worker_;
    std::unique_ptr<PgConnection> workerDb_;
    qint64 polls_ = 0;
    core::TimerHandle pollTimer_;
    core::TimerHandle wakeTimer_;
};

}  // namespace velm::devserver
