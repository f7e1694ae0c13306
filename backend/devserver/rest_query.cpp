/*
 * Turns the query parameters of a REST request into PostgreSQL statements that build their JSON
 * answer in the database. The constructor checks the table, resolves the select into a tree of
 * resources joined by foreign keys, and then hangs filters, order and limits on the nodes of that
 * tree. Each statement method clears params_ and walks the tree again, so one query can be built
 * into several statements in turn. Names go into the SQL quoted and filter values go in as
 * numbered parameters. Calls to database functions are built apart from the tree, by rpcCall.
 */
#include "backend/devserver/rest_query.h"

#include "backend/devserver/api_error.h"
#include "backend/devserver/catalog.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace velm::devserver {

// A node of the select tree: the root table or one embedded relation. It owns its embeds, while
// table, key_ and parent are plain pointers to things owned elsewhere.
struct RestQuery::Resource {
    const CatalogTable* table = nullptr;
    QByteArray alias;
    // The name this embed has in the answer and in dotted query keys; the root leaves it empty.
    QString key;
    QList<SelectItem> select;
    QList<Condition> conditions;
    QList<OrderTerm> order;
    std::optional<qint64> limit;
    std::optional<qint64> offset;
    bool inner = false;
    bool toMany = false;
    // The foreign key that ties this node to its parent, null at the root. With toMany the key's
    // columns are in this node's table, otherwise in the parent's.
    const ForeignKey* key_ = nullptr;
    const Resource* parent = nullptr;
    std::vector<std::unique_ptr<Resource>> embeds;

    Resource* embed(const QString& name) const {
        for (const auto& e : embeds) {
            if (e->key == name) return e.get();
        }
        return nullptr;
    }
};

namespace {

QByteArray qualified(const CatalogTable& t) { return quoteIdent(t.schema) + '.' + quoteIdent(t.name); }

[[noreturn]] void unknownColumn(const CatalogTable& t, const QString& column) {
    throw ApiError(400, "42703", QString("column %1.%2 does not exist").arg(t.name, column));
}

// Refuses an empty text, "abc" and "-1" alike with a 400. A value that passes is a plain number,
// so orderAndLimit can write it straight into the SQL.
qint64 nonNegative(const QString& text) {
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    if (!ok || n < 0) throw ApiError(400, "PGRST100", "\"failed to parse limit or offset\"", text);
    return n;
}

// Gives nullptr for an operator not listed. conditionSql deals with is, in, like and ilike before
// it asks here, as those need more than an operator between column and parameter.
const char* comparison(const QString& op) {
    if (op == "eq") return " = ";
    if (op == "neq") return " <> ";
    if (op == "gt") return " > ";
    if (op == "gte") return " >= ";
    if (op == "lt") return " < ";
    if (op == "lte") return " <= ";
    if (op == "cs") return " @> ";
    if (op == "cd") return " <@ ";
    if (op == "ov") return " && ";
    if (op == "match") return " ~ ";
    if (op == "imatch") return " ~* ";
    // Unlike <>, this treats null as a value: a null column is distinct from 1, whereas null <> 1
    // is null and drops the row.
    if (op == "isdistinct") return " IS DISTINCT FROM ";
    return nullptr;
}

struct Relation {
    const ForeignKey* key;
    const CatalogTable* target;
    bool toMany;
};

// Finds the foreign keys that an embed item may mean, in both directions. The caller needs exactly
// one: none and several are separate errors.
QList<Relation> relations(const Catalog& catalog, const CatalogTable& parent, const SelectItem& item) {
    const QPair<QString, QString> self{parent.schema, parent.name};
    QList<Relation> found;
    for (const auto& fk : catalog.foreignKeys()) {
        // Both ends must be in the parent's schema, so a key that crosses schemas can't be
        // embedded.
        if (fk.from.first != parent.schema || fk.to.first != parent.schema) continue;
        const bool byHint = item.hint.isEmpty() || fk.name == item.hint || fk.fromColumns == QStringList{item.hint};
        if (!byHint) continue;
        // The parent holds the key, so there is one target row. The item may name the target
        // table, the constraint or the single key column.
        if (fk.from == self &&
            (fk.to.second == item.name || fk.name == item.name || fk.fromColumns == QStringList{item.name})) {
            found.append({&fk, catalog.table(fk.to.first, fk.to.second), false});
        }
        // Not an else: a key from a table to itself can match both ways. With employees.manager_id
        // pointing to employees, the item "employees" finds two relations and is ambiguous, while
        // "manager_id" finds only the to-one side.
        if (fk.to == self && fk.from.second == item.name) {
            found.append({&fk, catalog.table(fk.from.first, fk.from.second), true});
        }
    }
    return found;
}

}  // namespace

