/*
 * Collects a table query step by step and sends it. The chained methods only record the method,
 * parameters, body and preferences; request() turns that state into an HTTP request, and run()
 * sends it and applies the one-row rule. Filters may come in any order, but select() reads the
 * current method, so its place relative to a write matters. sendPostgrest and responseData also
 * serve remote-procedure calls.
 */
#include "supabase/postgrest_query.h"

#include "supabase/error_mapping.h"
#include "supabase/errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <stdexcept>

namespace velm::supabase {

namespace {

using namespace postgrest_filter;

QString countName(CountMode m) {
    switch (m) {
    case CountMode::exact: return QStringLiteral("exact");
    case CountMode::planned: return QStringLiteral("planned");
    case CountMode::estimated: return QStringLiteral("estimated");
    }
    return {};
}

// Blanks outside double quotes mean nothing to the server; drop them as its clients do.
QString cleanColumns(const QString& columns) {
    QString out;
    bool quoted = false;
    for (QChar c : columns) {
        if (c.isSpace() && !quoted) continue;
        // The quotes themselves are kept, so `id, "my col"` becomes `id,"my col"`.
        if (c == QLatin1Char('"')) quoted = !quoted;
        out += c;
    }
    return out;
}

std::optional<qint64> countFrom(const HttpResponse& response) {
    const QByteArray range = response.header("Content-Range");
    const int slash = range.indexOf('/');
    if (slash < 0) return std::nullopt;
    bool ok = false;
    const qint64 n = range.mid(slash + 1).toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

}  // namespace

QByteArray encodeQuery(const QList<QPair<QString, QString>>& params) {
    QByteArray out;
    for (const auto& [k, v] : params) {
        if (!out.isEmpty()) out += '&';
        // Keys and values are encoded separately, so a value "eq.a&b" goes out as "eq.a%26b" and
        // can't start another parameter. Repeated keys stay, in their order.
        out += QUrl::toPercentEncoding(k) + '=' + QUrl::toPercentEncoding(v);
    }
    return out;
}

QUrl restPath(const QUrl& restUrl, const QString& prefix, const QString& name) {
    // Names are a single path segment: slashes, dots and percent signs are refused, so a name
    // can't lead to another path.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]+$"));
    if (!re.match(name).hasMatch()) throw std::invalid_argument("not a backend name: " + name.toStdString());
    QUrl url = restUrl;
    QString path = url.path();
    if (path.endsWith(QLatin1Char('/'))) path.chop(1);
    url.setPath(path + prefix + QLatin1Char('/') + name);
    return url;
}

PostgrestQuery::PostgrestQuery(PostgrestTarget target, QString table)
    : target_(std::move(target)), table_(std::move(table)) {
    restPath(target_.restUrl, {}, table_);  // checks the name now, where the caller can see it
}

// For parameters that may appear once, such as select and limit; the last call wins.
void PostgrestQuery::setParam(const QString& key, const QString& value) {
    for (auto& p : params_) {
        if (p.first == key) {
            p.second = value;
            return;
        }
    }
    params_.append({key, value});
}

// Repeats are wanted for filters: age=gte.18 and age=lt.65 both stay, and the server requires
// both.
void PostgrestQuery::addParam(const QString& key, const QString& value) { params_.append({key, value}); }

PostgrestQuery& PostgrestQuery::select(const QString& columns) {
    setParam(QStringLiteral("select"), cleanColumns(columns));
    // After insert() or another write this also asks for the written rows back. Called before the
    // write, while the method is still a read, it sets only the columns.
    if (method_ != "GET" && method_ != "HEAD") returnRows_ = true;
    return *this;
}

PostgrestQuery& PostgrestQuery::insert(const QJsonValue& rows) {
    method_ = "POST";
    body_ = rows;
    if (rows.isArray()) {
        // The union of the rows' keys, so that a key one row lacks takes no other row's value.
        QStringList columns;
        for (const QJsonValue& row : rows.toArray()) {
            for (const QString& key : row.toObject().keys()) {
                // Quoted, since a key may hold a comma or a dot. The rows {a: 1} and {b: 2} give
                // columns "a","b".
                const QString q = quoted(key);
                if (!columns.contains(q)) columns << q;
            }
        }
        // A list without any keys sends no columns parameter.
        if (!columns.isEmpty()) setParam(QStringLiteral("columns"), columns.join(QLatin1Char(',')));
    }
    return *this;
}

PostgrestQuery& PostgrestQuery::upsert(const QJsonValue& rows, const QStringList& onConflict, bool ignoreDuplicates) {
    // An upsert is an insert plus a resolution preference, so method, body and columns are set
    // there.
    insert(rows);
    prefer_ << (ignoreDuplicates ? QStringLiteral("resolution=ignore-duplicates") : QStringLiteral("resolution=merge-duplicates"));
    // Without named columns the server resolves conflicts on the primary key.
    if (!onConflict.isEmpty()) {
        QStringList cols;
        for (const QString& c : onConflict) cols << checkedColumn(c);
        setParam(QStringLiteral("on_conflict"), cols.join(QLatin1Char(',')));
    }
    return *this;
}

PostgrestQuery& PostgrestQuery::update(const QJsonObject& values) {
    // The rows changed are those the filters match, so a query without filters addresses the whole
    // table.
    method_ = "PATCH";
    body_ = values;
    return *this;
}

PostgrestQuery& PostgrestQuery::remove() {
    method_ = "DELETE";
    return *this;
}

PostgrestQuery& PostgrestQuery::addFilter(const QString& column, FilterOp op, const QJsonValue& value, bool negated) {
    // Both operands are checked before anything is stored, so a throw leaves the query as it was.
    addParam(checkedColumn(column), topLevelValue(op, value, negated));
    return *this;
}

PostgrestQuery& PostgrestQuery::eq(const QString& c, const QJsonValue& v) { return addFilter(c, FilterOp::eq, v); }
PostgrestQuery& PostgrestQuery::neq(const QString& c, const QJsonValue& v) { return addFilter(c, FilterOp::neq, v); }
PostgrestQuery& PostgrestQuery::gt(const QString& c, const QJsonValue& v) { return addFilter(c, FilterOp::gt, v); }
PostgrestQuery& PostgrestQuery::gte(const QString& c, const QJsonValue& v) { return addFilter(c, FilterOp::gte, v); }
PostgrestQuery& PostgrestQuery::lt(const QString& c, const QJsonValue& v) { return addFilter(c, FilterOp::lt, v); }
PostgrestQuery& PostgrestQuery::lte(const QString& c, const QJsonValue& v) { return addFilter(c, FilterOp::lte, v); }
PostgrestQuery& PostgrestQuery::in(const QString& c, const QJsonArray& v) { return addFilter(c, FilterOp::in, v); }
PostgrestQuery& PostgrestQuery::in(const QString& c, const QStringList& v) {
    return addFilter(c, FilterOp::in, QJsonArray::fromStringList(v));
}
PostgrestQuery& PostgrestQuery::isNull(const QString& c) { return addFilter(c, FilterOp::is, QJsonValue::Null); }
PostgrestQuery& PostgrestQuery::is(const QString& c, bool v) { return addFilter(c, FilterOp::is, v); }
PostgrestQuery& PostgrestQuery::like(const QString& c, const QString& p) { return addFilter(c, FilterOp::like, p); }
PostgrestQuery& PostgrestQuery::ilike(const QString& c, const QString& p) { return addFilter(c, FilterOp::ilike, p); }
// The same path as the plain filters with "not." put in front, such as not.eq.x.
PostgrestQuery& PostgrestQuery::not_(const QString& c, FilterOp op, const QJsonValue& v) { return addFilter(c, op, v, true); }
PostgrestQuery& PostgrestQuery::filter(const FilterCondition& f) { return addFilter(f.column, f.op, f.value, f.negated); }

PostgrestQuery& PostgrestQuery::or_(const QList<FilterCondition>& conditions) {
    QStringList parts;
    for (const FilterCondition& c : conditions) parts << logicElement(c);
    // The conditions are alternatives to each other, but the group as a whole is one more filter
    // beside the rest. Two calls add two groups, and a row must satisfy both.
    addParam(QStringLiteral("or"), QLatin1Char('(') + parts.join(QLatin1Char(',')) + QLatin1Char(')'));
    return *this;
}

PostgrestQuery& PostgrestQuery::order(const QString& column, OrderOptions options) {
    QString term = checkedColumn(column) + (options.ascending ? QStringLiteral(".asc") : QStringLiteral(".desc"));
    // Left unset, the database's own order applies: nulls last when ascending, first when
    // descending.
    if (options.nullsFirst) term += *options.nullsFirst ? QStringLiteral(".nullsfirst") : QStringLiteral(".nullslast");
    for (auto& p : params_) {
        if (p.first == QLatin1String("order")) {
            // Later calls add lower-ranking sort keys to the one parameter: name, then id, gives
            // "name.asc,id.desc".
            p.second += QLatin1Char(',') + term;
            return *this;
        }
    }
    addParam(QStringLiteral("order"), term);
    return *this;
}

PostgrestQuery& PostgrestQuery::limit(int count) {
    setParam(QStringLiteral("limit"), QString::number(count));
    return *this;
}

PostgrestQuery& PostgrestQuery::range(int from, int to) {
    setParam(QStringLiteral("offset"), QString::number(from));
    // Both ends are included: range(20, 29) sends offset 20 and limit 10. It shares the limit key
    // with limit(), so whichever is called last decides.
    setParam(QStringLiteral("limit"), QString::number(to - from + 1));
    return *this;
}

PostgrestQuery& PostgrestQuery::single() {
    // The server enforces exactly one row here, through the Accept header that request() sets.
    shape_ = Shape::single;
    return *this;
}

PostgrestQuery& PostgrestQuery::maybeSingle() {
    // The server still answers a list; run() reduces it to one row or null.
    shape_ = Shape::maybeSingle;
    return *this;
}

PostgrestQuery& PostgrestQuery::count(CountMode mode) {
    prefer_ << QStringLiteral("count=") + countName(mode);
    return *this;
}

PostgrestQuery& PostgrestQuery::head() {
    // A HEAD answer has no body, so the data is null while the count can still come from
    // Content-Range.
    method_ = "HEAD";
    return *this;
}

PostgrestQuery& PostgrestQuery::timeout(qint64 ms) {
    timeoutMs_ = ms;
    return *this;
}

// Reads the collected state without changing it, so repeated calls build the same request.
HttpRequest PostgrestQuery::request() const {
    HttpRequest r;
    r.method = method_;
    r.url = restPath(target_.restUrl, {}, table_);
    const QByteArray query = encodeQuery(params_);
    // The text is already encoded; strict mode keeps its escapes as they are.
    if (!query.isEmpty()) r.url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    // Copied first, so that the headers set below replace inherited ones of the same name.
    r.headers = target_.headers;
    const bool read = method_ == "GET" || method_ == "HEAD";
    if (!target_.schema.isEmpty()) {
        // The server takes the schema from Accept-Profile on reads and from Content-Profile on
        // writes.
        r.setHeader(read ? "Accept-Profile" : "Content-Profile", target_.schema.toUtf8());
    }
    if (shape_ == Shape::single) r.setHeader("Accept", "application/vnd.pgrst.object+json");
    QStringList prefer;
    // Preferences go out as resolution, return, then the rest, whatever order the calls had. An
    // upsert with a count gives "resolution=merge-duplicates,return=minimal,count=exact".
    for (const QString& p : prefer_) {
        if (p.startsWith(QLatin1String("resolution="))) prefer << p;
    }
    if (!read) prefer << (returnRows_ ? QStringLiteral("return=representation") : QStringLiteral("return=minimal"));
    for (const QString& p : prefer_) {
        if (!p.startsWith(QLatin1String("resolution="))) prefer << p;
    }
    if (!prefer.isEmpty()) r.setHeader("Prefer", prefer.join(QLatin1Char(',')).toUtf8());
    if (body_) {
        r.setHeader("Content-Type", "application/json");
        r.body = body_->isArray() ? QJsonDocument(body_->toArray()).toJson(QJsonDocument::Compact)
                                  : QJsonDocument(body_->toObject()).toJson(QJsonDocument::Compact);
    }
    r.timeoutMs = timeoutMs_;
    return r;
}

QCoro::Task<QJsonValue> responseData(QCoro::Task<PostgrestResponse> response) {
    // The task is held by value in this coroutine, so it lives until its answer is there.
    co_return (co_await std::move(response)).data;
}

QCoro::Task<QJsonValue> PostgrestQuery::execute() const { return responseData(executeResponse()); }

QCoro::Task<PostgrestResponse> PostgrestQuery::executeResponse() const {
    // The request is built before anything suspends, and run() gets copies of what it needs. A
    // query made as a temporary in one chained expression may therefore be gone before the answer
    // arrives.
    return run(target_.transport, request(), shape_);
}

QCoro::Task<PostgrestResponse> PostgrestQuery::run(std::shared_ptr<HttpTransport> transport, HttpRequest request,
                                                   Shape shape) {
    PostgrestResponse response = co_await sendPostgrest(std::move(transport), std::move(request));
    if (shape == Shape::maybeSingle && response.data.isArray()) {
        const QJsonArray rows = response.data.toArray();
        // No row gives null and one row gives that object. More than one throws with the code and
        // status the server uses for single(), so callers can treat both alike.
        if (rows.size() > 1) {
            throw PostgrestException(QStringLiteral("JSON object requested, multiple (or no) rows returned"),
                                     QStringLiteral("PGRST116"),
                                     QStringLiteral("Results contain %1 rows, application/vnd.pgrst.object+json requires 1 row")
                                         .arg(rows.size()),
                                     {}, 406);
        }
        response.data = rows.isEmpty() ? QJsonValue(QJsonValue::Null) : rows.first();
    }
    co_return response;
}

QCoro::Task<PostgrestResponse> sendPostgrest(std::shared_ptr<HttpTransport> transport, HttpRequest request) {
    // The shared pointer lives in this coroutine, which keeps the transport alive during the send.
    const HttpResponse http = co_await transport->send(std::move(request));
    // Redirects count as refusals too: anything outside 200 to 299 throws.
    if (http.status < 200 || http.status > 299) throw postgrestError(http);
    PostgrestResponse out;
    out.status = http.status;
    out.count = countFrom(http);
    const QByteArray body = http.body.trimmed();
    // Writes that return no rows answer with an empty body, which is a success with null data.
    if (body.isEmpty()) {
        out.data = QJsonValue(QJsonValue::Null);
        co_return out;
    }
    QJsonParseError err{};
    // Rows and objects parse as they stand, without copying a large answer; any other value
    // (a remote procedure answers scalars too) is parsed inside an array.
    const bool document = body.startsWith('[') || body.startsWith('{');
    // A scalar 5 is parsed as [5] and taken out again below.
    const QJsonDocument doc = QJsonDocument::fromJson(document ? body : QByteArray("[" + body + "]"), &err);
    if (err.error != QJsonParseError::NoError || (!document && !doc.isArray())) {
        // A success status with an unreadable body is a client failure, not a refusal by the
        // backend; the message quotes the start of the body.
        throw ClientException(QStringLiteral("the backend answered no JSON: ") + bodyText(http));
    }
    if (!document) out.data = doc.array().first();
    else out.data = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    co_return out;
}

}  // namespace velm::supabase
