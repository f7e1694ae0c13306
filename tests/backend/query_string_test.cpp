/*
 * Checks how raw query text becomes decoded name and value pairs, and that the syntax parsers stop
 * at a nesting limit. parseQueryString reports a refusal by an empty optional and an error text,
 * while the syntax parsers throw ApiError.
 */
#include "backend/devserver/api_error.h"
#include "backend/devserver/query_string.h"
#include "backend/devserver/query_syntax.h"

#include <gtest/gtest.h>

using namespace velm::devserver;

TEST(QueryString, DecodesAsFormsAreEncoded) {
    struct Case {
        const char* text;
        QueryItems items;
    };
    // A plus means a space, while %2B gives a real plus. Empty pairs are skipped, a name without =
    // gets an empty value, and only the first = splits.
    const QList<Case> cases{
        {"display_name=eq.Alice+A", {{"display_name", "eq.Alice A"}}},
        {"a=%2B1&b=%20", {{"a", "+1"}, {"b", " "}}},
        {"a=1&&b", {{"a", "1"}, {"b", ""}}},
        {"a=x=y", {{"a", "x=y"}}},
        {"n%C3%A4me=%E2%82%AC", {{QString::fromUtf8("näme"), QString::fromUtf8("€")}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto items = parseQueryString(c.text);
        ASSERT_TRUE(items.has_value());
        EXPECT_EQ(*items, c.items);
    }
    // In a path a plus is an ordinary character, so only the escape changes.
    EXPECT_EQ(decodePath("/rest/v1/a+b%20c"), QString("/rest/v1/a+b c"));
}

TEST(QueryString, RefusesBrokenEscapesAndNonUtf8) {
    // The last three are well-formed escapes whose bytes are not UTF-8: a byte that never occurs,
    // a lead byte without its continuation, and an encoded surrogate.
    for (const char* bad : {"a=%", "a=%4", "a=%zz", "%g1=b", "a=%ff", "a=%c3%28", "a=%ed%a0%80"}) {
        SCOPED_TRACE(bad);
        QString error;
        EXPECT_FALSE(parseQueryString(bad, &error).has_value());
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(QuerySyntax, RefusesNestingBeyondTheLimitWithoutRecursingIntoIt) {
    const auto deep = [](const QString& open, const QString& core, const QString& close, int depth) {
        return open.repeated(depth) + core + close.repeated(depth);
    };
    EXPECT_NO_THROW(parseSelect(deep("a(", "b", ")", 16)));
    // The core brings its own pair of parentheses, so 15 repeats make 16 levels.
    EXPECT_NO_THROW(parseLogic("or", deep("(or", "(a.eq.1)", ")", 15)));
    struct Case {
        const char* name;
        std::function<void()> parse;
    };
    // One level past the limit pins the bound; at 100,000 a parser that recursed first and counted
    // later could exhaust the stack and end the whole run.
    const QList<Case> cases{
        {"select 17 deep", [&] { parseSelect(deep("a(", "b", ")", 17)); }},
        {"select 100,000 deep", [&] { parseSelect(deep("a(", "b", ")", 100000)); }},
        {"or 100,000 deep", [&] { parseLogic("or", deep("(or", "(a.eq.1)", ")", 100000)); }},
        {"filter list 100,000 deep", [&] { parseFilter("a", "in." + deep("(", "1", ")", 100000)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.parse();
            ADD_FAILURE() << "parsed";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.status, 400);
            EXPECT_EQ(e.code, "PGRST100");
        }
    }
}
