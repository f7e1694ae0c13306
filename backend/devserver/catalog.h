#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace velm::devserver {

class PgConnection;

struct CatalogColumn {
    QString name;
    QString type;
};

struct CatalogTable {
    QString schema;
    QString name;
    QList<CatalogColumn> columns;  // in table order
    QStringList primaryKey;

    const CatalogColumn* column(const QString& name) const;
};

struct ForeignKey {
    QString name;
    QPair<QString, QString> from;  // schema, table
    QPair<QString, QString> to;
    QStringList fromColumns;
    QStringList toColumns;
};

struct CatalogFunction {
    struct Arg {
        QString name;
        QString type;
        bool hasDefault = false;
    };
    QString schema;
    QString name;
    QList<Arg> inputs;
    QString returnType;
    bool returnsSet = false;
    bool returnsRows = false;  // composite or table rows rather than one value
};

// The tables, columns, keys and functions of the exposed schemas: the only names a
// request may use.
class Catalog {
public:
    void load(PgConnection& connection, const QStringList& schemas);

    const CatalogTable* table(const QString& schema, const QString& name) const;
    const QList<ForeignKey>& foreignKeys() const { return foreignKeys_; }
    QList<const CatalogFunction*> functions(const QString& schema, const QString& name) const;

private:
    QHash<QPair<QString, QString>, CatalogTable> tables_;
    QList<ForeignKey> foreignKeys_;
    QMultiHash<QPair<QString, QString>, CatalogFunction> functions_;
};

}  // namespace velm::devserver