// Doubling the inner quotes keeps a name from ending its own quoting: a"b becomes "a""b". Quoting
// also makes PostgreSQL keep the letter case.
QByteArray quoteIdent(const QString& name) {
    QByteArray text = name.toUtf8();
    text.replace('"', "\"\"");
    return '"' + text + '"';
}

// Defined here because root_'s unique_ptr needs the complete Resource to delete it.
RestQuery::~RestQuery() = default;

RestQuery::RestQuery(const Catalog& catalog, const QString& schema, const QString& table,
                     const QList<QPair<QString, QString>>& query)
    : catalog_(catalog), schema_(schema), root_(std::make_unique<Resource>()) {
    root_->table = catalog.table(schema, table);
    if (!root_->table) {
        throw ApiError(404, "PGRST205",
                       QString("Could not find the table '%1.%2' in the schema cache").arg(schema, table));
    }
    root_->alias = "t" + QByteArray::number(aliasCount_++);
    // The select is read first, since filters on embeds need the tree it describes. If it is given
    // twice, the last one counts.
    for (const auto& [k, v] : query) {
        if (k == "select") root_->select = parseSelect(v);
    }
    if (root_->select.isEmpty()) root_->select.append(SelectItem{{}, "*", {}, false, false, {}});

    // Resolve the embeds of the select tree into resources.
    std::function<void(Resource&)> resolve = [&](Resource& r) {
        for (const auto& item : r.select) {
            if (!item.embed) continue;
            auto found = relations(catalog_, *r.table, item);
            if (found.isEmpty()) {
                throw ApiError(400, "PGRST200",
                               QString("Could not find a relationship between '%1' and '%2' in the schema cache")
                                   .arg(r.table->name, item.name));
            }
            // Guessing between several keys could return the wrong rows, so the request must say
            // which one it means.
            if (found.size() > 1) {
                throw ApiError(300, "PGRST201",
                               QString("Could not embed because more than one relationship was found for '%1' and '%2'")
                                   .arg(r.table->name, item.name),
                               {}, "Try changing '" + item.name + "' to one of the foreign keys of the relation");
            }
            auto child = std::make_unique<Resource>();
            child->table = found[0].target;
            // The counter runs over the whole tree, so each node has its own alias (t0, t1, t2)
            // and a subquery can name its parent's columns even when both are the same table.
            child->alias = "t" + QByteArray::number(aliasCount_++);
            child->key = item.key();
            child->select = item.children.isEmpty() ? QList<SelectItem>{SelectItem{{}, "*", {}, false, false, {}}}
                                                    : item.children;
            child->inner = item.inner;
            child->toMany = found[0].toMany;
            child->key_ = found[0].key;
            // This address stays valid because nodes live on the heap: when embeds grows, only the
            // unique_ptrs move.
            child->parent = &r;
            resolve(*child);
            r.embeds.push_back(std::move(child));
        }
    };
    resolve(*root_);

    static const QStringList kIgnored{"select", "on_conflict", "columns"};
    for (const auto& [key, value] : query) {
        if (kIgnored.contains(key)) continue;
        // The last part of a key says what to set and the parts before it walk down the embeds:
        // "items.order" orders the rows of items, and "order" those of the root.
        QStringList path = key.split('.');
        QString last = path.takeLast();
        bool negatedLogic = false;
        // In "items.not.or" the "not" belongs to the logic, not to the path, so it is taken off
        // before the walk and handed to parseLogic as "not.or".
        if ((last == "or" || last == "and") && !path.isEmpty() && path.last() == "not") {
            path.removeLast();
            negatedLogic = true;
        }
        Resource* target = root_.get();
        for (const auto& segment : path) {
            target = target->embed(segment);
            if (!target) {
                throw ApiError(400, "PGRST108",
                               QString("'%1' is not an embedded resource in this request").arg(segment));
            }
        }
        // Conditions add up and are joined with AND, while a repeated order, limit or offset
        // replaces the one before.
        if (last == "or" || last == "and") target->conditions.append(parseLogic((negatedLogic ? "not." : "") + last, value));
        else if (last == "order") target->order = parseOrder(value);
        else if (last == "limit") target->limit = nonNegative(value);
        else if (last == "offset") target->offset = nonNegative(value);
        else target->conditions.append(parseFilter(last, value));
    }
}

