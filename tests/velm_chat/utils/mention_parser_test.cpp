/*
 * Pins down how @[id] markers in message text are found, reduced to distinct ids, tested against
 * one user and turned into readable names. Spans are half-open: in "hi @[u1]" the marker starts at
 * 3 and ends at 8, one past its closing bracket.
 */
#include "velm_chat/utils/mention_parser.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace velm::chat;
using namespace velm::chat::mention_parser;

namespace {
// Covers each kind of answer: a padded name that must come out trimmed, a blank one, a plain one,
// and no name at all. Blank and missing names both end up as "member".
std::optional<QString> lookup(const QString& userId) {
    if (userId == "u1") return QString("  Ann Lee \t");
    if (userId == "u2") return QString("   ");
    if (userId == "u3") return QString("Bo");
    return std::nullopt;
}
}  // namespace

TEST(MentionParser, ParsesSpansInTextOrder) {
    struct Case { QString content; QList<MentionSpan> spans; };
    const Case cases[] = {
        {"", {}},
        {QString(), {}},
        {"no tokens here", {}},
        {"hi @[u1], @[all] and @[u1]!", {{3, 8, "u1"}, {10, 16, "all"}, {21, 26, "u1"}}},
        // Empty brackets are no token; a second closing bracket stays plain text.
        {"@[] @[a]b] @[", {{4, 8, "a"}}},
        {"@@[x]", {{1, 5, "x"}}},
        {"@[@[u3]]", {{0, 7, "@[u3"}}},
        {"@[line\nbreak]", {{0, 13, "line\nbreak"}}},
        // Positions count UTF-16 code units: the emoji is two.
        {QString::fromUtf8("\xF0\x9F\x98\x80@[u3]"), {{2, 7, "u3"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseMentions(c.content), c.spans) << c.content.toStdString();
        EXPECT_EQ(hasMentions(c.content), !c.spans.isEmpty()) << c.content.toStdString();
    }
    EXPECT_EQ(MentionSpan({3, 8, "u1"}).toString(), "MentionSpan(3..8, u1)");
    // An id is one or more characters other than a closing bracket, so it may hold a newline or
    // another "@[": "@[@[u3]]" gives the id "@[u3" and leaves the last bracket over.
    EXPECT_EQ(mentionMarkerRegex().pattern(), R"(@\[([^\]]+)\])");
}

TEST(MentionParser, MentionedIdsAreDistinctInFirstOrder) {
    struct Case { const char* content; QStringList ids; };
    const Case cases[] = {
        {"@[u1] @[all] @[u1]", {"u1", "all"}},
        {"@[b] @[a] @[b] @[c] @[a]", {"b", "a", "c"}},
        {"@[]", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(mentionedUserIds(c.content), c.ids) << c.content;
}

TEST(MentionParser, ContentMentionsUserOrEveryone) {
    struct Case { const char* content; const char* userId; bool expected; };
    // Ids must match whole, so u10 does not mention u1. The marker for everyone is case-sensitive,
    // and the bare words "all u1" count for nothing without brackets.
    const Case cases[] = {
        {"@[u1] @[all] @[u1]", "u1", true}, {"@[u1] @[all] @[u1]", "anyone", true},
        {"@[u1] @[u2]", "u2", true},         {"@[u1] @[u2]", "u3", false},
        {"@[u10]", "u1", false},             {"@[All]", "u1", false},
        {"all u1", "u1", false},             {"", "u1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(contentMentionsUser(c.content, c.userId), c.expected) << c.content;
}

TEST(MentionParser, StripsMarkupToReadableNames) {
    struct Case { const char* content; const char* expected; };
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"@[u1], @[all] and @[u1]!", "@Ann Lee, @everyone and @Ann Lee!"},
        {"@[u2] @[nobody] @[u3]", "@member @member @Bo"},
        {"@[] @[u3]b] @[", "@[] @Bob] @["},
        {" @[all] ", " @everyone "},
    };
    for (const auto& c : cases) EXPECT_EQ(stripMentionMarkup(c.content, lookup), c.expected) << c.content;
    // A null lookup is accepted and treated like an unknown user.
    EXPECT_EQ(stripMentionMarkup("@[u1]", nullptr), "@member");
}
