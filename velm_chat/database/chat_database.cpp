#include "velm_chat/database/chat_database.h"

#include "core/clock.h"
#include "platform/app_folders.h"
#include "platform/private_files.h"
#include "core/async.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/db_flags.h"
#include "velm_chat/database/integrity_checks.h"
#include "velm_chat/database/open_repairs.h"
#include "velm_chat/database/schema_steps.h"
#include "velm_chat/database/table_cascades.h"
#include "velm_chat/database/wal_checkpointer.h"
#include "velm_chat/database/worker_reader.h"
#include "velm_chat/database/write_statements.h"
#include "velm_chat/utils/logger.h"

#include "core/worker.h"
#include "velm_chat/database/account_id.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringList>

#include <mutex>

#include <sqlite3.h>

namespace velm::chat {

namespace {
QString quoted(const QString& name) { return QLatin1Char('"') + name + QLatin1Char('"'); }

const char* const kPragmas[] = {
    "PRAGMA journal_mode = WAL",   "PRAGMA synchronous = NORMAL", "PRAGMA cache_size = -8000",
    "PRAGMA temp_store = MEMORY",  "PRAGMA foreign_keys = ON",    "PRAGMA busy_timeout = 5000",
};
// The history is the owner's alone: the file is made 0600 before SQLite opens it (its
// journal files take the database's mode), and files of an older start are tightened.
void ownerOnly(const QString& path) {
    bool ok = platform::ensurePrivateFile(path);
    for (const char* journal : {"-wal", "-shm", "-journal"}) ok = platform::tightenIfExists(path + QLatin1String(journal)) && ok;
    if (!ok) Logger::warning(QStringLiteral("Chat database file could not be made private: ") + path);
}
thread_local qint64 fullChecks = 0;

// A damaged file must not be upgraded or repaired in place: that would rewrite it and
// label it current. It is closed, set aside with its journal files (the bytes kept) and
// the opening fails.
[[noreturn]] void setAside(std::unique_ptr<sqlite::Connection>& conn, const QString& path, const QStringList& problems) {
    if (conn) conn->close();
    conn.reset();
    const QString aside = path + QStringLiteral(".damaged-") + QString::number(core::clock().nowMs());
    const bool moved = QFile::rename(path, aside);
    for (const char* journal : {"-wal", "-shm"}) {
        if (QFile::exists(path + QLatin1String(journal))) QFile::rename(path + QLatin1String(journal), aside + QLatin1String(journal));
    }
    const QString what = moved ? QStringLiteral("set aside as ") + aside : QStringLiteral("could not be set aside");
    Logger::error(QStringLiteral("Chat database file failed its integrity check and was ") + what,
                  problems.mid(0, 5).join(QStringLiteral("; ")));
    throw std::runtime_error("the chat database file is damaged (" + what.toStdString() + ")");
}

// The file as checked ahead: its and its journal's size and time, and the check's answer.
struct CheckedAhead {
    QString stamp;
    QStringList problems;
};
std::mutex checkedAheadMutex;
QHash<QString, CheckedAhead>& checkedAhead() {
    static QHash<QString, CheckedAhead> checked;
    return checked;
}

QString fileStamp(const QString& path) {
    QString stamp;
    for (const QString& file : {path, path + QStringLiteral("-wal")}) {
        const QFileInfo info(file);
        stamp += QString::number(info.exists() ? info.size() : -1) + QLatin1Char('@') +
                 QString::number(info.exists() ? info.lastModified().toMSecsSinceEpoch() : 0) + QLatin1Char(';');
    }
    return stamp;
}

QStringList quickCheck(sqlite::Connection& conn) {
    QStringList problems;
    for (const auto& row : conn.select(QStringLiteral("PRAGMA quick_check"))) problems << row.at(0).toText();
    return problems;
}

// The check made ahead for the file as it stands now; taken once.
std::optional<QStringList> takeCheckedAhead(const QString& path) {
    std::lock_guard lock(checkedAheadMutex);
    const auto found = checkedAhead().constFind(path);
    if (found == checkedAhead().cend()) return std::nullopt;
    const CheckedAhead checked = *found;
    checkedAhead().remove(path);
    if (checked.stamp != fileStamp(path)) return std::nullopt;
    return checked.problems;
}

// The full check reads every page (seconds on a large history), so it runs only before an
// opening rewrites stored rows: an upgrade, or the one-shot date-time repair.
void requireIntactFile(std::unique_ptr<sqlite::Connection>& conn, const QString& path) {
    std::optional<QStringList> problems = takeCheckedAhead(path);
    if (!problems) {
        ++fullChecks;
        problems = quickCheck(*conn);
    }
    if (*problems != QStringList{QStringLiteral("ok")}) setAside(conn, path, *problems);
}

bool rewritesStoredRows(sqlite::Connection& conn, qint64 version) {
    return version < kChatSchemaVersion || !readDbFlag(conn, kLegacyIntDateTimeConvertedFlag);
}

// What SQLite answers when the pages it reads are not a sound database.
bool isDamage(const sqlite::SqliteError& e) {
    const int primary = e.code() & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}
}  // namespace

qint64 chatDatabaseFullChecks() { return fullChecks; }

QCoro::Task<> checkChatDatabaseAhead(AccountId account) {
    const QString path =
        QDir(platform::AppFolders::instance().applicationSupport()).filePath(chatDatabaseFileName(account));
    if (!QFileInfo(path).isFile()) co_return;
    auto check = [path]() {
        try {
            QStringList problems;
            {
                WorkerReader reader(path);
                const qint64 version = reader.select(QStringLiteral("PRAGMA user_version")).front().at(0).toInteger();
                if (version == 0 || !rewritesStoredRows(reader, version)) return false;
                problems = quickCheck(reader);
            }
            // Stamped once the reader is gone, with whatever journal its opening left.
            std::lock_guard lock(checkedAheadMutex);
            checkedAhead().insert(path, CheckedAhead{fileStamp(path), problems});
            return true;
        } catch (...) {
            return false;  // the opening runs its own check
        }
    };
    co_await core::runOnWorker(std::move(check));
}

ChatDatabase::ChatDatabase(AccountId account)
    : account_(std::move(account)), updates_(std::make_shared<TableUpdates>()) {}

ChatDatabase::~ChatDatabase() = default;

sqlite::Connection& ChatDatabase::connection() {
    // Closed at the end of its session: a task still holding it is refused as that session is.
    if (closed_) throw NoChatSession::instance();
    if (openError_) std::rethrow_exception(openError_);
    if (opening_) throw std::logic_error("the chat database was asked for during its own opening");
    if (!connection_) {
        opening_ = true;
        bool backfillDue = false;
        try {
            backfillDue = open();
        } catch (...) {
            opening_ = false;
            openError_ = std::current_exception();
            connection_.reset();
            throw;
        }
        opening_ = false;
        // Open from here on: a query that arrives while the backfill waits uses this connection.
        if (backfillDue) core::start(backfillOriginDeviceIdWhenKnown(weak_from_this()), QStringLiteral("origin device backfill"));
    }
    return *connection_;
}

bool ChatDatabase::open() {
    const QString folder = platform::AppFolders::instance().applicationSupport();
    const QString fileName = chatDatabaseFileName(account_);
    if (!platform::ensurePrivateFolder(folder)) throw std::runtime_error("could not create the folder " + folder.toStdString());
    SchemaSteps& steps = SchemaSteps::instance();
    steps.adoptLegacyDatabaseIfNeeded(account_);
    ownerOnly(QDir(folder).filePath(fileName));
    Logger::info(QStringLiteral("Opening chat database file: ") + fileName);
    auto conn = std::make_unique<sqlite::Connection>(QDir(folder).filePath(fileName));
    for (const char* pragma : kPragmas) conn->exec(QString::fromLatin1(pragma));
    conn->checkpointInBackground(sqlite::WalCheckpointer::kThresholdPages);
    Logger::info(QStringLiteral("Standard SQLite database initialized successfully"));
    const QString path = QDir(folder).filePath(fileName);
    qint64 version = 0;
    bool backfillDue = false;
    // A current file's damage shows in SQLite's own reads of the opening; a read that meets
    // it sets the file aside as the full check would.
    try {
        version = conn->select(QStringLiteral("PRAGMA user_version")).front().at(0).toInteger();
        if (version != 0 && rewritesStoredRows(*conn, version)) requireIntactFile(conn, path);
        if (version == 0) {
            steps.create(*conn, account_);
        } else if (version < kChatSchemaVersion) {
            steps.upgrade(*conn, account_, int(version));
        }
        backfillDue = steps.open(*conn, account_, version == 0);
        if (version != kChatSchemaVersion) conn->exec(QStringLiteral("PRAGMA user_version = %1").arg(kChatSchemaVersion));
    } catch (const sqlite::SqliteError& e) {
        if (!conn || !isDamage(e)) throw;
        setAside(conn, path, {QString::fromUtf8(e.what())});
    }
    connection_ = std::move(conn);
    return backfillDue;
}

void ChatDatabase::close() {
    closed_ = true;
    if (connection_) {
        auto conn = std::move(connection_);
        conn->close();
    }
}

qint64 ChatDatabase::execute(const QString& sql, const sqlite::SqlParams& params) {
    return connection().execute(sql, params);
}

std::vector<sqlite::SqlRow> ChatDatabase::select(const QString& sql, const sqlite::SqlParams& params) {
    return connection().select(sql, params);
}

bool ChatDatabase::hasRow(const QString& sql, const sqlite::SqlParams& params) {
    auto st = connection().prepared(sql);
    st->bindAll(params);
    return st->step();
}


qint64 ChatDatabase::writeInsert(const TableSchema& table, const ColumnValues& values, const ValueText& valueText,
                                 bool upsert) {
    requireValid(table, values, true, valueText);
    const qint64 rowId = write_statements::insert(connection(), table, values, upsert);
    noteWritten(table.name);
    return rowId;
}

qint64 ChatDatabase::writeUpdate(const TableSchema& table, const ColumnValues& values, const ValueText& valueText,
                                 const Filter& where) {
    requireValid(table, values, false, valueText);
    // Nothing present: no SQL runs, not even the opening.
    if (values.empty()) return 0;
    const qint64 changed = write_statements::update(connection(), table, values, where);
    if (changed > 0) noteWritten(table.name);
    return changed;
}

qint64 ChatDatabase::deleteWhere(const TableSchema& table, const Filter& where) {
    qint64 changed =
        connection().execute(QStringLiteral("DELETE FROM %1 WHERE %2").arg(quoted(table.name), where.sql), where.params);
    if (changed > 0) noteWritten(withDeleteCascades({table.name}));
    return changed;
}

// A notice of unknown kind may stand for a delete, so it wakes the cascaded tables too.
void ChatDatabase::markTablesUpdated(const QSet<QString>& tables) { noteWritten(withDeleteCascades(tables)); }

// Inside a transaction a row write only adds its table to the pending set (no set per row).
void ChatDatabase::noteWritten(const QString& table) {
    if (transactionDepth_ > 0) {
        pendingTables_.insert(table);
        return;
    }
    updates_->notify({table});
}

void ChatDatabase::noteWritten(const QSet<QString>& tables) {
    if (transactionDepth_ > 0) {
        pendingTables_.unite(tables);
        return;
    }
    updates_->notify(tables);
}

void ChatDatabase::notifyTablesChanged() { markTablesUpdated({QStringLiteral("messages"), QStringLiteral("chats")}); }

ChatDatabase::TransactionScope::TransactionScope(ChatDatabase& db) : db_(db) {
    guard_ = std::make_unique<sqlite::TransactionGuard>(db_.connection());
    ++db_.transactionDepth_;
}

ChatDatabase::TransactionScope::~TransactionScope() {
    --db_.transactionDepth_;
    if (!committed_) db_.pendingTables_.clear();
}

void ChatDatabase::TransactionScope::commit() {
    guard_->commit();
    committed_ = true;
    // notify() only schedules re-runs, so nothing runs inside the finished transaction.
    db_.updates_->notify(std::exchange(db_.pendingTables_, {}));
}

}  // namespace velm::chat
