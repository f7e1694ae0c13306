#pragma once

#include "backend/devserver/catalog.h"
#include "backend/devserver/pg_connection.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace velm::devserver {

class PgConnection;
struct Caller;
struct HttpCall;
struct HttpReply;
struct SqlStatement;

// The table and procedure endpoints under /rest/v1. Each request runs in one
// transaction under the caller's role with its claims set, so row-level security
// decides what it may see and change.
class RestService {
public:
    // db connects as a role that may only become the API roles; catalogDb reads the
    // catalog of the exposed schemas.
    RestService(PgConnection& db, PgConnection& catalogDb, QByteArray secret, QStringList schemas);

    // path: the part after /rest/v1/, "<table>" or "rpc/<name>".
    HttpReply handle(const HttpCall& call, const QString& path);

private:
    HttpReply table(const HttpCall& call, const Caller& caller, const QString& schema, const QString& name);
    HttpReply rpc(const HttpCall& call, const Caller& caller, const QString& schema, const QString& name);
    // Builds with the catalog, loading it afresh once when a name is not found in it.
    SqlStatement build(const std::function<SqlStatement()>& make);
    QList<SqlValue> runAs(const Caller& caller, const HttpCall& call, const SqlStatement& statement,
                          bool single, qint64* affected);

    PgConnection& db_;
    PgConnection& catalogDb_;
    QByteArray secret_;
    QStringList schemas_;
    Catalog catalog_;
    bool catalogLoaded_ = false;
};

}  // namespace velm::devserver
