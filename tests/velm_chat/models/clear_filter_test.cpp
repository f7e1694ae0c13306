/*
 * Checks a filter over message categories: its queries, its JSON form and its equality. The filter
 * drops repeated categories but remembers the order in which they were first given; that order
 * shows in the JSON and the type list, while comparison and hashing ignore it. Parsing separates
 * an empty filter from a refusal, which comes back as an empty optional.
 */
#include "velm_chat/models/clear_filter.h"

#include "core/ordered_json.h"
#include "tests/support/json_text.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace velm::chat;
using C = ClearCategory;

namespace {
std::optional<ClearFilter> read(const char* json) { return ClearFilter::fromJson(velm::test::jsonObject(json)); }
}  // namespace

TEST(ClearFilter, SelectionQueriesAndNonLinkTypes) {
    struct Case {
        QList<C> categories;
        bool empty, fullWipe;
        QStringList types;
    };
    // A full wipe needs all five categories. Types come out in the order of the categories, so
    // voice before documents gives voice, audio, document. The text and links categories add
    // nothing to this list, which is why a filter can be non-empty and still have no types.
    const Case cases[] = {
        {{}, true, false, {}},
        {{C::text, C::links}, false, false, {}},
        {{C::text, C::documents, C::media, C::voice, C::links},
         false, true, {"document", "image", "video", "gif", "voice", "audio"}},
        {{C::voice, C::documents}, false, false, {"voice", "audio", "document"}},
        // Duplicates collapse: four entries, three categories, no full wipe.
        {{C::media, C::media, C::voice, C::text}, false, false, {"image", "video", "gif", "voice", "audio"}},
    };
    for (const auto& c : cases) {
        ClearFilter f(c.categories);
        EXPECT_EQ(f.isEmpty(), c.empty);
        EXPECT_EQ(f.isFullWipe(), c.fullWipe);
        EXPECT_EQ(f.nonLinkTypes(), c.types);
    }
    // Each category stays where it first appeared: of the three links entries only the leading one
    // remains.
    EXPECT_EQ(ClearFilter({C::links, C::links, C::text, C::voice, C::links, C::media}).categories(),
              (QList<C>{C::links, C::text, C::voice, C::media}));
}

TEST(ClearFilter, JsonKeepsOrderAndReadsBack) {
    struct Case { QList<C> categories; const char* json; };
    const Case cases[] = {
        {{}, R"({"categories":[]})"},
        {{C::media, C::text}, R"({"categories":["media","text"]})"},
        {{C::links, C::voice, C::documents, C::text, C::media},
         R"({"categories":["links","voice","documents","text","media"]})"},
    };
    for (const auto& c : cases) {
        const ClearFilter f(c.categories);
        EXPECT_EQ(f.toJson().toJson(), c.json);
        const auto back = read(c.json);
        ASSERT_TRUE(back) << c.json;
        EXPECT_EQ(back->categories(), c.categories);
    }
}

TEST(ClearFilter, FromJsonToleratesAbsenceAndRefusesAnythingElse) {
    struct Case { const char* json; std::optional<QList<C>> expected; };
    // A missing or null list gives an empty filter, shown as an empty QList, while nullopt marks a
    // refusal. One bad entry refuses the whole list, so text next to pictures does not shrink to
    // text alone. Names are matched by case.
    const Case cases[] = {
        {"{}", QList<C>{}},
        {R"({"categories":null})", QList<C>{}},
        {R"({"categories":["voice","voice","text"]})", QList<C>{C::voice, C::text}},
        {R"({"other":1,"categories":["links"]})", QList<C>{C::links}},
        {R"({"categories":["text","pictures"]})", std::nullopt},
        {R"({"categories":["Text"]})", std::nullopt},
        {R"({"categories":[0]})", std::nullopt},
        {R"({"categories":["media",null]})", std::nullopt},
        {R"({"categories":"media"})", std::nullopt},
        {R"({"categories":{"0":"media"}})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto f = read(c.json);
        // This check must stop the test on a mismatch, since c.expected is dereferenced below and
        // may hold nothing.
        ASSERT_EQ(f.has_value(), c.expected.has_value()) << c.json;
        if (f) {
            EXPECT_EQ(f->categories(), *c.expected) << c.json;
        }
    }
    EXPECT_TRUE(read("{}")->isEmpty());
}

TEST(ClearFilter, EqualityAndHashIgnoreOrder) {
    struct Case { QList<C> a, b; bool equal; };
    const Case cases[] = {
        {{C::text, C::media}, {C::media, C::text}, true},
        {{C::text, C::media}, {C::media, C::text, C::media}, true},
        {{}, {}, true},
        {{C::text, C::media}, {C::text}, false},
        {{C::text}, {C::text, C::media}, false},
        {{C::text, C::voice}, {C::text, C::media}, false},
    };
    for (const auto& c : cases) {
        const ClearFilter a(c.a), b(c.b);
        EXPECT_EQ(a == b, c.equal);
        // Asked in both directions because a one-sided subset check would pass one way: everything
        // in {text} is also in {text, media}.
        EXPECT_EQ(b == a, c.equal);
        if (c.equal) {
            // Equal filters must hash alike under the same seed, or a QSet could keep both of
            // them.
            EXPECT_EQ(qHash(a, 7), qHash(b, 7));
        }
    }
    // Same members, different JSON.
    const ClearFilter ab({C::text, C::media}), ba({C::media, C::text});
    EXPECT_NE(ab.toJson().toJson(), ba.toJson().toJson());
    // The set holds one entry although the two filters write different JSON, so a set must not be
    // used to tell orders apart.
    EXPECT_EQ(QSet<ClearFilter>({ab, ba}).size(), 1);
}
