#include "backend/devserver/change_feed.h"

#include "backend/devserver/caller.h"
#include "backend/devserver/phoenix_message.h"
#include "backend/devserver/pg_connection.h"
#include "backend/devserver/pool_task.h"
#include "backend/devserver/realtime_service.h"
#include "backend/devserver/realtime_session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <libpq-fe.h>

#include <algorithm>

namespace velm::devserver {
namespace {

QJsonObject objectOf(const SqlValue& text) {
    return text ? QJsonDocument::fromJson(*text).object() : QJsonObject();
}

// The distinct identities among the targets, and for each target the index of its own:
// many channels of one account are judged once.
struct Identities {
    QByteArray json;
    QList<int> ofTarget;
};

Identities identitiesOf(const QList<ChangeTarget>& targets) {
    Identities out;
    QHash<QByteArray, int> seen;
    QJsonArray list;
    for (const auto& t : targets) {
        const QJsonObject identity{{"role", t.role}, {"claims", t.claims}};
        const QByteArray key = QJsonDocument(identity).toJson(QJsonDocument::Compact);
        auto it = seen.find(key);
        if (it == seen.end()) {
            it = seen.insert(key, int(list.size()));
            list.append(identity);
        }
        out.ofTarget.append(*it);
    }
    out.json = QJsonDocument(list).toJson(QJsonDocument::Compact);
    return out;
}

QList<int> positions(const SqlValue& array) {
    QList<int> out;
    if (!array) return out;
    QByteArray text = *array;
    text = text.mid(1, text.size() - 2);  // {1,2,3}
    for (const auto& part : text.split(',')) {
        bool ok = false;
        const int n = part.toInt(&ok);
        if (ok) out.append(n);
    }
    return out;
}

}  // namespace

ChangeFeed::ChangeFeed(QByteArray conninfo, PgConnection& ownerDb, RealtimeService& realtime, QObject* parent)
    : QObject(parent), conninfo_(std::move(conninfo)), db_(ownerDb), realtime_(realtime) {
    worker_.setMaxThreadCount(1);
    worker_.setExpiryTimeout(-1);  // the thread keeps its connection
}

ChangeFeed::~ChangeFeed() {
    worker_.waitForDone();
    dropListener();
}

void ChangeFeed::start() {
    db_.exec("SELECT devbackend.sync_capture_triggers()");
    listen();
    pollTimer_ = core::clock().repeating(kPollMs, [this]() {
        if (!reader_) listen();
        if (!reader_) return;
        // Tables added to the publication while running get their trigger within a few passes.
        if (++polls_ % kTriggerSyncPolls == 0) {
            try {
                db_.exec("SELECT devbackend.sync_capture_triggers()");
            } catch (const PgError&) {
            }
            // A migration may have changed a table's columns or key meanwhile.
            keys_.clear();
            columns_.clear();
        }
        drain();
    });
}

void ChangeFeed::dropListener() {
    notifier_.reset();
    if (listener_) PQfinish(listener_);
    listener_ = nullptr;
    reader_ = false;
}

void ChangeFeed::listen() {
    if (listener_ && PQstatus(listener_) != CONNECTION_OK) dropListener();
    if (!listener_) {
        const char* keys[] = {"dbname", nullptr};
        const char* values[] = {conninfo_.constData(), nullptr};
        listener_ = PQconnectdbParams(keys, values, 1);
        if (PQstatus(listener_) != CONNECTION_OK) {
            dropListener();
            return;  // the poll tries again
        }
    }
    // The queue has one reader per database: a second devserver on it would take changes
    // away from this one's subscribers. It stands by until the lock's holder is gone,
    // asking again on the connection it keeps rather than opening one at every poll.
    PGresult* lock = PQexec(listener_, "SELECT pg_try_advisory_lock(hashtext('devbackend.realtime_changes'))");
    const bool answered = PQresultStatus(lock) == PGRES_TUPLES_OK;
    const bool reader = answered && QByteArrayView(PQgetvalue(lock, 0, 0)) == "t";
    PQclear(lock);
    if (!answered) {
        dropListener();
        return;
    }
    if (!reader) return;
    reader_ = true;
    PQclear(PQexec(listener_, "LISTEN devbackend_realtime; LISTEN devbackend_session_ended"));
    notifier_ = std::make_unique<QSocketNotifier>(PQsocket(listener_), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &ChangeFeed::onNotified);
}

void ChangeFeed::onNotified() {
    if (!reader_) return;
    if (!PQconsumeInput(listener_) || PQstatus(listener_) != CONNECTION_OK) {
        // The database went away; the poll reconnects.
        dropListener();
        return;
    }
    bool any = false;
    while (PGnotify* n = PQnotifies(listener_)) {
        // A removed device's session: its channels close before any later change is sent.
        if (QByteArrayView(n->relname) == "devbackend_session_ended") {
            realtime_.endSession(QString::fromUtf8(n->extra));
        } else {
            any = true;
        }
        PQfreemem(n);
    }
    // One pass for a burst of notifications.
    if (any && !drainQueued_) {
        drainQueued_ = true;
        wakeTimer_ = core::clock().singleShot(0, [this]() {
            drainQueued_ = false;
            drain();
        });
    }
}

QStringList ChangeFeed::keyColumns(const QString& schema, const QString& table) {
    const QString name = schema + '.' + table;
    auto it = keys_.find(name);
    if (it != keys_.end()) return *it;
    const auto result = db_.exec("SELECT a.attname FROM pg_index i"
                                 " JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey)"
                                 " WHERE i.indisprimary AND i.indrelid = format('%I.%I', $1::text, $2::text)::regclass"
                                 " ORDER BY array_position(i.indkey, a.attnum)",
                                 {schema.toUtf8(), table.toUtf8()});
    QStringList columns;
    for (const auto& row : result.rows) columns.append(QString::fromUtf8(row.value(0).value_or("")));
    keys_.insert(name, columns);
    return columns;
}

QJsonArray ChangeFeed::columnsOf(const QString& schema, const QString& table) {
    const QString name = schema + '.' + table;
    auto it = columns_.find(name);
    if (it != columns_.end()) return *it;
    const auto result = db_.exec("SELECT a.attname, t.typname FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid"
                                 " WHERE a.attrelid = format('%I.%I', $1::text, $2::text)::regclass"
                                 " AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
                                 {schema.toUtf8(), table.toUtf8()});
    QJsonArray columns;
    for (const auto& row : result.rows) {
        columns.append(QJsonObject{{"name", QString::fromUtf8(row.value(0).value_or(""))},
                                   {"type", QString::fromUtf8(row.value(1).value_or(""))}});
    }
    columns_.insert(name, columns);
    return columns;
}

const QSet<QString>& ChangeFeed::readableColumns(const QString& schema, const QString& table, const QString& role) {
    const QString key = role + '\n' + schema + '.' + table;
    auto it = readable_.find(key);
    if (it != readable_.end()) return *it;
    QSet<QString> names;
    if (isApiRole(role)) {
        const auto result = db_.exec("SELECT a.attname FROM pg_attribute a"
                                     " WHERE a.attrelid = format('%I.%I', $1::text, $2::text)::regclass"
                                     " AND a.attnum > 0 AND NOT a.attisdropped"
                                     " AND has_column_privilege($3, a.attrelid, a.attnum, 'SELECT')",
                                     {schema.toUtf8(), table.toUtf8(), role.toUtf8()});
        for (const auto& row : result.rows) names.insert(QString::fromUtf8(row.value(0).value_or("")));
    }
    return *readable_.insert(key, names);
}

namespace {

QJsonObject only(const QJsonObject& row, const QSet<QString>& columns) {
    QJsonObject out;
    for (auto it = row.begin(); it != row.end(); ++it) {
        if (columns.contains(it.key())) out.insert(it.key(), it.value());
    }
    return out;
}

// The change as a subscriber who may select only those columns sees it.
QByteArray changeDataFor(QJsonObject data, const QSet<QString>& columns) {
    for (const char* part : {"record", "old_record"}) {
        if (data.contains(QLatin1String(part))) data.insert(part, only(data.value(QLatin1String(part)).toObject(), columns));
    }
    QJsonArray shown;
    for (const auto& c : data.value(QLatin1String("columns")).toArray()) {
        if (columns.contains(c.toObject().value(QLatin1String("name")).toString())) shown.append(c);
    }
    data.insert(QStringLiteral("columns"), shown);
    return QJsonDocument(data).toJson(QJsonDocument::Compact);
}

}  // namespace

void ChangeFeed::schedulePushes() {
    if (sliceQueued_) return;
    sliceQueued_ = true;
    // A queued call, not a timer: it runs on the loop's next turn, after the sockets' events.
    QMetaObject::invokeMethod(this, [this] { pushSlice(); }, Qt::QueuedConnection);
}

void ChangeFeed::pushSlice() {
    sliceQueued_ = false;
    for (int n = 0; n < kPushSlice && !pushes_.empty(); ++n) {
        Push push = std::move(pushes_.front());
        pushes_.pop_front();
        if (push.session) push.session->pushChange(push.topic, push.bindingIds, push.dataJson);
    }
    if (!pushes_.empty()) return schedulePushes();
    if (drainAfterPushes_) {
        drainAfterPushes_ = false;
        drain();
    }
}

struct ChangeFeed::Pass {
    struct Change {
        QByteArray id;
        QString schema;
        QString table;
        QString event;
        QJsonObject record;
        QJsonObject oldFull;
        QString committedAt;
        QList<ChangeTarget> targets;
        Identities identities;
        int judged = -1;  // its place among the judged changes; -1: nobody to judge it for
    };
    QList<SqlRow> rows;
    bool readFailed = false;
    std::vector<Change> changes;
    QJsonArray toJudge;  // [{schema, table, row, subscribers}]
    QList<SqlValue> visible;
    bool judgeFailed = false;
    QByteArrayList done;
    bool removed = false;
};

void ChangeFeed::drain() {
    if (passRunning_) {
        passAgain_ = true;
        return;
    }
    if (int(pushes_.size()) >= kMaxWaitingPushes) {
        drainAfterPushes_ = true;
        return;
    }
    passRunning_ = true;
    passAgain_ = false;
    auto pass = std::make_shared<Pass>();
    runThenPost(worker_, this, [this, pass] {
        try {
            pass->rows = workerDb().exec(
                "SELECT id, schema_name, table_name, event, record::text, old_record::text,"
                " to_char(committed_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')"
                " FROM devbackend.realtime_changes ORDER BY id LIMIT " + QByteArray::number(kBatch)).rows;
        } catch (const PgError&) {
            // The database is away or restarting: the queue waits for the next pass.
            pass->readFailed = true;
        }
    }, [this, pass] { onBatch(pass); });
}

PgConnection& ChangeFeed::workerDb() {
    if (!workerDb_) workerDb_ = std::make_unique<PgConnection>(conninfo_);
    return *workerDb_;
}

// Who subscribed to each change, here where the sessions live; then, on the feed's thread,
// which of them may see it, every change of the batch in one statement.
void ChangeFeed::onBatch(std::shared_ptr<Pass> pass) {
    if (pass->readFailed || pass->rows.isEmpty()) return endPass(false);
    pass->changes.reserve(size_t(pass->rows.size()));
    for (const auto& row : pass->rows) {
        Pass::Change& c = pass->changes.emplace_back();
        c.id = row.value(0).value_or("0");
        if (sentNotRemoved_.contains(c.id.toLongLong())) continue;
        c.schema = QString::fromUtf8(row.value(1).value_or(""));
        c.table = QString::fromUtf8(row.value(2).value_or(""));
        c.event = QString::fromUtf8(row.value(3).value_or(""));
        c.record = objectOf(row.value(4));
        c.oldFull = objectOf(row.value(5));
        c.committedAt = QString::fromUtf8(row.value(6).value_or(""));
        // A row is judged by what it is after the change, a removed one by what it was.
        const QJsonObject& judged = c.event == QLatin1String("DELETE") ? c.oldFull : c.record;
        c.targets = realtime_.targetsOf(c.schema, c.table, c.event, judged);
        if (c.targets.isEmpty()) continue;
        c.identities = identitiesOf(c.targets);
        c.judged = int(pass->toJudge.size());
        pass->toJudge.append(QJsonObject{{"schema", c.schema},
                                         {"table", c.table},
                                         {"row", judged},
                                         {"subscribers", QJsonDocument::fromJson(c.identities.json).array()}});
    }
    if (pass->toJudge.isEmpty()) return onJudged(pass);
    runThenPost(worker_, this, [this, pass] {
        const QByteArray all = QJsonDocument(pass->toJudge).toJson(QJsonDocument::Compact);
        try {
            for (const auto& row : workerDb()
                                       .exec("SELECT devbackend.visible_to(format('%I.%I', c->>'schema', c->>'table')::regclass,"
                                             " c->'row', c->'subscribers')"
                                             " FROM jsonb_array_elements($1::jsonb) WITH ORDINALITY AS e(c, n) ORDER BY n",
                                             {all})
                                       .rows) {
                pass->visible.append(row.value(0));
            }
            return;
        } catch (const PgError& e) {
            if (e.sqlState.startsWith("08") || e.sqlState.startsWith("57")) {
                pass->judgeFailed = true;
                return;
            }
        }
        // One change could not be judged (its table is gone): each on its own, so that it
        // alone is dropped and does not hold up the queue.
        pass->visible.clear();
        for (const auto& value : pass->toJudge) {
            const QJsonObject c = value.toObject();
            try {
                pass->visible.append(
                    workerDb()
                        .exec("SELECT devbackend.visible_to(format('%I.%I', $1::text, $2::text)::regclass, $3::jsonb,"
                              " $4::jsonb)",
                              {c.value("schema").toString().toUtf8(), c.value("table").toString().toUtf8(),
                               QJsonDocument(c.value("row").toObject()).toJson(QJsonDocument::Compact),
                               QJsonDocument(c.value("subscribers").toArray()).toJson(QJsonDocument::Compact)})
                        .rows.value(0)
                        .value(0));
            } catch (const PgError& e) {
                // A database that is away must hold the queue up.
                if (e.sqlState.startsWith("08") || e.sqlState.startsWith("57")) {
                    pass->judgeFailed = true;
                    return;
                }
                qWarning("realtime: a change of %s.%s dropped: %s", qPrintable(c.value("schema").toString()),
                         qPrintable(c.value("table").toString()), qPrintable(e.message));
                pass->visible.append(std::nullopt);
            }
        }
    }, [this, pass] { onJudged(pass); });
}

// The pushes, here; then, on the feed's thread, the changes off the queue.
void ChangeFeed::onJudged(std::shared_ptr<Pass> pass) {
    if (pass->judgeFailed) return endPass(false);
    for (Pass::Change& c : pass->changes) {
        if (int(pushes_.size()) >= kMaxWaitingPushes) break;  // the rest once these are out
        pass->done.append(c.id);
        if (c.judged < 0) continue;
        const bool removed = c.event == QLatin1String("DELETE");
        QJsonObject data{{"schema", c.schema}, {"table", c.table}, {"type", c.event}, {"commit_timestamp", c.committedAt},
                         {"errors", QJsonValue::Null}, {"columns", columnsOf(c.schema, c.table)}};
        if (!removed) data.insert("record", c.record);
        if (c.event != QLatin1String("INSERT")) {
            // As with the default replica identity: the old row's keys only.
            QJsonObject keys;
            for (const auto& column : keyColumns(c.schema, c.table)) keys.insert(column, c.oldFull.value(column));
            data.insert("old_record", keys);
        }
        QSet<int> mayRead;
        for (int position : positions(pass->visible.value(c.judged))) mayRead.insert(position - 1);
        // The change's data is written out once per role; each channel adds its topic and bindings.
        QHash<QString, QByteArray> dataOfRole;
        for (qsizetype t = 0; t < c.targets.size(); ++t) {
            const ChangeTarget& target = c.targets[t];
            if (!target.session || !mayRead.contains(c.identities.ofTarget[t])) continue;
            const QSet<QString>& readable = readableColumns(c.schema, c.table, target.role);
            const auto unreadable = [&](const QString& column) { return !readable.contains(column); };
            if (std::any_of(target.filterColumns.begin(), target.filterColumns.end(), unreadable)) continue;
            auto known = dataOfRole.find(target.role);
            if (known == dataOfRole.end()) known = dataOfRole.insert(target.role, changeDataFor(data, readable));
            pushes_.push_back(Push{target.session, target.topic, target.bindingIds, *known});
        }
        sentNotRemoved_.insert(c.id.toLongLong());
    }
    if (!pushes_.empty()) schedulePushes();
    if (pass->done.isEmpty()) {
        drainAfterPushes_ = true;
        return endPass(false);
    }
    runThenPost(worker_, this, [this, pass] {
        try {
            workerDb().exec("DELETE FROM devbackend.realtime_changes WHERE id = ANY ($1::bigint[])",
                            {"{" + pass->done.join(',') + "}"});
            pass->removed = true;
        } catch (const PgError&) {
            // Left sent but queued: the next pass removes them without sending them again.
        }
    }, [this, pass] { onRemoved(pass); });
}

void ChangeFeed::onRemoved(std::shared_ptr<Pass> pass) {
    if (!pass->removed) return endPass(false);
    for (const QByteArray& id : pass->done) sentNotRemoved_.remove(id.toLongLong());
    if (pass->done.size() < pass->rows.size()) {
        drainAfterPushes_ = true;
        return endPass(false);
    }
    endPass(pass->rows.size() >= kBatch);
}

void ChangeFeed::endPass(bool again) {
    passRunning_ = false;
    if (again || passAgain_) drain();
}

}  // namespace velm::devserver
