#include "velm_chat/database/sqlite.h"

#include "velm_chat/database/case_fold_function.h"
#include "velm_chat/database/wal_checkpointer.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QStringEncoder>
#include <QThread>

#include <sqlite3.h>

#include <atomic>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace velm::chat::sqlite {

namespace {
constexpr qsizetype kKeptTextBytes = 16384;

const SqlValue& nullValue() {
    static const SqlValue v;
    return v;
}

// Commits by any connection of this process, counted as they begin: a held file version is
// dropped once the count moves.
std::atomic<quint64> processCommits{0};

int countCommit(void*) {
    processCommits.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}
}  // namespace

SqliteError::SqliteError(int code, const QString& message)
    : std::runtime_error(message.toStdString()), code_(code) {}

qint64 SqlValue::toInteger() const {
    if (auto* i = std::get_if<qint64>(&v_)) return *i;
    if (auto* d = std::get_if<double>(&v_)) return qint64(*d);
    throw SqliteError(SQLITE_MISMATCH, QStringLiteral("expected an integer, got ") + debugText());
}

double SqlValue::toReal() const {
    if (auto* d = std::get_if<double>(&v_)) return *d;
    if (auto* i = std::get_if<qint64>(&v_)) return double(*i);
    throw SqliteError(SQLITE_MISMATCH, QStringLiteral("expected a real, got ") + debugText());
}

const QString& SqlValue::toText() const {
    if (auto* s = std::get_if<QString>(&v_)) return *s;
    throw SqliteError(SQLITE_MISMATCH, QStringLiteral("expected text, got ") + debugText());
}

QString SqlValue::debugText() const {
    if (isNull()) return QStringLiteral("NULL");
    if (auto* i = std::get_if<qint64>(&v_)) return QString::number(*i);
    if (auto* d = std::get_if<double>(&v_)) return QString::number(*d);
    QString s = std::get<QString>(v_);
    return QLatin1Char('\'') + s.replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}

const SqlValue& SqlRow::value(const QString& column) const {
    auto it = index_->constFind(column);
    return it == index_->constEnd() ? nullValue() : values_[size_t(*it)];
}

Statement::Statement(Connection& connection, const QString& sql, bool persistent)
    : connection_(connection), sql_(sql) {
    QByteArray utf8 = sql.toUtf8();
    int rc = sqlite3_prepare_v3(connection_.checked(), utf8.constData(), int(utf8.size()),
                                persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    tracksParameters_ = sqlite3_bind_parameter_count(stmt_) <= 64;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::fail(int rc) const {
    QString msg = QString::fromUtf8(sqlite3_errmsg(connection_.handle()));
    throw SqliteError(rc, QStringLiteral("SqliteException(%1): %2, SQL: %3").arg(rc).arg(msg, sql_));
}

namespace {
// Most bound texts (ids, state names, JSON) are ASCII, whose UTF-8 is the same bytes:
// narrowed unit by unit (sixteen at a time where SSE2 is at hand), without an encoder.
// False, with `out` unspecified, for any other.
bool asciiInto(const QString& text, QByteArray& out) {
    const qsizetype n = text.size();
    out.resize(n);
    const auto* in = reinterpret_cast<const char16_t*>(text.constData());
    char* to = out.data();
    qsizetype i = 0;
    char16_t seen = 0;
#ifdef __SSE2__
    __m128i wide = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
        wide = _mm_or_si128(wide, _mm_or_si128(low, high));
        // Units above 0xff saturate; the text is then not ASCII and the bytes unused.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_packus_epi16(low, high));
    }
    if (i < n && n >= 16) {
        // The last group overlaps the one before: written again with the same bytes.
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + n - 16));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + n - 8));
        wide = _mm_or_si128(wide, _mm_or_si128(low, high));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), _mm_packus_epi16(low, high));
        i = n;
    }
    // Any unit of 0x80 or more sets a bit of 0xff80 in some lane.
    const __m128i over = _mm_and_si128(wide, _mm_set1_epi16(short(0xff80)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(over, _mm_setzero_si128())) != 0xffff) return false;
#endif
    for (; i < n; ++i) {
        seen |= in[i];
        to[i] = char(in[i]);
    }
    return seen < 0x80;
}
}  // namespace

