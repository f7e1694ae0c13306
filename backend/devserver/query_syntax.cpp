#include "backend/devserver/query_syntax.h"

#include "backend/devserver/api_error.h"

namespace velm::devserver {
namespace {

// Deeper parentheses than any real query needs are refused before parsing: the parsers
// recurse once per level.
constexpr int kMaxNesting = 16;

const QStringList kOperators{"eq", "neq", "gt", "gte", "lt", "lte", "like", "ilike", "match", "imatch",
                             "is", "in", "cs", "cd", "ov", "isdistinct"};

[[noreturn]] void syntaxError(const QString& details) {
    throw ApiError(400, "PGRST100", "\"failed to parse filter\"", details);
}

void checkNesting(const QString& text) {
    int depth = 0;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(' && ++depth > kMaxNesting) {
            syntaxError(QString("more than %1 levels of parentheses").arg(kMaxNesting));
        } else if (c == ')') {
            --depth;
        }
    }
}

// Splits at commas outside parentheses and double quotes.
QStringList splitTopLevel(const QString& text) {
    QStringList parts;
    QString current;
    int depth = 0;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            current += c;
            if (c == '\\' && i + 1 < text.size()) current += text[++i];
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        else if (c == '(') ++depth;
        else if (c == ')') --depth;
        if (depth < 0) syntaxError("unbalanced parentheses in " + text);
        if (c == ',' && depth == 0) {
            parts.append(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (depth != 0 || quoted) syntaxError("unbalanced parentheses or quotes in " + text);
    parts.append(current);
    return parts;
}

// A list item: a double-quoted text with backslash escapes, or the text as it stands.
QString unquote(const QString& item) {
    if (item.size() < 2 || !item.startsWith('"') || !item.endsWith('"')) return item;
    QString out;
    for (int i = 1; i < item.size() - 1; ++i) {
        if (item[i] == '\\' && i + 1 < item.size() - 1) ++i;
        out += item[i];
    }
    return out;
}

Condition leaf(const QString& column, const QString& text, bool inList) {
    Condition c;
    c.column = column;
    QString rest = text;
    if (rest.startsWith("not.")) {
        c.negated = true;
        rest = rest.mid(4);
    }
    const int dot = rest.indexOf('.');
    c.op = dot < 0 ? rest : rest.left(dot);
    if (dot < 0 || !kOperators.contains(c.op)) syntaxError("unknown operator in " + column + "=" + text);
    c.value = rest.mid(dot + 1);
    if (c.op == "in") {
        if (!c.value.startsWith('(') || !c.value.endsWith(')')) syntaxError("\"in\" needs a list: " + c.value);
        const QString inner = c.value.mid(1, c.value.size() - 2);
        if (!inner.isEmpty()) {
            for (const auto& item : splitTopLevel(inner)) c.values.append(unquote(item));
        }
    } else if (inList) {
        c.value = unquote(c.value);
    }
    return c;
}

Condition logicGroup(const QString& kind, const QString& text) {
    Condition group;
    QString k = kind;
    if (k.startsWith("not.")) {
        group.negated = true;
        k = k.mid(4);
    }
    if (k == "or") group.kind = Condition::Kind::Or;
    else if (k == "and") group.kind = Condition::Kind::And;
    else syntaxError("unknown logic operator " + kind);
    if (!text.startsWith('(') || !text.endsWith(')')) syntaxError("logic operator needs a list: " + text);
    for (const auto& item : splitTopLevel(text.mid(1, text.size() - 2))) {
        const int paren = item.indexOf('(');
        const int dot = item.indexOf('.');
        QString head = paren < 0 ? QString() : item.left(paren);
        if (head == "or" || head == "and" || head == "not.or" || head == "not.and") {
            group.children.append(logicGroup(head, item.mid(paren)));
        } else if (dot > 0) {
            group.children.append(leaf(item.left(dot), item.mid(dot + 1), true));
        } else {
            syntaxError("cannot parse " + item);
        }
    }
    return group;
}

QList<SelectItem> selectItems(const QString& text);

bool validName(const QString& name) { return !name.isEmpty() && !name.contains('"') ; }

SelectItem selectItem(QString text) {
    SelectItem item;
    text = text.trimmed();
    const int paren = text.indexOf('(');
    QString head = paren < 0 ? text : text.left(paren);
    const int colon = head.indexOf(':');
    if (colon >= 0 && !(colon + 1 < head.size() && head[colon + 1] == ':')) {
        item.alias = head.left(colon);
        head = head.mid(colon + 1);
    }
    if (paren >= 0) {
        if (!text.endsWith(')')) syntaxError("unbalanced parentheses in " + text);
        item.embed = true;
        auto hints = head.split('!');
        item.name = hints.takeFirst();
        for (const auto& h : hints) {
            if (h == "inner") item.inner = true;
            else if (h == "left") item.inner = false;
            else item.hint = h;
        }
        const QString inner = text.mid(paren + 1, text.size() - paren - 2);
        item.children = inner.trimmed().isEmpty() ? QList<SelectItem>{} : selectItems(inner);
    } else {
        item.name = head;
    }
    if (!validName(item.name) || (!item.alias.isEmpty() && !validName(item.alias))) {
        syntaxError("cannot parse select item " + text);
    }
    return item;
}

QList<SelectItem> selectItems(const QString& text) {
    QList<SelectItem> items;
    for (const auto& part : splitTopLevel(text)) {
        if (part.trimmed().isEmpty()) continue;
        items.append(selectItem(part));
    }
    return items;
}

}  // namespace

QList<SelectItem> parseSelect(const QString& text) {
    checkNesting(text);
    return selectItems(text);
}

Condition parseFilter(const QString& column, const QString& text) {
    checkNesting(text);
    return leaf(column, text, false);
}

Condition parseLogic(const QString& kind, const QString& text) {
    checkNesting(text);
    return logicGroup(kind, text);
}

QList<OrderTerm> parseOrder(const QString& text) {
    QList<OrderTerm> terms;
    for (const auto& part : splitTopLevel(text)) {
        auto pieces = part.split('.');
        OrderTerm term;
        term.column = pieces.takeFirst();
        if (term.column.isEmpty()) syntaxError("empty order column in " + text);
        for (const auto& p : pieces) {
            if (p == "asc") term.descending = false;
            else if (p == "desc") term.descending = true;
            else if (p == "nullsfirst") term.nullsFirst = true;
            else if (p == "nullslast") term.nullsFirst = false;
            else syntaxError("unknown order modifier " + p);
        }
        terms.append(term);
    }
    return terms;
}

}  // namespace velm::devserver
