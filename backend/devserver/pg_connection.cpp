#include "backend/devserver/pg_connection.h"

#include <libpq-fe.h>

#include <cstdio>
#include <vector>

namespace velm::devserver {
namespace {

QString field(const PGresult* result, int code) {
    const char* value = PQresultErrorField(result, code);
    return value ? QString::fromUtf8(value) : QString();
}

// libpq's own text names the socket path and host; it goes to the log, never to clients.
PgError connectionError(PGconn* conn) {
    std::fprintf(stderr, "velm_devserver: database connection: %s\n", PQerrorMessage(conn));
    PgError error;
    error.sqlState = "08006";
    error.message = "The database connection failed";
    return error;
}

}  // namespace

PgConnection::PgConnection(QByteArray conninfo, QByteArray user, QByteArray options)
    : conninfo_(std::move(conninfo)), user_(std::move(user)), options_(std::move(options)) {}

PgConnection::~PgConnection() {
    if (conn_) PQfinish(conn_);
}

void PgConnection::ensureOpen() {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) return;
    if (conn_) PQfinish(conn_);
    std::vector<const char*> keys{"dbname"};
    std::vector<const char*> values{conninfo_.constData()};
    if (!user_.isEmpty()) {
        keys.push_back("user");
        values.push_back(user_.constData());
    }
    if (!options_.isEmpty()) {
        keys.push_back("options");
        values.push_back(options_.constData());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
    if (PQstatus(conn_) != CONNECTION_OK) throw connectionError(conn_);
}

PgResult PgConnection::exec(const QByteArray& sql, const QList<SqlValue>& params) {
    ensureOpen();
    std::vector<const char*> values;
    values.reserve(size_t(params.size()));
    for (const auto& p : params) values.push_back(p ? p->constData() : nullptr);
    const auto run = [&] {
        return PQexecParams(conn_, sql.constData(), int(params.size()), nullptr, values.data(), nullptr, nullptr, 0);
    };
    PGresult* result = run();
    // A connection the server dropped (a restart, say) shows it only on first use. Outside
    // a transaction nothing was done yet: connect afresh and try once more.
    if (PQstatus(conn_) == CONNECTION_BAD && !inTransaction_) {
        PQclear(result);
        ensureOpen();
        result = run();
    }
    auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        PgError error;
        if (result && PQresultErrorField(result, PG_DIAG_SQLSTATE)) {
            error.sqlState = field(result, PG_DIAG_SQLSTATE);
            error.message = field(result, PG_DIAG_MESSAGE_PRIMARY);
            error.detail = field(result, PG_DIAG_MESSAGE_DETAIL);
            error.hint = field(result, PG_DIAG_MESSAGE_HINT);
        } else {
            error = connectionError(conn_);
        }
        PQclear(result);
        throw error;
    }
    PgResult out;
    const int rows = PQntuples(result), cols = PQnfields(result);
    for (int r = 0; r < rows; ++r) {
        SqlRow row;
        for (int c = 0; c < cols; ++c) {
            if (PQgetisnull(result, r, c)) row.append(std::nullopt);
            else row.append(QByteArray(PQgetvalue(result, r, c), PQgetlength(result, r, c)));
        }
        out.rows.append(row);
    }
    out.affected = QByteArray(PQcmdTuples(result)).toLongLong();
    if (sql == "BEGIN") inTransaction_ = true;
    else if (sql == "COMMIT" || sql == "ROLLBACK") inTransaction_ = false;
    PQclear(result);
    return out;
}

void PgConnection::rollbackQuietly() {
    inTransaction_ = false;
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) return;
    PQclear(PQexec(conn_, "ROLLBACK"));
}

}  // namespace velm::devserver