void Statement::bind(int index, const SqlValue& value) {
    if (value.isNull()) {
        bindNull(index);
    } else if (value.isInteger()) {
        bindInteger(index, value.toInteger());
    } else if (value.isReal()) {
        bindReal(index, value.toReal());
    } else {
        bindText(index, value.toText());
    }
}

void Statement::noteBound(int index, bool holdsValue) {
    if (!tracksParameters_) return;
    // SQLite has accepted the index, so it is one of at most 64 parameters.
    const quint64 bit = quint64(1) << (index - 1);
    bound_ |= bit;
    if (holdsValue) {
        held_ |= bit;
    } else {
        held_ &= ~bit;
    }
}

void Statement::bindNull(int index) {
    if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) fail(rc);
    noteBound(index, false);
}

void Statement::bindInteger(int index, qint64 value) {
    if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) fail(rc);
    noteBound(index, true);
}

void Statement::bindReal(int index, double value) {
    if (int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) fail(rc);
    noteBound(index, true);
}

void Statement::bindText(int index, const QString& text) {
    // Kept until the next reset, so SQLite need not copy it.
    if (boundTexts_ == boundText_.size()) boundText_.emplace_back();
    QByteArray& utf8 = boundText_[boundTexts_++];
    if (!asciiInto(text, utf8)) {
        // Three bytes of UTF-8 at most for each UTF-16 unit.
        utf8.resize(text.size() * 3);
        QStringEncoder encoder(QStringEncoder::Utf8);
        char* end = encoder.appendToBuffer(utf8.data(), text);
        utf8.truncate(end - utf8.constData());
        // A lone surrogate: stored as toUtf8 has always written it.
        if (encoder.hasError()) utf8 = text.toUtf8();
    }
    if (utf8.capacity() > kKeptTextBytes) longTextKept_ = true;
    if (int rc = sqlite3_bind_text(stmt_, index, utf8.constData(), int(utf8.size()), SQLITE_STATIC); rc != SQLITE_OK) {
        fail(rc);
    }
    noteBound(index, true);
}

int Statement::parameterCount() const { return sqlite3_bind_parameter_count(stmt_); }

void Statement::bindAll(const SqlParams& params) {
    if (int(params.size()) != sqlite3_bind_parameter_count(stmt_)) {
        throw SqliteError(SQLITE_RANGE, QStringLiteral("%1 parameters given for %2 placeholders, SQL: %3")
                                            .arg(params.size())
                                            .arg(sqlite3_bind_parameter_count(stmt_))
                                            .arg(sql_));
    }
    for (size_t i = 0; i < params.size(); ++i) bind(int(i) + 1, params[i]);
}

void Statement::nullStaleParameters() {
    const quint64 stale = held_ & ~bound_;
    for (int i = 0; i < 64; ++i) {
        if (stale & (quint64(1) << i)) {
            if (int rc = sqlite3_bind_null(stmt_, i + 1); rc != SQLITE_OK) fail(rc);
        }
    }
    held_ &= ~stale;
}

bool Statement::step() {
    if (held_ & ~bound_) nullStaleParameters();
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(rc);
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // Values left bound (a text may point into a buffer freed below) are set to NULL
    // before the next step unless bound again; SQLite reads none of them until then.
    if (tracksParameters_) {
        bound_ = 0;
    } else {
        sqlite3_clear_bindings(stmt_);
    }
    // A long text's buffer is not kept for the statement's life.
    if (longTextKept_) {
        for (size_t i = 0; i < boundTexts_; ++i) {
            if (boundText_[i].capacity() > kKeptTextBytes) boundText_[i] = QByteArray();
        }
        longTextKept_ = false;
    }
    boundTexts_ = 0;
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }

QString Statement::columnName(int i) const { return QString::fromUtf8(sqlite3_column_name(stmt_, i)); }

SqlValue Statement::column(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL:
        return {};
    case SQLITE_INTEGER:
        return SqlValue(qint64(sqlite3_column_int64(stmt_, i)));
    case SQLITE_FLOAT:
        return SqlValue(sqlite3_column_double(stmt_, i));
    default: {
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        return SqlValue(QString::fromUtf8(text, sqlite3_column_bytes(stmt_, i)));
    }
    }
}

SqlValue Statement::column(const QString& name) const {
    for (int i = 0; i < columnCount(); ++i) {
        if (columnName(i) == name) return column(i);
    }
    return {};
}

