/*
 * Answers REST calls on tables and procedures: it identifies the caller, settles the schema, turns
 * the request into SQL and runs that under the caller's role. handle() does the first two steps
 * and passes on to table() or rpc(), which both build their statement through build() and run it
 * through runAs(). Building needs the shared catalog, so that is loaded before either is entered.
 * Failures travel as ApiError exceptions up to handle(), which turns them into replies; database
 * errors of the caller's statement become ApiErrors in runAs().
 */
#include "backend/devserver/rest_service.h"

#include "backend/devserver/api_error.h"
#include "backend/devserver/caller.h"
#include "backend/devserver/http_exchange.h"
#include "backend/devserver/pg_connection.h"
#include "backend/devserver/rest_query.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace velm::devserver {
namespace {

struct Preferences {
    bool representation = false;
    bool exactCount = false;
    Conflict conflict = Conflict::Error;
};

// Goes through all headers, since prefer may be sent more than once and each may hold a
// comma-separated list. A later item overrides an earlier one on the same subject, and unknown
// items are passed over.
Preferences preferences(const HttpCall& call) {
    Preferences p;
    for (const auto& header : call.headers) {
        if (header.first.compare("prefer", Qt::CaseInsensitive) != 0) continue;
        for (const auto& raw : header.second.split(',')) {
            const QByteArray item = raw.trimmed();
            if (item == "return=representation") p.representation = true;
            else if (item == "return=minimal") p.representation = false;
            else if (item == "count=exact" || item == "count=planned" || item == "count=estimated") p.exactCount = true;
            else if (item == "resolution=merge-duplicates") p.conflict = Conflict::Merge;
            else if (item == "resolution=ignore-duplicates") p.conflict = Conflict::Ignore;
        }
    }
    return p;
}

// True when the client wants one bare object instead of an array; runAs() then insists on exactly
// one row.
bool wantsSingle(const HttpCall& call) {
    return call.header("accept").contains("application/vnd.pgrst.object+json");
}

// The HTTP status the backend gives a database error.
int statusOf(const QString& state, const QString& role) {
    // "PTxyz": a procedure that names its HTTP status itself.
    if (state.size() == 5 && state.startsWith("PT")) {
        // "PT409" gives 409. A number outside 400 to 599, as in "PT200", falls through the checks
        // below to the final 400.
        bool ok = false;
        const int status = state.mid(2).toInt(&ok);
        if (ok && status >= 400 && status <= 599) return status;
    }
    // For anon, signing in may still help, hence 401; another role is simply not allowed, hence
    // 403.
    if (state == "42501") return role == "anon" ? 401 : 403;
    // Exact states must be tested before the class prefixes further down: 23505 gives 409 here,
    // while the "23" class would make it 400, and P0001 gives 400 before the "P0" class can make
    // it 500.
    if (state == "23505" || state == "23503" || state == "40001" || state == "40P01") return 409;
    if (state == "42P01" || state == "42883") return 404;
    if (state == "25006") return 405;
    if (state == "P0001") return 400;
    if (state.startsWith("08") || state.startsWith("53")) return 503;
    if (state.startsWith("22") || state.startsWith("23") || state.startsWith("42")) return 400;
    if (state.startsWith("54")) return 413;
    if (state.startsWith("0L") || state.startsWith("0P") || state.startsWith("28")) return 403;
    if (state.startsWith("P0") || state.startsWith("XX") || state.startsWith("57") || state.startsWith("58") ||
        state.startsWith("55") || state.startsWith("F0") || state.startsWith("HV") || state.startsWith("09")) {
        return 500;
    }
    return 400;
}

ApiError callerError(Caller::Failure failure) {
    switch (failure) {
    case Caller::Failure::NoApiKey:
        return ApiError(401, "PGRST301", "No API key found in request", {},
                        "No `apikey` request header or url param was found.");
    case Caller::Failure::BadApiKey: return ApiError(401, "PGRST301", "Invalid API key");
    case Caller::Failure::ExpiredToken: return ApiError(401, "PGRST303", "JWT expired");
    case Caller::Failure::BadRole: return ApiError(401, "PGRST301", "JWT role is not allowed");
    default: return ApiError(401, "PGRST301", "JWT could not be verified");
    }
}

// An empty body counts as {}, so a function without arguments can be called with no body at all.
QJsonDocument parseBody(const QByteArray& body) {
    QJsonParseError error;
    auto doc = QJsonDocument::fromJson(body.isEmpty() ? QByteArray("{}") : body, &error);
    if (error.error != QJsonParseError::NoError) {
        throw ApiError(400, "PGRST102", "Empty or invalid json", error.errorString());
    }
    return doc;
}

// Gathers the union of the rows' keys in order of first appearance: [{"a":1},{"a":3,"b":2}] gives
// a, b. A row may therefore lack some of the resulting columns.
QStringList keysOf(const QJsonArray& rows) {
    QStringList keys;
    for (const auto& row : rows) {
        if (!row.isObject()) throw ApiError(400, "PGRST102", "All object keys must match", "each row must be an object");
        for (const auto& k : row.toObject().keys()) {
            if (!keys.contains(k)) keys.append(k);
        }
    }
    return keys;
}

QByteArray contentRange(qint64 offset, qint64 count, std::optional<qint64> total) {
    const QByteArray totalText = total ? QByteArray::number(*total) : QByteArray("*");
    if (count == 0) return "*/" + totalText;
    return QByteArray::number(offset) + '-' + QByteArray::number(offset + count - 1) + '/' + totalText;
}

}  // namespace