// Stores the value and returns its placeholder; the first is $1, as PostgreSQL counts from one.
// Each call adds an entry, so a returned placeholder must end up in the statement.
QByteArray RestQuery::param(const QString& value) {
    params_.append(value.toUtf8());
    return "$" + QByteArray::number(params_.size());
}

// Writes the output columns of a node, with each embed as a scalar subquery under its key. It adds
// the embeds' filter values to params_, so calling it has an effect beyond its result.
QByteArray RestQuery::selectList(const Resource& r) {
    QList<QByteArray> items;
    for (const auto& item : r.select) {
        if (item.embed) {
            items.append("(" + embedSql(*r.embed(item.key())) + ") AS " + quoteIdent(item.key()));
        } else if (item.name == "*") {
            for (const auto& c : r.table->columns) items.append(r.alias + '.' + quoteIdent(c.name) + " AS " + quoteIdent(c.name));
        } else {
            if (!r.table->column(item.name)) unknownColumn(*r.table, item.name);
            items.append(r.alias + '.' + quoteIdent(item.name) + " AS " + quoteIdent(item.key()));
        }
    }
    return items.join(", ");
}

// Writes one condition, recursing into and/or groups. The column must be in the catalog, which
// gives a clear error before the database is asked.
QByteArray RestQuery::conditionSql(const Resource& r, const Condition& c) {
    QByteArray sql;
    if (c.kind != Condition::Kind::Leaf) {
        QList<QByteArray> parts;
        for (const auto& child : c.children) parts.append(conditionSql(r, child));
        const bool isOr = c.kind == Condition::Kind::Or;
        // An empty group gets its neutral value: OR over nothing is false, AND over nothing is
        // true. The parentheses keep a group whole inside another one.
        sql = parts.isEmpty() ? QByteArray(isOr ? "FALSE" : "TRUE") : "(" + parts.join(isOr ? " OR " : " AND ") + ")";
    } else {
        if (!r.table->column(c.column)) unknownColumn(*r.table, c.column);
        const QByteArray col = r.alias + '.' + quoteIdent(c.column);
        if (c.op == "is") {
            // What follows IS is syntax and can't be a parameter, so the request's word only picks
            // one of these fixed texts.
            static const QHash<QString, const char*> kIs{{"null", " IS NULL"}, {"not_null", " IS NOT NULL"},
                                                         {"true", " IS TRUE"}, {"false", " IS FALSE"},
                                                         {"unknown", " IS UNKNOWN"}};
            auto it = kIs.constFind(c.value.toLower());
            if (it == kIs.constEnd()) throw ApiError(400, "PGRST100", "\"failed to parse filter\"", "is." + c.value);
            sql = col + *it;
        } else if (c.op == "in") {
            QList<QByteArray> values;
            for (const auto& v : c.values) values.append(param(v));
            // PostgreSQL rejects an empty IN (), and no value is in an empty list, hence FALSE.
            sql = values.isEmpty() ? QByteArray("FALSE") : col + " IN (" + values.join(", ") + ")";
        } else if (c.op == "like" || c.op == "ilike") {
            // The asterisk stands for any run of characters, so "ab*" searches for 'ab%'. The cast
            // to text lets the pattern work on columns of other types too.
            QString pattern = c.value;
            pattern.replace('*', '%');
            sql = col + "::text" + (c.op == "like" ? " LIKE " : " ILIKE ") + param(pattern);
        } else {
            sql = col + comparison(c.op) + param(c.value);
        }
    }
    return c.negated ? "NOT (" + sql + ")" : sql;
}

