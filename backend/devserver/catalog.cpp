/*
 * Reads tables, keys and functions of chosen schemas from the Postgres system catalogs into memory
 * and answers lookups by schema and name. load() runs three queries, whose nested lists arrive as
 * JSON text, and replaces the whole content at the end. The lookups return pointers into that
 * content, so they must not be kept across another load().
 */
#include "backend/devserver/catalog.h"

#include "backend/devserver/pg_connection.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace velm::devserver {
namespace {

// Positive attnum leaves out system columns, and dropped columns stay in pg_attribute until
// filtered. Ordering by attnum keeps the declared column order.
const QByteArray kRelations = R"sql(
select n.nspname, c.relname, c.oid::text,
       (select json_agg(json_build_array(a.attname, format_type(a.atttypid, a.atttypmod)) order by a.attnum)
          from pg_attribute a
         where a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped)::text
  from pg_class c join pg_namespace n on n.oid = c.relnamespace
 where n.nspname = any($1::text[]) and c.relkind in ('r', 'v', 'm', 'f', 'p')
)sql";

// The ordinality keeps columns in key order, so the first source column pairs with the first
// target column, and so on. The target joins are left joins because a primary key has no target
// table.
const QByteArray kConstraints = R"sql(
select con.conname, con.contype, sn.nspname, sc.relname, coalesce(tn.nspname, ''), coalesce(tc.relname, ''),
       (select json_agg(a.attname order by k.ord) from unnest(con.conkey) with ordinality k(num, ord)
          join pg_attribute a on a.attrelid = con.conrelid and a.attnum = k.num)::text,
       coalesce((select json_agg(a.attname order by k.ord) from unnest(con.confkey) with ordinality k(num, ord)
          join pg_attribute a on a.attrelid = con.confrelid and a.attnum = k.num), '[]'::json)::text
  from pg_constraint con
  join pg_class sc on sc.oid = con.conrelid join pg_namespace sn on sn.oid = sc.relnamespace
  left join pg_class tc on tc.oid = con.confrelid left join pg_namespace tn on tn.oid = tc.relnamespace
 where con.contype in ('p', 'f') and sn.nspname = any($1::text[])
)sql";

// proallargtypes is null when a function has only input arguments, and proargtypes serves then.
// Likewise missing modes mean "i" and missing names become empty.
const QByteArray kFunctions = R"sql(
select n.nspname, p.proname, p.proretset::text,
       (t.typtype = 'c' or p.prorettype = 'record'::regtype)::text, p.pronargdefaults::text,
       format_type(p.prorettype, null),
       coalesce((select json_agg(json_build_array(coalesce(p.proargnames[a.ord], ''),
                                                  format_type(a.typ, null),
                                                  coalesce(p.proargmodes[a.ord], 'i')) order by a.ord)
                   from unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) with ordinality a(typ, ord)),
                '[]'::json)::text
  from pg_proc p join pg_namespace n on n.oid = p.pronamespace join pg_type t on t.oid = p.prorettype
 where n.nspname = any($1::text[]) and p.prokind = 'f'
)sql";

// A null, as for a table without columns, becomes an empty array.
QJsonArray jsonArray(const SqlValue& value) {
    return value ? QJsonDocument::fromJson(*value).array() : QJsonArray();
}

QString text(const SqlValue& value) { return value ? QString::fromUtf8(*value) : QString(); }

QStringList names(const QJsonArray& array) {
    QStringList out;
    for (const auto& v : array) out.append(v.toString());
    return out;
}

QByteArray pgTextArray(const QStringList& items) {
    QByteArray out = "{";
    for (int i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        QByteArray item = items[i].toUtf8();
        // Backslashes are doubled first; the other order would double those just added before
        // quotes. The item a"b is written as "a\"b".
        item.replace("\\", "\\\\").replace("\"", "\\\"");
        out += '"' + item + '"';
    }
    return out + '}';
}

}  // namespace

const CatalogColumn* CatalogTable::column(const QString& name) const {
    for (const auto& c : columns) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// Everything is built in local variables and moved in last, so a query that throws leaves the
// previous catalog whole.
void Catalog::load(PgConnection& connection, const QStringList& schemas) {
    const QList<SqlValue> params{pgTextArray(schemas)};
    QHash<QPair<QString, QString>, CatalogTable> tables;
    for (const auto& row : connection.exec(kRelations, params).rows) {
        CatalogTable table{text(row[0]), text(row[1]), {}, {}};
        for (const auto& col : jsonArray(row[3])) {
            table.columns.append({col.toArray().at(0).toString(), col.toArray().at(1).toString()});
        }
        tables.insert({table.schema, table.name}, table);
    }
    QList<ForeignKey> keys;
    for (const auto& row : connection.exec(kConstraints, params).rows) {
        QPair<QString, QString> from{text(row[2]), text(row[3])};
        if (text(row[1]) == "p") {
            // The contains() test matters because operator[] would insert an empty table for an
            // unknown key.
            if (tables.contains(from)) tables[from].primaryKey = names(jsonArray(row[6]));
            continue;
        }
        QPair<QString, QString> to{text(row[4]), text(row[5])};
        // A foreign key to a table outside the loaded schemas is dropped, so both ends of a kept
        // key can be looked up.
        if (!tables.contains(to)) continue;
        keys.append({text(row[0]), from, to, names(jsonArray(row[6])), names(jsonArray(row[7]))});
    }
    // A multi-hash, because overloaded functions share schema and name.
    QMultiHash<QPair<QString, QString>, CatalogFunction> functions;
    for (const auto& row : connection.exec(kFunctions, params).rows) {
        CatalogFunction fn{text(row[0]), text(row[1]), {}, text(row[5]), text(row[2]) == "true", text(row[3]) == "true"};
        for (const auto& arg : jsonArray(row[6])) {
            auto a = arg.toArray();
            const QString mode = a.at(2).toString();
            // Input, in-out and variadic arguments are what a caller passes; output arguments and
            // result-table columns are left out.
            if (mode == "i" || mode == "b" || mode == "v") fn.inputs.append({a.at(0).toString(), a.at(1).toString()});
        }
        const int defaults = text(row[4]).toInt();
        // Postgres allows defaults only on the trailing inputs. With three inputs and one default,
        // the loop starts at 2 and marks only the last.
        for (int i = int(fn.inputs.size()) - defaults; i < fn.inputs.size(); ++i) {
            if (i >= 0) fn.inputs[i].hasDefault = true;
        }
        functions.insert({fn.schema, fn.name}, fn);
    }
    tables_ = std::move(tables);
    foreignKeys_ = std::move(keys);
    functions_ = std::move(functions);
}

const CatalogTable* Catalog::table(const QString& schema, const QString& name) const {
    auto it = tables_.constFind({schema, name});
    return it == tables_.constEnd() ? nullptr : &*it;
}

QList<const CatalogFunction*> Catalog::functions(const QString& schema, const QString& name) const {
    QList<const CatalogFunction*> out;
    // Entries with equal keys lie next to each other, so the walk starts at the first and stops at
    // the first different key. An unknown name gives an empty list.
    for (auto it = functions_.constFind({schema, name}); it != functions_.constEnd() && it.key() == qMakePair(schema, name); ++it) {
        out.append(&*it);
    }
    return out;
}

}  // namespace velm::devserver
