#include "velm_chat/utils/like_pattern.h"

#include <gtest/gtest.h>

using namespace velm::chat;

namespace {

TEST(LikePattern, TypedCharactersStandForThemselves) {
    struct Case { const char* typed; const char* escaped; };
    const Case cases[] = {
        {"", ""},
        {"a_b%\\", "a\\_b\\%\\\\"},
        {"%%", "\\%\\%"},
        {"\\%", "\\\\\\%"},  // a typed escape does not escape the next character
        {"it's \"x\"", "it's \"x\""},
        {" Ada ", " Ada "},  // no trimming, no case change
        {"Привет_*", "Привет\\_*"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeLikePattern(QString::fromUtf8(c.typed)), QString::fromUtf8(c.escaped)) << c.typed;
    }
    EXPECT_EQ(likePatternContaining(QStringLiteral("50%")), QStringLiteral("%50\\%%"));
}

}  // namespace