RestService::RestService(PgConnection& db, PgConnection& catalogDb, QByteArray secret, QStringList schemas)
    : db_(db), catalogDb_(catalogDb), secret_(std::move(secret)), schemas_(std::move(schemas)) {}

HttpReply RestService::handle(const HttpCall& call, const QString& path) {
    try {
        const Caller caller = identifyCaller(call, secret_);
        if (caller.failure != Caller::Failure::None) throw callerError(caller.failure);
        const bool reading = call.method == "GET" || call.method == "HEAD";
        QString schema = QString::fromUtf8(call.header(reading ? "accept-profile" : "content-profile"));
        // Without a profile header the first configured schema is the default.
        if (schema.isEmpty()) schema = schemas_.value(0);
        if (!schemas_.contains(schema)) {
            throw ApiError(406, "PGRST106", "The schema must be one of the following: " + schemas_.join(", "),
                           {}, {});
        }
        // The flag is set after load() returns, so a load that throws is tried again by the next
        // request.
        if (!catalogLoaded_) {
            catalog_.load(catalogDb_, schemas_);
            catalogLoaded_ = true;
        }
        if (path.startsWith("rpc/")) return rpc(call, caller, schema, path.mid(4));
        if (path.isEmpty() || path.contains('/')) throw ApiError(404, "PGRST205", "Not found");
        return table(call, caller, schema, path);
    } catch (const ApiError& e) {
        return e.toReply();
    } catch (const PgError& e) {
        // The caller's own statement does not end up here, as runAs() has already converted its
        // errors; this covers, for one, a failing catalog load. Class 08 is a lost or refused
        // connection, hence 503.
        return ApiError(e.sqlState.startsWith("08") ? 503 : 500, e.sqlState, e.message, e.detail, e.hint).toReply();
    }
}

SqlStatement RestService::build(const std::function<SqlStatement()>& make) {
    // Errors that can mean the catalog is older than the schema, such as a table or column added
    // since the last load. Other errors would come out the same after a reload and are passed on
    // at once.
    static const QStringList kCatalogMisses{"PGRST200", "PGRST202", "PGRST204", "PGRST205", "42703"};
    try {
        return make();
    } catch (const ApiError& e) {
        if (!kCatalogMisses.contains(e.code)) throw;
        catalog_.load(catalogDb_, schemas_);
        // make may thus run twice and must start from scratch each time. An error of this second
        // run goes to the client.
        return make();
    }
}

QList<SqlValue> RestService::runAs(const Caller& caller, const HttpCall& call, const SqlStatement& statement,
                                   bool single, qint64* affected) {
    try {
        return db_.transaction([&] {
            const QByteArray claims = QJsonDocument(caller.claims).toJson(QJsonDocument::Compact);
            // The last argument of set_config, true, limits the settings to this transaction, so
            // the role and claims do not leak into the next request on this connection. If
            // require_live_caller raises an error, the statement below is not run.
            db_.exec("SELECT public.require_live_caller($5, $6), set_config('role', $1, true),"
                     " set_config('request.jwt.claims', $2, true), set_config('request.method', $3, true),"
                     " set_config('request.path', $4, true)",
                     {caller.role.toUtf8(), claims, call.method, call.path.toUtf8(), caller.sessionId(),
                      caller.userId()});
            auto result = db_.exec(statement.sql, statement.params);
            *affected = result.affected;
            // A statement without result rows, such as a bare insert, leaves this list empty; the
            // reads of row below therefore check its size first.
            QList<SqlValue> row = result.rows.value(0);
            if (single) {
                // Column 1 holds the row count of a statement that answers rows; a bare one is
                // judged by the rows it changed.
                const qint64 count = row.size() > 1 && row[1] ? row[1]->toLongLong() : result.affected;
                // Checked inside the transaction, before it can commit: a change that hits 3 rows
                // when one object was asked for ends in this error.
                if (count != 1) {
                    throw ApiError(406, "PGRST116", "Cannot coerce the result to a single JSON object",
                                   QString("The result contains %1 rows").arg(count));
                }
            }
            return row;
        });
    } catch (const PgError& e) {
        throw ApiError(statusOf(e.sqlState, caller.role), e.sqlState, e.message, e.detail, e.hint);
    }
}