// The condition that ties an embedded row to its parent row.
static QByteArray joinSql(const RestQuery::Resource& child) {
    const auto& fk = *child.key_;
    QList<QByteArray> join;
    for (int i = 0; i < fk.fromColumns.size(); ++i) {
        // Picks the child's side of the key. For orders.customer_id pointing to customers.id,
        // orders under customers gives t1."customer_id" = t0."id", and customers under orders
        // gives t1."id" = t0."customer_id". Keys of several columns pair up by position.
        const QByteArray& own = quoteIdent(child.toMany ? fk.fromColumns[i] : fk.toColumns[i]);
        const QByteArray& other = quoteIdent(child.toMany ? fk.toColumns[i] : fk.fromColumns[i]);
        join.append(child.alias + '.' + own + " = " + child.parent->alias + '.' + other);
    }
    return join.join(" AND ");
}

// Always returns an expression, TRUE when there is nothing to check, so callers can put it after
// WHERE or AND without a test.
QByteArray RestQuery::whereSql(const Resource& r) {
    QList<QByteArray> parts;
    for (const auto& c : r.conditions) parts.append(conditionSql(r, c));
    for (const auto& child : r.embeds) {
        // Only an inner embed limits its parent's rows: the parent stays if at least one child row
        // passes the join and the child's own filters. Other embeds just come out empty.
        if (!child->inner) continue;
        parts.append("EXISTS (SELECT 1 FROM " + qualified(*child->table) + " AS " + child->alias + " WHERE " +
                     joinSql(*child) + " AND " + whereSql(*child) + ")");
    }
    return parts.isEmpty() ? QByteArray("TRUE") : parts.join(" AND ");
}

QByteArray RestQuery::orderAndLimit(const Resource& r) {
    QByteArray sql;
    QList<QByteArray> terms;
    for (const auto& t : r.order) {
        if (!r.table->column(t.column)) unknownColumn(*r.table, t.column);
        QByteArray term = r.alias + '.' + quoteIdent(t.column) + (t.descending ? " DESC" : " ASC");
        // Left out when the request doesn't say; PostgreSQL then puts nulls last for ascending and
        // first for descending order.
        if (t.nullsFirst) term += *t.nullsFirst ? " NULLS FIRST" : " NULLS LAST";
        terms.append(term);
    }
    if (!terms.isEmpty()) sql += " ORDER BY " + terms.join(", ");
    if (r.limit) sql += " LIMIT " + QByteArray::number(*r.limit);
    if (r.offset) sql += " OFFSET " + QByteArray::number(*r.offset);
    return sql;
}

QByteArray RestQuery::embedSql(const Resource& child) {
    const QByteArray e = "_e" + child.alias;
    const QByteArray inner = "SELECT " + selectList(child) + " FROM " + qualified(*child.table) + " AS " + child.alias +
                             " WHERE " + joinSql(child) + " AND " + whereSql(child) + orderAndLimit(child);
    // json_agg over no rows is null, so coalesce turns it into an empty array. A to-one embed
    // without a match stays null.
    if (child.toMany) return "SELECT coalesce(json_agg(" + e + "), '[]'::json) FROM (" + inner + ") AS " + e;
    // A scalar subquery may return one row at most. The LIMIT 1 is added only when the child has
    // no limit, because a second LIMIT would be a syntax error.
    return "SELECT row_to_json(" + e + ") FROM (" + inner + (child.limit ? "" : " LIMIT 1") + ") AS " + e;
}

QByteArray RestQuery::rowsFrom(const QByteArray& source) {
    // Yields one row of three texts: the rows as an array, their count, and the first row alone.
    // With no rows these are '[]', '0' and null.
    return "SELECT coalesce(json_agg(_r), '[]'::json)::text, count(*)::text, (json_agg(_r) -> 0)::text FROM (" + source +
           ") AS _r";
}

SqlStatement RestQuery::read(bool exactCount) {
    params_.clear();
    const QByteArray from = " FROM " + qualified(*root_->table) + " AS " + root_->alias;
    // Built before the select list, so its placeholders have the lower numbers although they stand
    // later in the text. That is fine, since PostgreSQL binds by number and not by place.
    const QByteArray where = " WHERE " + whereSql(*root_);
    QByteArray sql = rowsFrom("SELECT " + selectList(*root_) + from + where + orderAndLimit(*root_));
    // Adds a fourth column that counts without order or limit: with 50 matches and a limit of 10,
    // the second column says 10 and this one 50. The where text is reused as it is, so both places
    // share the same parameters.
    if (exactCount) sql = "SELECT _q.*, (SELECT count(*) " + from + where + ")::text FROM (" + sql + ") AS _q";
    return {sql, params_};
}

