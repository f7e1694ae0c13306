#include "backend/devserver/change_feed.h"

#include "backend/devserver/caller.h"
#include "backend/devserver/phoenix_message.h"
#include "backend/devserver/pg_connection.h"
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
    : QObject(parent), conninfo_(std::move(conninfo)), db_(ownerDb), realtime_(realtime) {}

ChangeFeed::~ChangeFeed() { dropListener(); }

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

int ChangeFeed::drain() {
    int taken = 0;
    if (int(pushes_.size()) >= kMaxWaitingPushes) {
        drainAfterPushes_ = true;
        return 0;
    }
    try {
        for (;;) {
            const auto batch = db_.exec(
                "SELECT id, schema_name, table_name, event, record::text, old_record::text,"
                " to_char(committed_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')"
                " FROM devbackend.realtime_changes ORDER BY id LIMIT " + QByteArray::number(kBatch));
            if (batch.rows.isEmpty()) break;
            QByteArrayList done;
            QList<qint64> ids;
            for (const auto& row : batch.rows) {
                if (int(pushes_.size()) >= kMaxWaitingPushes) break;  // the rest once these are out
                done.append(row.value(0).value_or("0"));
                const qint64 changeId = done.last().toLongLong();
                ids.append(changeId);
                if (sentNotRemoved_.contains(changeId)) continue;
                const QString schema = QString::fromUtf8(row.value(1).value_or(""));
                const QString table = QString::fromUtf8(row.value(2).value_or(""));
                const QString event = QString::fromUtf8(row.value(3).value_or(""));
                const QJsonObject record = objectOf(row.value(4));
                const QJsonObject oldFull = objectOf(row.value(5));
                const bool removed = event == QLatin1String("DELETE");
                // A row is judged by what it is after the change, a removed one by what it was.
                const QJsonObject judged = removed ? oldFull : record;
                const QList<ChangeTarget> targets = realtime_.targetsOf(schema, table, event, judged);
                if (targets.isEmpty()) continue;
                const Identities identities = identitiesOf(targets);
                const QByteArray& subscribers = identities.json;
                PgResult visible;
                try {
                    visible = db_.exec("SELECT devbackend.visible_to(format('%I.%I', $1::text, $2::text)::regclass,"
                                       " $3::jsonb, $4::jsonb)",
                                       {schema.toUtf8(), table.toUtf8(), QJsonDocument(judged).toJson(QJsonDocument::Compact),
                                        subscribers});
                } catch (const PgError& e) {
                    // A change that can never be judged (its table is gone) must not hold up
                    // the queue; a database that is away must.
                    if (e.sqlState.startsWith("08") || e.sqlState.startsWith("57")) throw;
                    qWarning("realtime: change %lld of %s.%s dropped: %s", changeId, qPrintable(schema), qPrintable(table),
                             qPrintable(e.message));
                    continue;
                }
                QJsonObject data{{"schema", schema}, {"table", table}, {"type", event},
                                 {"commit_timestamp", QString::fromUtf8(row.value(6).value_or(""))},
                                 {"errors", QJsonValue::Null}, {"columns", columnsOf(schema, table)}};
                if (!removed) data.insert("record", record);
                if (event != QLatin1String("INSERT")) {
                    // As with the default replica identity: the old row's keys only.
                    QJsonObject keys;
                    for (const auto& column : keyColumns(schema, table)) keys.insert(column, oldFull.value(column));
                    data.insert("old_record", keys);
                }
                QSet<int> mayRead;
                for (int position : positions(visible.rows.value(0).value(0))) mayRead.insert(position - 1);
                // The change's data is written out once per role; each channel adds its topic and bindings.
                QHash<QString, QByteArray> dataOfRole;
                for (qsizetype t = 0; t < targets.size(); ++t) {
                    const ChangeTarget& target = targets[t];
                    if (!target.session || !mayRead.contains(identities.ofTarget[t])) continue;
                    const QSet<QString>& readable = readableColumns(schema, table, target.role);
                    const auto unreadable = [&](const QString& c) { return !readable.contains(c); };
                    if (std::any_of(target.filterColumns.begin(), target.filterColumns.end(), unreadable)) continue;
                    auto known = dataOfRole.find(target.role);
                    if (known == dataOfRole.end()) known = dataOfRole.insert(target.role, changeDataFor(data, readable));
                    pushes_.push_back(Push{target.session, target.topic, target.bindingIds, *known});
                }
                sentNotRemoved_.insert(changeId);
            }
            db_.exec("DELETE FROM devbackend.realtime_changes WHERE id = ANY ($1::bigint[])",
                     {"{" + done.join(',') + "}"});
            for (qint64 id : ids) sentNotRemoved_.remove(id);
            taken += int(done.size());
            if (done.size() < batch.rows.size()) {
                drainAfterPushes_ = true;
                break;
            }
            if (batch.rows.size() < kBatch) break;
        }
    } catch (const PgError&) {
        // The database is away or restarting: the queue waits for the next pass.
    }
    if (!pushes_.empty()) schedulePushes();
    return taken;
}

}  // namespace velm::devserver
