#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <exception>
#include <optional>
#include <type_traits>

struct pg_conn;

namespace velm::devserver {

using SqlValue = std::optional<QByteArray>;  // text form; nullopt is NULL
using SqlRow = QList<SqlValue>;

struct PgError : std::exception {
    QString sqlState;
    QString message;
    QString detail;
    QString hint;
    const char* what() const noexcept override { return "PgError"; }
};

struct PgResult {
    QList<SqlRow> rows;
    qint64 affected = 0;
};

// One blocking libpq connection; statements take text parameters only.
class PgConnection {
public:
    // conninfo is a libpq connection string; user, when given, replaces its user, and
    // options, when given, its server options ("-c name=value ...").
    PgConnection(QByteArray conninfo, QByteArray user = {}, QByteArray options = {});
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Connects, or reconnects a broken connection; throws PgError when it cannot.
    void ensureOpen();
    // Runs one statement; throws PgError with the server's fields on failure. Outside a
    // transaction a broken connection is reopened and the statement tried once more.
    PgResult exec(const QByteArray& sql, const QList<SqlValue>& params = {});
    // Runs the callback inside BEGIN/COMMIT, rolling back when it throws.
    template <typename F>
    auto transaction(F&& body) {
        exec("BEGIN");
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                exec("COMMIT");
            } else {
                auto result = body();
                exec("COMMIT");
                return result;
            }
        } catch (...) {
            rollbackQuietly();
            throw;
        }
    }
    void rollbackQuietly();

private:
    QByteArray conninfo_;
    QByteArray user_;
    QByteArray options_;
    pg_conn* conn_ = nullptr;
    bool inTransaction_ = false;
};

}  // namespace velm::devserver