void Statement::refreshColumnIndex() {
    const int prepared = sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (index_ && prepared == prepareCount_) return;
    auto index = std::make_shared<QHash<QString, int>>();
    for (int i = 0; i < columnCount(); ++i) index->insert(columnName(i), i);
    index_ = std::move(index);
    positions_.clear();
    prepareCount_ = prepared;
}

int Statement::indexOf(const QString& column) {
    refreshColumnIndex();
    return index_->value(column, -1);
}

SqlRow Statement::row() {
    refreshColumnIndex();
    std::vector<SqlValue> values;
    values.reserve(size_t(columnCount()));
    for (int i = 0; i < columnCount(); ++i) values.push_back(column(i));
    return SqlRow(index_, std::move(values));
}

StatementLease::StatementLease(Statement* cached, std::unique_ptr<Statement> own, bool* busy)
    : statement_(own ? own.get() : cached), own_(std::move(own)), busy_(busy) {
    if (busy_) *busy_ = true;
}

StatementLease::StatementLease(StatementLease&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      own_(std::move(other.own_)),
      busy_(std::exchange(other.busy_, nullptr)) {}

StatementLease::~StatementLease() {
    if (!statement_) return;
    statement_->reset();
    if (busy_) *busy_ = false;
}

Connection::Connection(const QString& path, OpenMode mode) : path_(path) {
    QByteArray utf8 = path.toUtf8();
    const int access = mode == OpenMode::readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const auto fail = [&](int rc, const char* what) {
        QString msg = db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QStringLiteral("out of memory");
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError(rc, QStringLiteral("SqliteException(%1): could not %2 %3: %4")
                                  .arg(rc)
                                  .arg(QLatin1String(what), path, msg));
    };
    if (int rc = sqlite3_open_v2(utf8.constData(), &db_, access | SQLITE_OPEN_NOMUTEX, nullptr); rc != SQLITE_OK) {
        fail(rc, "open");
    }
    sqlite3_extended_result_codes(db_, 1);
    if (int rc = addCaseFoldFunction(db_); rc != SQLITE_OK) fail(rc, "set up");
    sqlite3_commit_hook(db_, countCommit, nullptr);
    // A reader must leave a WAL file as it found it: no checkpoint when it closes.
    if (mode == OpenMode::readOnly) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

Connection::~Connection() {
    try {
        close();
    } catch (...) {
    }
}

sqlite3* Connection::checked() const {
    if (!db_) throw SqliteError(SQLITE_MISUSE, QStringLiteral("the database connection is closed"));
    return db_;
}

void Connection::exec(const QString& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(checked(), sql.toUtf8().constData(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        QString msg = QString::fromUtf8(err ? err : sqlite3_errmsg(db_));
        sqlite3_free(err);
        throw SqliteError(rc, QStringLiteral("SqliteException(%1): %2, SQL: %3").arg(rc).arg(msg, sql));
    }
}

qint64 Connection::execute(const QString& sql, const SqlParams& params) {
    auto st = prepared(sql);
    st->bindAll(params);
    while (st->step()) {
    }
    return changes();
}

std::vector<SqlRow> Connection::select(const QString& sql, const SqlParams& params) {
    auto st = prepared(sql);
    st->bindAll(params);
    std::vector<SqlRow> rows;
    while (st->step()) rows.push_back(st->row());
    return rows;
}

Connection::CachedStatement Connection::cacheEntry(const QString& sql) {
    trimCache();
    return CachedStatement{std::make_unique<Statement>(*this, sql, true), std::make_unique<bool>(false)};
}

StatementLease Connection::lease(CachedStatement& entry) {
    if (*entry.busy) return StatementLease(nullptr, std::make_unique<Statement>(*this, entry.statement->sql()), nullptr);
    return StatementLease(entry.statement.get(), nullptr, entry.busy.get());
}

StatementLease Connection::prepared(const QString& sql) {
    // Most texts are literals asked again and again: found by where their characters lie
    // before hashing them all. A cached statement shares its text's characters, so they
    // cannot be freed and reused for another text while it is cached; the comparison
    // guards raw data all the same.
    if (auto it = byAddress_.find(sql.constData()); it != byAddress_.end() && it->second->statement->sql() == sql) {
        return lease(*it->second);
    }
    auto it = bySql_.find(sql);
    if (it == bySql_.end()) {
        auto entry = cacheEntry(sql);
        it = bySql_.try_emplace(sql, std::move(entry)).first;
    }
    if (byAddress_.size() >= kMaxAddresses) byAddress_.clear();
    byAddress_[sql.constData()] = &it->second;
    return lease(it->second);
}

StatementLease Connection::cacheKeyed(const QByteArray& key, const QString& sql) {
    auto entry = cacheEntry(sql);
    return lease(keyed_.try_emplace(key, std::move(entry)).first->second);
}

// Texts built from varying lists (IN (?, ?, ...)) must not grow the cache without bound.
void Connection::trimCache() {
    constexpr size_t kMaxCached = 200;
    if (bySql_.size() + keyed_.size() < kMaxCached) return;
    byAddress_.clear();
    std::erase_if(bySql_, [](const auto& e) { return !*e.second.busy; });
    std::erase_if(keyed_, [](const auto& e) { return !*e.second.busy; });
}

qint64 Connection::changes() const { return sqlite3_changes64(checked()); }
std::optional<Connection::ReadStamp> Connection::readStamp() {
    sqlite3* db = checked();
    if (sqlite3_get_autocommit(db) == 0) return std::nullopt;
    const quint64 commits = processCommits.load(std::memory_order_acquire);
    if (held_->version && held_->version->first == commits) {
        return ReadStamp{sqlite3_total_changes64(db), held_->version->second, commits};
    }
    qint64 version = 0;
    {
        auto st = prepared(QStringLiteral("PRAGMA data_version"));
        if (!st->step()) return std::nullopt;
        version = st->column(0).toInteger();
    }
    holdUntilTurnEnds(commits, version);
    return ReadStamp{sqlite3_total_changes64(db), version, commits};
}

// Held only on the application's thread, whose event loop runs as long as the program; a
// worker thread, whose queued calls may never run, asks the file every time.
void Connection::holdUntilTurnEnds(quint64 commits, qint64 dataVersion) {
    QThread* thread = QThread::currentThread();
    const QCoreApplication* app = QCoreApplication::instance();
    QAbstractEventDispatcher* dispatcher = thread->eventDispatcher();
    if (!app || app->thread() != thread || !dispatcher) {
        held_->version.reset();
        return;
    }
    held_->version = std::make_pair(commits, dataVersion);
    if (held_->turnEndPosted) return;
    held_->turnEndPosted = true;
    QMetaObject::invokeMethod(
        dispatcher,
        [held = std::weak_ptr<HeldVersion>(held_)] {
            if (auto h = held.lock()) {
                h->version.reset();
                h->turnEndPosted = false;
            }
        },
        Qt::QueuedConnection);
}

qint64 Connection::lastInsertRowId() const { return sqlite3_last_insert_rowid(checked()); }
bool Connection::inTransaction() const { return sqlite3_get_autocommit(checked()) == 0; }

void Connection::checkpointInBackground(int thresholdPages) {
    sqlite3* db = checked();
    if (checkpointer_) checkpointer_->detach(db);
    checkpointer_ = std::make_unique<WalCheckpointer>(path_, thresholdPages);
    checkpointer_->attach(db);
}

void Connection::close() {
    if (!db_) return;
    if (checkpointer_) {
        checkpointer_->detach(db_);
        checkpointer_.reset();
    }
    // Finalised first: an unfinalised statement keeps the file open.
    byAddress_.clear();
    bySql_.clear();
    keyed_.clear();
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
        // Unfinalised statements keep it open; close_v2 finishes once they are gone.
        sqlite3_close_v2(db_);
    }
    db_ = nullptr;
    if (rc != SQLITE_OK) throw SqliteError(rc, QStringLiteral("SqliteException(%1): close failed").arg(rc));
}

TransactionGuard::TransactionGuard(Connection& connection) : connection_(connection) {
    connection_.execute(QStringLiteral("BEGIN IMMEDIATE"));
}

TransactionGuard::~TransactionGuard() {
    if (done_ || !connection_.isOpen()) return;
    try {
        connection_.execute(QStringLiteral("ROLLBACK"));
    } catch (...) {
        // A failed statement may already have ended the transaction.
    }
}

void TransactionGuard::commit() {
    connection_.execute(QStringLiteral("COMMIT"));
    done_ = true;
}

QString placeholders(qsizetype count) {
    QString marks;
    for (qsizetype i = 0; i < count; ++i) marks += i == 0 ? QStringLiteral("?") : QStringLiteral(", ?");
    return marks;
}

}  // namespace velm::chat::sqlite
