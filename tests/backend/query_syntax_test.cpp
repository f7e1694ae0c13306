/*
 * Checks the parsers for select lists, filters, logic trees and order terms. Parsed select and
 * condition trees are printed back by the two shape overloads as short text, so one string
 * comparison covers names, nesting and flags at once. Malformed text must end in an ApiError with
 * status 400.
 */
#include "backend/devserver/api_error.h"
#include "backend/devserver/query_syntax.h"

#include <gtest/gtest.h>

using namespace velm::devserver;

namespace {

// A compact text form of a parsed select tree: alias:name!hint!inner(children).
QString shape(const QList<SelectItem>& items) {
    QStringList parts;
    for (const auto& i : items) {
        QString p = (i.alias.isEmpty() ? "" : i.alias + ":") + i.name;
        if (!i.hint.isEmpty()) p += "!" + i.hint;
        if (i.inner) p += "!inner";
        // The parentheses follow the embed flag, not the children, so an embed without columns
        // prints as items() and differs from a plain column.
        if (i.embed) p += "(" + shape(i.children) + ")";
        parts.append(p);
    }
    return parts.join(",");
}

// Prints a leaf as column, operator and value, and a group as its joiner around its children, for
// which it calls itself. The values of an in list are joined by | so that a comma inside a value
// stays visible: "a,b" and c give [a,b|c].
QString shape(const Condition& c) {
    QString s = c.negated ? "not " : "";
    if (c.kind == Condition::Kind::Leaf) {
        return s + c.column + " " + c.op + " " + (c.op == "in" ? "[" + c.values.join("|") + "]" : c.value);
    }
    QStringList parts;
    for (const auto& child : c.children) parts.append(shape(child));
    return s + (c.kind == Condition::Kind::Or ? "or{" : "and{") + parts.join("; ") + "}";
}

}  // namespace

TEST(QuerySyntax, ParsesSelectTrees) {
    // The last case shows that !left is read as a join type: taken as a hint it would print as
    // items!left().
    const QList<std::pair<QString, QString>> cases{
        {"*", "*"},
        {"id,name", "id,name"},
        {"id, alias:name", "id,alias:name"},
        {"id,other:profiles!inner(username,display_name)", "id,other:profiles!inner(username,display_name)"},
        {"id,sender:sender_id(id),p:participants!fk_conv(user_id,u:profiles(id))",
         "id,sender:sender_id(id),p:participants!fk_conv(user_id,u:profiles(id))"},
        {"items!left()", "items()"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(shape(parseSelect(text)), expected);
    }
}

TEST(QuerySyntax, ParsesFiltersAndLogicTrees) {
    struct Case {
        QString column;
        QString text;
        QString expected;
    };
    // Only the first dot ends the operator, so eq.a.b compares with a.b. An empty value and an
    // empty list are both accepted, and inside quotes a comma is data and a backslash escapes the
    // next quote.
    const QList<Case> cases{
        {"name", "eq.a.b", "name eq a.b"},
        {"name", "eq.", "name eq "},
        {"name", "not.eq.x", "not name eq x"},
        {"id", "in.(1,2,3)", "id in [1|2|3]"},
        {"id", "in.()", "id in []"},
        {"name", R"(in.("a,b","c\"d",e))", R"(name in [a,b|c"d|e])"},
        {"deleted_at", "is.null", "deleted_at is null"},
        {"name", "like.*x*", "name like *x*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.column + "=" + c.text).toStdString());
        EXPECT_EQ(shape(parseFilter(c.column, c.text)), c.expected);
    }
    // A comma splits terms only at its own group's level: the one in (1,2) and the one in quotes
    // stay with their term, and a quoted parenthesis closes nothing.
    const QList<std::pair<QString, QString>> logic{
        {"(a.eq.1,b.is.null)", "or{a eq 1; b is null}"},
        {"(a.eq.\"x,y\",and(b.gt.2,c.not.eq.3))", "or{a eq x,y; and{b gt 2; not c eq 3}}"},
        {"(a.in.(1,2),b.eq.\")\")", "or{a in [1|2]; b eq )}"},
    };
    for (const auto& [text, expected] : logic) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(shape(parseLogic("or", text)), expected);
    }
    EXPECT_EQ(shape(parseLogic("not.and", "(a.eq.1)")), "not and{a eq 1}");
}

TEST(QuerySyntax, ParsesOrderTerms) {
    auto terms = parseOrder("a,b.desc,c.asc.nullsfirst,d.desc.nullslast");
    ASSERT_EQ(terms.size(), 4);
    EXPECT_FALSE(terms[0].descending);
    EXPECT_FALSE(terms[0].nullsFirst.has_value());
    EXPECT_TRUE(terms[1].descending);
    EXPECT_EQ(terms[2].nullsFirst, true);
    // An empty optional does not equal false, so this passes only if nullslast was recorded;
    // terms[0] leaves the choice unset.
    EXPECT_EQ(terms[3].nullsFirst, false);
}

TEST(QuerySyntax, RefusesMalformedText) {
    const QList<std::function<void()>> cases{
        [] { parseFilter("a", "zz.1"); },
        [] { parseFilter("a", "eq"); },
        [] { parseFilter("a", "in.1,2"); },
        [] { parseFilter("a", "in.(\"open"); },
        [] { parseLogic("or", "a.eq.1"); },
        [] { parseLogic("xor", "(a.eq.1)"); },
        [] { parseLogic("or", "(a.eq.1,(b)"); },
        [] { parseSelect("a,b(c"); },
        [] { parseSelect("a\"b"); },
        [] { parseOrder("a.sideways"); },
        [] { parseOrder(",a"); },
    };
    for (int i = 0; i < cases.size(); ++i) {
        // The cases have no names, so a failure is traced by its index, counted from 0.
        SCOPED_TRACE(i);
        try {
            cases[i]();
            ADD_FAILURE() << "accepted";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.status, 400);
            EXPECT_EQ(e.code, "PGRST100");
        }
    }
}
