#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <stdexcept>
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

// A prepared statement; reset and rebound for each run.
class Statement {
public:
    Statement(Connection& connection, const QString& sql);
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    void bind(int index, const SqlValue& value);  // 1-based
    void bindAll(const SqlParams& params);
    // Advances to the next row; false when done.
    bool step();
    void reset();
    int columnCount() const;
    QString columnName(int i) const;
    SqlValue column(int i) const;
    // The current row by result-column name.
    SqlValue column(const QString& name) const;
    SqlRow row();
    const QString& sql() const { return sql_; }

private:
    [[noreturn]] void fail(int rc) const;
    Connection& connection_;
    sqlite3_stmt* stmt_ = nullptr;
    QString sql_;
    std::shared_ptr<const QHash<QString, int>> index_;
};

// An open SQLite database file, used by the thread that opened it.
class Connection {
public:
    // Opens (creating when absent) the file; ":memory:" for an in-memory database.
    explicit Connection(const QString& path);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs one or more statements without parameters, ignoring result rows.
    void exec(const QString& sql);
    // Runs one statement with positional parameters; returns the number of changed rows.
    qint64 execute(const QString& sql, const SqlParams& params = {});
    std::vector<SqlRow> select(const QString& sql, const SqlParams& params = {});
    qint64 changes() const;
    qint64 lastInsertRowId() const;
    bool inTransaction() const;
    void close();
    bool isOpen() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }
    const QString& path() const { return path_; }

private:
    friend class Statement;
    sqlite3* checked() const;
    sqlite3* db_ = nullptr;
    QString path_;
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