// A change returns only the columns its select reads (and its embeds join on), as the hosted
// server does: a column the caller may not select is needed only when it is asked for.
QByteArray RestQuery::returningList(const Resource& r) {
    QList<QByteArray> columns;
    const auto add = [&](const QString& column) {
        // The alias is needed in an update, where the table and the JSON record _b have columns of
        // the same names.
        const QByteArray c = r.alias + '.' + quoteIdent(column);
        if (!columns.contains(c)) columns.append(c);
    };
    for (const auto& item : r.select) {
        if (item.embed) {
            const Resource* child = r.embed(item.key());
            if (!child) continue;
            // These are the parent's side of the key, without which the embed's subquery over _m
            // could not join.
            for (const auto& column : child->toMany ? child->key_->toColumns : child->key_->fromColumns) add(column);
        } else if (item.name == "*") {
            return r.alias + ".*";
        } else {
            add(item.name);
        }
    }
    return columns.join(", ");
}

QByteArray RestQuery::withRepresentation(const QByteArray& statement, bool representation) {
    if (!representation) return statement;
    // Runs first, so an unknown column is refused here before returningList writes it unchecked.
    const QByteArray shown = selectList(*root_);
    // _m gets the root's alias, so the select list and the embeds' joins read the changed rows
    // just as they would read the table.
    return "WITH _m AS (" + statement + " RETURNING " + returningList(*root_) + ") " +
           rowsFrom("SELECT " + shown + " FROM _m AS " + root_->alias);
}

void RestQuery::checkColumns(const QStringList& columns) const {
    for (const auto& c : columns) {
        if (!root_->table->column(c)) {
            throw ApiError(400, "PGRST204",
                           QString("Could not find the '%1' column of '%2' in the schema cache").arg(c, root_->table->name));
        }
    }
}

// Builds an insert of one or more JSON rows, optionally with ON CONFLICT. Only the listed columns
// are written, so the others take their defaults.
SqlStatement RestQuery::insert(const InsertRequest& request, bool representation) {
    params_.clear();
    checkColumns(request.columns);
    checkColumns(request.conflictColumns);
    const auto& t = *root_->table;
    const QByteArray target = "INSERT INTO " + qualified(t) + " AS " + root_->alias;
    QByteArray sql;
    if (request.columns.isEmpty()) {
        sql = target + " DEFAULT VALUES";
    } else {
        QList<QByteArray> cols, sets;
        for (const auto& c : request.columns) {
            cols.append(quoteIdent(c));
            sets.append(quoteIdent(c) + " = EXCLUDED." + quoteIdent(c));
        }
        // The typed NULL makes PostgreSQL convert the JSON to the table's own column types. All
        // rows travel in one parameter; a row that lacks a listed key gets null there, not the
        // default.
        sql = target + " (" + cols.join(", ") + ") SELECT " + cols.join(", ") + " FROM json_populate_recordset(NULL::" +
              qualified(t) + ", " + param(QString::fromUtf8(request.rowsJson)) + "::json)";
        if (request.conflict != Conflict::Error) {
            // Without named columns the primary key decides what a conflict is; a table without
            // one can't be merged into this way.
            const QStringList keys = request.conflictColumns.isEmpty() ? t.primaryKey : request.conflictColumns;
            if (keys.isEmpty()) throw ApiError(400, "42P10", "there is no unique or exclusion constraint matching the ON CONFLICT columns");
            QList<QByteArray> quoted;
            for (const auto& k : keys) quoted.append(quoteIdent(k));
            // With DO NOTHING, RETURNING yields only the rows really inserted, so skipped ones are
            // missing from the representation.
            sql += " ON CONFLICT (" + quoted.join(", ") + ")" +
                   (request.conflict == Conflict::Merge ? " DO UPDATE SET " + sets.join(", ") : QByteArray(" DO NOTHING"));
        }
    }
    // The braces evaluate from left to right, so params_ is copied after withRepresentation has
    // added the values of embed filters.
    return {withRepresentation(sql, representation), params_};
}

