/*
 * Checks how a chat selection decides which chats it includes, turns a list of known chats into
 * targets, and survives a trip through JSON. Each table row is built or parsed, then compared
 * through the selection's own accessors. Parsing goes through the read helper, where an empty
 * optional means the JSON was refused.
 */
#include "velm_chat/models/chat_selection.h"

#include "core/ordered_json.h"
#include "tests/support/json_text.h"


#include <gtest/gtest.h>

using namespace velm::chat;
using M = ChatSelectionMode;

namespace {
std::optional<ChatSelection> read(const char* json) { return ChatSelection::fromJson(velm::test::jsonObject(json)); }
}  // namespace

TEST(ChatSelection, IncludesAndResolvesTargets) {
    // The probe id x is left out here on purpose: mode all includes x when asked, yet resolving
    // targets does not add it, because targets come from this list.
    const QStringList known{"c1", "c2", "c3"};
    struct Case {
        M mode;
        QStringList ids;
        QStringList included;  // of c1, c2, c3, x
        QStringList targets;
    };
    // In mode only, targets keep the order of the chosen ids and keep x although it is not known,
    // giving c3, x, c1. The included list follows the order of probing instead, giving c1, c3, x.
    const Case cases[] = {
        {M::all, {"c2"}, {"c1", "c2", "c3", "x"}, {"c1", "c2", "c3"}},
        {M::only, {"c3", "x", "c1"}, {"c1", "c3", "x"}, {"c3", "x", "c1"}},
        {M::only, {}, {}, {}},
        {M::allExcept, {"c2", "x"}, {"c1", "c3"}, {"c1", "c3"}},
        {M::allExcept, {}, {"c1", "c2", "c3", "x"}, {"c1", "c2", "c3"}},
    };
    for (const auto& c : cases) {
        const ChatSelection s(c.mode, c.ids);
        QStringList included;
        for (const char* id : {"c1", "c2", "c3", "x"}) {
            if (s.includes(id)) included << id;
        }
        EXPECT_EQ(included, c.included);
        EXPECT_EQ(s.resolveTargets(known), c.targets);
    }
    // A repeat in the known list collapses to its first position, so a, b, a resolves to a, b.
    EXPECT_EQ(ChatSelection(M::all, {}).resolveTargets({"a", "b", "a"}), (QStringList{"a", "b"}));
}

TEST(ChatSelection, JsonKeepsKeyAndIdOrderAndReadsBack) {
    struct Case { M mode; QStringList ids; const char* json; };
    const Case cases[] = {
        {M::all, {}, R"({"mode":"all","chatIds":[]})"},
        {M::only, {"z", "a", "z"}, R"({"mode":"only","chatIds":["z","a"]})"},
        {M::allExcept, {"b", "a"}, R"({"mode":"allExcept","chatIds":["b","a"]})"},
    };
    for (const auto& c : cases) {
        const ChatSelection s(c.mode, c.ids);
        EXPECT_EQ(s.toJson().toJson(), c.json);
        const auto back = read(c.json);
        ASSERT_TRUE(back) << c.json;
        EXPECT_EQ(back->mode(), s.mode());
        // Compared with the built selection and not with c.ids, because building already dropped
        // the repeat: z, a, z is held as z, a.
        EXPECT_EQ(back->chatIds(), s.chatIds());
    }
}

TEST(ChatSelection, FromJsonRefusesUnknownModesAndMalformedIds) {
    struct Case { const char* json; bool ok; M mode; QStringList ids; };
    // A missing or null chatIds reads as an empty list, but one entry of the wrong type refuses
    // the whole object. The mode and ids in refused rows are fillers that the loop skips.
    const Case cases[] = {
        {R"({"mode":"allExcept"})", true, M::allExcept, {}},
        {R"({"mode":"only","chatIds":null})", true, M::only, {}},
        {R"({"chatIds":["a"],"mode":"only"})", true, M::only, {"a"}},
        {R"({"mode":"only","chatIds":["a","b","a"]})", true, M::only, {"a", "b"}},
        {"{}", false, M::all, {}},
        {R"({"mode":null})", false, M::all, {}},
        {R"({"mode":"All"})", false, M::all, {}},
        {R"({"mode":"everything"})", false, M::all, {}},
        {R"({"mode":2})", false, M::all, {}},
        {R"({"mode":"only","chatIds":"a"})", false, M::all, {}},
        {R"({"mode":"only","chatIds":["a",1]})", false, M::all, {}},
    };
    for (const auto& c : cases) {
        const auto s = read(c.json);
        ASSERT_EQ(s.has_value(), c.ok) << c.json;
        if (!s) continue;
        EXPECT_EQ(s->mode(), c.mode) << c.json;
        EXPECT_EQ(s->chatIds(), c.ids) << c.json;
    }
    // No ids in allExcept: every chat is included.
    EXPECT_TRUE(read(R"({"mode":"allExcept"})")->includes("any"));
}
