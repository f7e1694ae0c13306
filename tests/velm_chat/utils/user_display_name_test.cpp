#include "velm_chat/utils/user_display_name.h"

#include <QList>

#include <gtest/gtest.h>

using namespace velm::chat;
using user_display_name::looksLikeOpaqueUserId;
using user_display_name::resolveRenderableUserLabel;
using user_display_name::resolveSafeUserLabel;

namespace {

using Text = std::optional<QString>;

TEST(UserDisplayName, TheShownNameIsNeverAnIdentifier) {
    struct Case {
        const char* name;
        Text nickname, displayName, username;
        Text shown;
    };
    const QString uuid = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    const QList<Case> cases{
        {"nickname wins, trimmed", QStringLiteral("  Mum "), QStringLiteral("Ada"), QStringLiteral("ada"), QStringLiteral("Mum")},
        {"blank nickname skipped", QStringLiteral("   "), QStringLiteral("Ada"), QStringLiteral("ada"), QStringLiteral("Ada")},
        {"uuid display name skipped", std::nullopt, uuid, QStringLiteral("ada_l"), QStringLiteral("ada_l")},
        {"upper-case uuid skipped", std::nullopt, uuid.toUpper(), std::nullopt, std::nullopt},
        {"only an id", std::nullopt, uuid, uuid, std::nullopt},
        {"digits skipped, letters then digits shown", std::nullopt, QStringLiteral("0123456789"), QStringLiteral("ada42"),
         QStringLiteral("ada42")},
        {"two digits in spaces are opaque", QStringLiteral(" 42 "), std::nullopt, QStringLiteral("ben"), QStringLiteral("ben")},
        {"24 id characters are opaque", std::nullopt, std::nullopt, QStringLiteral("abcdefghijkl_mnopqrst-uvw").left(24),
         std::nullopt},
        {"23 id characters are shown", std::nullopt, std::nullopt, QStringLiteral("abcdefghijkl_mnopqrst-u"),
         QStringLiteral("abcdefghijkl_mnopqrst-u")},
        {"a long name with a space is shown", std::nullopt, QStringLiteral("Adaline Lovelace of Somewhere Far"), std::nullopt,
         QStringLiteral("Adaline Lovelace of Somewhere Far")},
        {"a long name with a dot is shown", std::nullopt, QStringLiteral("adaline.lovelace.of.somewhere"), std::nullopt,
         QStringLiteral("adaline.lovelace.of.somewhere")},
        {"non-ASCII digits are not an id", std::nullopt, QStringLiteral("٤٢"), std::nullopt, QStringLiteral("٤٢")},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolveRenderableUserLabel(c.displayName, c.username, c.nickname), c.shown);
        // The safe form gives the fallback unchanged (not trimmed) where nothing qualifies.
        EXPECT_EQ(resolveSafeUserLabel(c.displayName, QStringLiteral(" your contact "), c.username, c.nickname),
                  c.shown.value_or(QStringLiteral(" your contact ")));
        if (c.shown) {
            EXPECT_FALSE(looksLikeOpaqueUserId(*c.shown));
        }
    }
}

TEST(UserDisplayName, OpaqueShapes) {
    EXPECT_TRUE(looksLikeOpaqueUserId(QString()));
    EXPECT_TRUE(looksLikeOpaqueUserId(QStringLiteral("    ")));
    EXPECT_TRUE(looksLikeOpaqueUserId(QStringLiteral("3F2504E0-4f89-41D3-9A0C-0305E82C3301")));
    EXPECT_FALSE(looksLikeOpaqueUserId(QStringLiteral("3f2504e0-4f89")));  // short and not a UUID
    EXPECT_TRUE(looksLikeOpaqueUserId(QStringLiteral("3f2504e04f8941d39a0c0305e82c3301")));  // 32 hex, no dashes
    EXPECT_FALSE(looksLikeOpaqueUserId(QStringLiteral("Ada")));
}

}  // namespace