HttpReply RestService::table(const HttpCall& call, const Caller& caller, const QString& schema, const QString& name) {
    const Preferences prefer = preferences(call);
    const bool single = wantsSingle(call);
    std::unique_ptr<RestQuery> query;
    // Creates a new RestQuery on each attempt, because the query gathers parameters and resolves
    // its names against the catalog as it was at that moment.
    auto make = [&](auto statementOf) {
        return build([&] {
            query = std::make_unique<RestQuery>(catalog_, schema, name, call.query);
            return statementOf(*query);
        });
    };
    // Reads answer rows whatever the prefer header says; writes do so on request.
    const bool representation = prefer.representation || call.method == "GET" || call.method == "HEAD";
    SqlStatement statement;
    int status = 200;
    if (call.method == "GET" || call.method == "HEAD") {
        statement = make([&](RestQuery& q) { return q.read(prefer.exactCount); });
    } else if (call.method == "POST") {
        const auto doc = parseBody(call.body);
        // A single object is treated as a list of one, so both forms take the same insert path.
        const QJsonArray rows = doc.isArray() ? doc.array() : QJsonArray{doc.object()};
        InsertRequest request{QJsonDocument(rows).toJson(QJsonDocument::Compact), keysOf(rows), prefer.conflict, {}};
        const QString onConflict = call.queryValue("on_conflict");
        if (!onConflict.isEmpty()) {
            for (const auto& c : onConflict.split(',')) request.conflictColumns.append(c.trimmed());
        }
        // With no rows there is nothing to insert, and the reply is given without touching the
        // database.
        if (rows.isEmpty()) return HttpReply::rawJson(201, prefer.representation ? "[]" : "");
        statement = make([&](RestQuery& q) { return q.insert(request, representation); });
        status = 201;
    } else if (call.method == "PATCH") {
        const auto doc = parseBody(call.body);
        if (!doc.isObject()) throw ApiError(400, "PGRST102", "Empty or invalid json", "the body must be an object");
        const QStringList columns = doc.object().keys();
        // An empty object changes no column, so there is no UPDATE to build.
        if (columns.isEmpty()) return representation ? HttpReply::rawJson(200, "[]") : HttpReply::empty(204);
        statement = make([&](RestQuery& q) {
            return q.update(QJsonDocument(doc.object()).toJson(QJsonDocument::Compact), columns, representation);
        });
    } else if (call.method == "DELETE") {
        statement = make([&](RestQuery& q) { return q.remove(representation); });
    } else {
        throw ApiError(405, "PGRST117", "Unsupported HTTP method: " + QString::fromLatin1(call.method));
    }
    qint64 affected = 0;
    const QList<SqlValue> row = runAs(caller, call, statement, single, &affected);
    const qint64 count = representation && row.size() > 1 && row[1] ? row[1]->toLongLong() : affected;
    std::optional<qint64> total;
    // The total is read from a fourth column if the statement answered one; otherwise the number
    // of rows handled stands in for it.
    if (prefer.exactCount) total = row.size() > 3 && row[3] ? row[3]->toLongLong() : count;
    // A missing or non-numeric offset gives 0.
    const qint64 offset = call.queryValue("offset").toLongLong();

    HttpReply reply;
    if (!representation) {
        reply = HttpReply::empty(status == 201 ? 201 : 204);
    } else {
        // Column 2 is the first row alone, column 0 the array of all rows.
        const SqlValue body = single ? row.value(2) : row.value(0);
        reply = HttpReply::rawJson(status, body.value_or("[]"));
    }
    if (call.method == "GET" || call.method == "HEAD") {
        reply.headers.append({"Content-Range", contentRange(offset, count, total)});
        // HEAD runs the same query as GET, so its Content-Range matches; the body is dropped last.
        if (call.method == "HEAD") reply.body.clear();
    } else if (total) {
        reply.headers.append({"Content-Range", "*/" + QByteArray::number(*total)});
    }
    return reply;
}

HttpReply RestService::rpc(const HttpCall& call, const Caller& caller, const QString& schema, const QString& name) {
    if (call.method != "POST") throw ApiError(405, "PGRST101", "Only POST calls of functions are supported");
    const auto doc = parseBody(call.body);
    if (!doc.isObject()) throw ApiError(400, "PGRST102", "Empty or invalid json", "the arguments must be an object");
    bool returnsVoid = false;
    const QByteArray args = QJsonDocument(doc.object()).toJson(QJsonDocument::Compact);
    // rpcCall() sets returnsVoid while it picks the function, so the flag is valid once build()
    // has returned.
    const SqlStatement statement =
        build([&] { return rpcCall(catalog_, schema, name, args, doc.object().keys(), &returnsVoid); });
    qint64 affected = 0;
    const QList<SqlValue> row = runAs(caller, call, statement, wantsSingle(call), &affected);
    // Tested after runAs(), since a void function is called for its effect.
    if (returnsVoid) return HttpReply::empty(204);
    const SqlValue body = wantsSingle(call) ? row.value(2) : row.value(0);
    // An SQL null as the result becomes the JSON value null.
    return HttpReply::rawJson(200, body.value_or("null"));
}

}  // namespace velm::devserver