SqlStatement RestQuery::update(const QByteArray& objectJson, const QStringList& columns, bool representation) {
    params_.clear();
    checkColumns(columns);
    QList<QByteArray> sets;
    // The target of SET must be a bare column name, while the value comes from the record _b.
    for (const auto& c : columns) sets.append(quoteIdent(c) + " = _b." + quoteIdent(c));
    const auto& t = *root_->table;
    // Taken before whereSql runs, so the body is $1 and the filters start at $2.
    const QByteArray body = param(QString::fromUtf8(objectJson));
    const QByteArray sql = "UPDATE " + qualified(t) + " AS " + root_->alias + " SET " + sets.join(", ") +
                           " FROM json_populate_record(NULL::" + qualified(t) + ", " + body + "::json) AS _b WHERE " +
                           whereSql(*root_);
    return {withRepresentation(sql, representation), params_};
}

// Without filters whereSql gives TRUE and the statement covers the whole table.
SqlStatement RestQuery::remove(bool representation) {
    params_.clear();
    const QByteArray sql = "DELETE FROM " + qualified(*root_->table) + " AS " + root_->alias + " WHERE " + whereSql(*root_);
    return {withRepresentation(sql, representation), params_};
}

// Picks an overload by argument names and builds its call. returnsVoid must point to a bool, which
// is written only once a function is found.
SqlStatement rpcCall(const Catalog& catalog, const QString& schema, const QString& name,
                     const QByteArray& argsJson, const QStringList& argNames, bool* returnsVoid) {
    const CatalogFunction* chosen = nullptr;
    // The first overload that fits wins. Each given name must be an input, and each input without
    // a default must be given: f(a, b default) fits [a] and [a, b], but not [b] or [a, c].
    for (const auto* fn : catalog.functions(schema, name)) {
        bool fits = true;
        for (const auto& n : argNames) {
            fits = fits && std::any_of(fn->inputs.begin(), fn->inputs.end(), [&](const auto& a) { return a.name == n; });
        }
        for (const auto& a : fn->inputs) fits = fits && (a.hasDefault || argNames.contains(a.name));
        if (fits) {
            chosen = fn;
            break;
        }
    }
    if (!chosen) {
        throw ApiError(404, "PGRST202",
                       QString("Could not find the function %1.%2(%3) in the schema cache").arg(schema, name, argNames.join(", ")),
                       {}, {});
    }
    QList<QByteArray> columns, args;
    for (const auto& a : chosen->inputs) {
        // An argument left out of the call takes the function's own default.
        if (!argNames.contains(a.name)) continue;
        columns.append(quoteIdent(a.name) + ' ' + a.type.toUtf8());
        args.append(quoteIdent(a.name) + " => _a." + quoteIdent(a.name));
    }
    const QByteArray call = quoteIdent(schema) + '.' + quoteIdent(name) + "(" + args.join(", ") + ")";
    // A function in FROM sees the columns of _a only through LATERAL, which the set and row forms
    // below add. With no arguments there is no $1, and so no parameter either.
    const QByteArray from = columns.isEmpty() ? QByteArray() : " FROM json_to_record($1::json) AS _a(" + columns.join(", ") + ")";
    QList<SqlValue> params;
    if (!columns.isEmpty()) params.append(argsJson);
    *returnsVoid = chosen->returnType == "void";
    // The first three columns match those of rowsFrom: body, count and first row. For a void
    // function they are constants, and the call sits in a fourth column just so that it runs.
    QByteArray sql;
    if (*returnsVoid) sql = "SELECT NULL, '1', NULL, " + call + "::text" + from;
    else if (chosen->returnsSet)
        sql = "SELECT coalesce(json_agg(_s), '[]'::json)::text, count(*)::text, (json_agg(_s) -> 0)::text" +
              (columns.isEmpty() ? QByteArray(" FROM ") : from + ", LATERAL ") + call + " AS _s";
    else if (chosen->returnsRows)
        sql = "SELECT to_json(_s)::text, '1', to_json(_s)::text " + (columns.isEmpty() ? QByteArray(" FROM ") : from + ", LATERAL ") + call + " AS _s";
    else sql = "SELECT _v::text, '1', _v::text FROM (SELECT to_json(" + call + ") AS _v" + from + ") AS _x";
    return {sql, params};
}

}  // namespace velm::devserver
