/*
 * Pins the colour pair an id maps to and the initial a name yields, using fixed expected values,
 * so a changed hash or reordered scheme table fails here.
 */
#include "velm_rodavuz/widgets/colorful_avatar.h"

#include <gtest/gtest.h>

#include <set>

using namespace velm::app;

namespace {

TEST(ColorfulAvatar, OneIdAlwaysGetsTheSamePair) {
    EXPECT_EQ(colorful_avatar::schemeIndexFor(QStringLiteral("abc")), 6);
    EXPECT_EQ(colorful_avatar::schemeIndexFor(QStringLiteral("a")), 20);
    EXPECT_EQ(colorful_avatar::schemeFor(QStringLiteral("abc")).background, QColor(0xFE, 0xCD, 0xD3));
    EXPECT_EQ(colorful_avatar::idHash(QString()), 1u) << "a zero hash becomes 1";
    EXPECT_LT(colorful_avatar::idHash(QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301")), 1u << 30);

    // The set drops repeats, so two schemes equal in both colours lower the count; sharing only
    // one colour does not.
    std::set<std::pair<QRgb, QRgb>> pairs;
    for (const auto& s : colorful_avatar::colorSchemes()) pairs.insert({s.background.rgb(), s.foreground.rgb()});
    EXPECT_EQ(pairs.size(), 25u) << "every pair is distinct";
}

TEST(ColorfulAvatar, Initials) {
    EXPECT_EQ(colorful_avatar::initialFor(QString()), QStringLiteral("?"));
    EXPECT_EQ(colorful_avatar::initialFor(QStringLiteral("ada")), QStringLiteral("A"));
    EXPECT_EQ(colorful_avatar::initialFor(QStringLiteral("Émile")), QStringLiteral("É"));
    // The emoji takes two UTF-16 units in a QString, so cutting after one would leave a lone
    // surrogate.
    EXPECT_EQ(colorful_avatar::initialFor(QStringLiteral("😀 party")), QStringLiteral("😀")) << "not half a character";
}

}  // namespace
