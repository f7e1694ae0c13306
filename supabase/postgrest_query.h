#pragma once

#include "supabase/http_transport.h"
#include "supabase/postgrest_filter.h"

#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::supabase {

// Where REST requests go and what they carry: the tables' base URL (".../rest/v1"), the
// credentials of the moment (apikey and Authorization) and the schema ("public" when empty).
struct PostgrestTarget {
    QUrl restUrl;
    HttpHeaders headers;
    QString schema;
    std::shared_ptr<HttpTransport> transport;
};

enum class CountMode { exact, planned, estimated };

struct PostgrestResponse {
    int status = 0;
    QJsonValue data;
    std::optional<qint64> count;
};

struct OrderOptions {
    bool ascending = true;
    std::optional<bool> nullsFirst;
};

// One REST request on a table, built by chaining and sent by execute(), which answers the
// body as JSON (rows, one row, null) or throws: PostgrestException for a refusal (see
// error_mapping.h), SocketException, TimeoutException or ClientException for the transport.
class PostgrestQuery {
public:
    PostgrestQuery(PostgrestTarget target, QString table);

    // Columns to read; with insert, upsert, update or delete it asks for the written rows
    // back. Embedded resources and aliases as the server spells them: "id, sender:profiles!inner(name)".
    PostgrestQuery& select(const QString& columns = QStringLiteral("*"));
    PostgrestQuery& insert(const QJsonValue& rows);
    PostgrestQuery& upsert(const QJsonValue& rows, const QStringList& onConflict = {}, bool ignoreDuplicates = false);
    PostgrestQuery& update(const QJsonObject& values);
    PostgrestQuery& remove();

    PostgrestQuery& eq(const QString& column, const QJsonValue& value);
    PostgrestQuery& neq(const QString& column, const QJsonValue& value);
    PostgrestQuery& gt(const QString& column, const QJsonValue& value);
    PostgrestQuery& gte(const QString& column, const QJsonValue& value);
    PostgrestQuery& lt(const QString& column, const QJsonValue& value);
    PostgrestQuery& lte(const QString& column, const QJsonValue& value);
    PostgrestQuery& in(const QString& column, const QJsonArray& values);
    PostgrestQuery& in(const QString& column, const QStringList& values);
    PostgrestQuery& isNull(const QString& column);
    PostgrestQuery& is(const QString& column, bool value);
    PostgrestQuery& like(const QString& column, const QString& pattern);
    PostgrestQuery& ilike(const QString& column, const QString& pattern);
    // Any of the conditions holds.
    PostgrestQuery& or_(const QList<FilterCondition>& conditions);
    PostgrestQuery& not_(const QString& column, FilterOp op, const QJsonValue& value);
    PostgrestQuery& filter(const FilterCondition& condition);

    PostgrestQuery& order(const QString& column, OrderOptions options = {});
    PostgrestQuery& limit(int count);
    // Rows from..to, both included, counted from 0.
    PostgrestQuery& range(int from, int to);
    // Exactly one row (the server refuses otherwise, code "PGRST116").
    PostgrestQuery& single();
    // One row or null; more than one row fails with code "PGRST116".
    PostgrestQuery& maybeSingle();
    PostgrestQuery& count(CountMode mode = CountMode::exact);
    // Only the count: no rows are sent back.
    PostgrestQuery& head();
    PostgrestQuery& timeout(qint64 ms);

    HttpRequest request() const;
    QCoro::Task<QJsonValue> execute() const;
    QCoro::Task<PostgrestResponse> executeResponse() const;

private:
    enum class Shape { rows, single, maybeSingle };
    void setParam(const QString& key, const QString& value);
    void addParam(const QString& key, const QString& value);
    PostgrestQuery& addFilter(const QString& column, FilterOp op, const QJsonValue& value, bool negated = false);
    static QCoro::Task<PostgrestResponse> run(std::shared_ptr<HttpTransport> transport, HttpRequest request, Shape shape);

    PostgrestTarget target_;
    QString table_;
    QByteArray method_ = "GET";
    QList<QPair<QString, QString>> params_;
    QStringList prefer_;
    std::optional<QJsonValue> body_;
    Shape shape_ = Shape::rows;
    bool returnRows_ = false;
    std::optional<qint64> timeoutMs_;
};

// The data of a response, once it arrives.
QCoro::Task<QJsonValue> responseData(QCoro::Task<PostgrestResponse> response);

// Sends a REST request and reads the answer (shared by tables and remote procedures).
QCoro::Task<PostgrestResponse> sendPostgrest(std::shared_ptr<HttpTransport> transport, HttpRequest request);

// "/rest/v1" + "/" + name: names are identifiers, so none can change the path.
QUrl restPath(const QUrl& restUrl, const QString& prefix, const QString& name);
// The query string with every value percent-encoded ("+" too, which the server would read as a blank).
QByteArray encodeQuery(const QList<QPair<QString, QString>>& params);

}  // namespace velm::supabase
