#pragma once

#include "backend/devserver/pg_connection.h"
#include "backend/devserver/query_syntax.h"

#include <QPair>

#include <memory>

namespace velm::devserver {

class Catalog;
struct CatalogFunction;
struct CatalogTable;
struct ForeignKey;

struct SqlStatement {
    QByteArray sql;
    QList<SqlValue> params;
};

// Every statement built below answers one row: the rows as a JSON array, their count,
// and the first row alone.
enum class Conflict { Error, Merge, Ignore };

struct InsertRequest {
    QByteArray rowsJson;  // a JSON array of objects
    QStringList columns;  // the keys of those objects
    Conflict conflict = Conflict::Error;
    QStringList conflictColumns;  // empty: the primary key
};

// Turns a REST request on one table into parameterised SQL. Every identifier must name
// a column, table or key of the catalog, and is then quoted; every value is a parameter.
class RestQuery {
public:
    // Throws ApiError for unknown names and malformed parameters.
    RestQuery(const Catalog& catalog, const QString& schema, const QString& table,
              const QList<QPair<QString, QString>>& query);
    ~RestQuery();

    SqlStatement read(bool exactCount);
    // With representation the statement answers the changed rows; otherwise it runs bare.
    SqlStatement insert(const InsertRequest& request, bool representation);
    SqlStatement update(const QByteArray& objectJson, const QStringList& columns, bool representation);
    SqlStatement remove(bool representation);

    struct Resource;

private:
    QByteArray param(const QString& value);
    QByteArray rowsFrom(const QByteArray& source);
    QByteArray withRepresentation(const QByteArray& statement, bool representation);
    QByteArray selectList(const Resource& r);
    QByteArray returningList(const Resource& r);
    QByteArray whereSql(const Resource& r);
    QByteArray conditionSql(const Resource& r, const Condition& c);
    QByteArray embedSql(const Resource& child);
    QByteArray orderAndLimit(const Resource& r);
    void checkColumns(const QStringList& columns) const;

    const Catalog& catalog_;
    QString schema_;
    std::unique_ptr<Resource> root_;
    QList<SqlValue> params_;
    int aliasCount_ = 0;
};

// Picks the function that takes exactly the given argument names (required ones all
// present) and builds its call; throws ApiError "PGRST202" when none fits.
SqlStatement rpcCall(const Catalog& catalog, const QString& schema, const QString& name,
                     const QByteArray& argsJson, const QStringList& argNames, bool* returnsVoid);

QByteArray quoteIdent(const QString& name);

}  // namespace velm::devserver
