#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velm::chat::sqlite {

// A failure reported by SQLite; what() holds SQLite's message and the statement's text.
class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const QString& message);
    int code() const { return code_; }

private:
    int code_;
};

// One SQLite value: NULL, INTEGER, REAL or TEXT.
class SqlValue {
public:
    SqlValue() = default;
    SqlValue(std::nullptr_t) {}
    SqlValue(qint64 v) : v_(v) {}
    SqlValue(int v) : v_(qint64(v)) {}
    SqlValue(double v) : v_(v) {}
    SqlValue(bool v) : v_(qint64(v ? 1 : 0)) {}
    SqlValue(QString v) : v_(std::move(v)) {}
    SqlValue(const char* v) : v_(QString::fromUtf8(v)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
    bool isInteger() const { return std::holds_alternative<qint64>(v_); }
    bool isReal() const { return std::holds_alternative<double>(v_); }
    bool isText() const { return std::holds_alternative<QString>(v_); }
    // Conversions throw SqliteError when the value is of another kind (a real reads as an
    // integer and an integer as a real, as SQLite's numeric affinity allows).
    qint64 toInteger() const;
    double toReal() const;
    const QString& toText() const;
    // How the value would look in SQL: NULL, a number, or quoted text (diagnostics).
    QString debugText() const;

    bool operator==(const SqlValue& o) const { return v_ == o.v_; }

private:
    std::variant<std::monostate, qint64, double, QString> v_;
};

using SqlParams = std::vector<SqlValue>;

// The parameter marks of a list of count values: "?, ?, ?".
QString placeholders(qsizetype count);

// One result row: values addressed by result-column name.
class SqlRow {
public:
    SqlRow(std::shared_ptr<const QHash<QString, int>> index, std::vector<SqlValue> values)
        : index_(std::move(index)), values_(std::move(values)) {}
    bool has(const QString& column) const { return index_->contains(column); }
    // The position of a result column, -1 when the row lacks it.
    int indexOf(const QString& column) const { return index_->value(column, -1); }
    // NULL for a column the row lacks.
    const SqlValue& value(const QString& column) const;
    const SqlValue& at(int i) const { return values_.at(size_t(i)); }
    int size() const { return int(values_.size()); }

private:
    std::shared_ptr<const QHash<QString, int>> index_;
    std::vector<SqlValue> values_;
};

class Connection;
class WalCheckpointer;

// How a file is opened: read-write (created when absent), or read-only (it must exist, and
// nothing this connection does, closing included, writes to it).
enum class OpenMode { readWriteCreate, readOnly };

// A prepared statement; reset and rebound for each run. Text bound to it stays valid until
// the next reset.
class Statement {
public:
    Statement(Connection& connection, const QString& sql, bool persistent = false);
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    void bind(int index, const SqlValue& value);  // 1-based
    // The same by kind, with no SqlValue in between.
    void bindNull(int index);
    void bindInteger(int index, qint64 value);
    void bindReal(int index, double value);
    void bindText(int index, const QString& text);
    void bindAll(const SqlParams& params);
    int parameterCount() const;
    // Advances to the next row; false when done.
    bool step();
    void reset();
    int columnCount() const;
    QString columnName(int i) const;
    SqlValue column(int i) const;
    SqlValue at(int i) const { return column(i); }
    // The current row by result-column name.
    SqlValue column(const QString& name) const;
    // The position of a result column, -1 when there is none.
    int indexOf(const QString& column);
    SqlRow row();
    // Positions worked out once per prepared form and key (a row type's schema, say): a
    // schema change re-prepares the statement, and SELECT * may then list other columns.
    template <typename Make>
    const std::vector<int>& positionsFor(const void* key, Make&& make) {
        refreshColumnIndex();
        for (const auto& [k, p] : positions_) {
            if (k == key) return p;
        }
        positions_.emplace_back(key, make());
        return positions_.back().second;
    }
    const QString& sql() const { return sql_; }
    // For reading the current row's columns by kind, straight from SQLite.
    sqlite3_stmt* handle() const { return stmt_; }

private:
    [[noreturn]] void fail(int rc) const;
    void refreshColumnIndex();
    void noteBound(int index, bool holdsValue);
    void nullStaleParameters();
    Connection& connection_;
    sqlite3_stmt* stmt_ = nullptr;
    QString sql_;
    std::shared_ptr<const QHash<QString, int>> index_;
    std::vector<std::pair<const void*, std::vector<int>>> positions_;
    // The UTF-8 of bound texts, one buffer per parameter slot in use; kept (with their
    // capacity) across runs, so a reused statement converts without allocating.
    std::vector<QByteArray> boundText_;
    size_t boundTexts_ = 0;
    bool longTextKept_ = false;
    // A reset leaves the previous run's values in place instead of clearing every
    // parameter: held_ marks the parameters that may still hold a non-NULL value, bound_
    // those bound since the reset. The first step sets to NULL what is held but not bound
    // again. Only for statements of at most 64 parameters; others are cleared on reset.
    bool tracksParameters_ = false;
    quint64 held_ = 0;
    quint64 bound_ = 0;
    int prepareCount_ = -1;
};

// A statement lent out of a connection's cache for one run; reset when the lease ends, so
// no read stays open behind it.
class StatementLease {
public:
    StatementLease(Statement* cached, std::unique_ptr<Statement> own, bool* busy);
    StatementLease(StatementLease&& other) noexcept;
    StatementLease(const StatementLease&) = delete;
    StatementLease& operator=(const StatementLease&) = delete;
    StatementLease& operator=(StatementLease&&) = delete;
    ~StatementLease();
    Statement& operator*() const { return *statement_; }
    Statement* operator->() const { return statement_; }

private:
    Statement* statement_;
    std::unique_ptr<Statement> own_;
    bool* busy_;
};

// An open SQLite database file, used by the thread that opened it.
class Connection {
public:
    // Opens the file (read-write: creating it when absent); ":memory:" for an in-memory database.
    explicit Connection(const QString& path, OpenMode mode = OpenMode::readWriteCreate);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs one or more statements without parameters, ignoring result rows.
    void exec(const QString& sql);
    // Runs one statement with positional parameters; returns the number of changed rows.
    qint64 execute(const QString& sql, const SqlParams& params = {});
    std::vector<SqlRow> select(const QString& sql, const SqlParams& params = {});
    // The statement of this SQL text, prepared once per connection and reused. A statement
    // still in use (a re-entrant run) gets a fresh one-off copy.
    StatementLease prepared(const QString& sql);
    // The same, cached under a caller's key for statements whose text is costly to build;
    // sql() builds the text on the first use of the key.
    template <typename MakeSql>
    StatementLease prepared(const QByteArray& key, MakeSql&& sql) {
        if (auto it = keyed_.find(key); it != keyed_.end()) return lease(it->second);
        return cacheKeyed(key, sql());
    }
    int cachedStatementCount() const { return int(bySql_.size() + keyed_.size()); }
    qint64 changes() const;
    // What a read outside a transaction may be reused under: it differs once this
    // connection has changed a row or another connection has committed. None inside a
    // transaction, whose reads a rollback can undo.
    //
    // Asking the file for its version costs a read transaction, so on the application's
    // thread the answer is held until its event loop next turns, and dropped sooner when
    // any connection of this process commits: a commit elsewhere in the process is seen at
    // once, one from another process at the latest after the current turn.
    struct ReadStamp {
        qint64 ownChanges;
        qint64 dataVersion;
        quint64 processCommits;
        bool operator==(const ReadStamp&) const = default;
    };
    std::optional<ReadStamp> readStamp();
    qint64 lastInsertRowId() const;
    bool inTransaction() const;
    void close();
    bool isOpen() const { return db_ != nullptr; }
    // Checkpoints of this connection's WAL file run on a thread of their own from now on,
    // in place of the automatic one inside the commit that crosses the threshold.
    void checkpointInBackground(int thresholdPages);
    WalCheckpointer* checkpointer() const { return checkpointer_.get(); }
    sqlite3* handle() const { return db_; }
    const QString& path() const { return path_; }

private:
    friend class Statement;
    struct CachedStatement {
        std::unique_ptr<Statement> statement;
        std::unique_ptr<bool> busy;
    };
    sqlite3* checked() const;
    CachedStatement cacheEntry(const QString& sql);
    StatementLease cacheKeyed(const QByteArray& key, const QString& sql);
    StatementLease lease(CachedStatement& entry);
    void trimCache();
    struct HeldVersion {
        std::optional<std::pair<quint64, qint64>> version;  // process commits, data version
        bool turnEndPosted = false;
    };
    void holdUntilTurnEnds(quint64 processCommits, qint64 dataVersion);

    sqlite3* db_ = nullptr;
    QString path_;
    std::shared_ptr<HeldVersion> held_ = std::make_shared<HeldVersion>();
    std::unordered_map<QString, CachedStatement> bySql_;
    // Entries of bySql_ by the address of the text last asked for them.
    static constexpr size_t kMaxAddresses = 400;
    std::unordered_map<const QChar*, CachedStatement*> byAddress_;
    std::unordered_map<QByteArray, CachedStatement> keyed_;
    std::unique_ptr<WalCheckpointer> checkpointer_;
};

// BEGIN IMMEDIATE on construction; rolls back unless commit() ran.
class TransactionGuard {
public:
    explicit TransactionGuard(Connection& connection);
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;
    ~TransactionGuard();
    void commit();

private:
    Connection& connection_;
    bool done_ = false;
};

}  // namespace velm::chat::sqlite
