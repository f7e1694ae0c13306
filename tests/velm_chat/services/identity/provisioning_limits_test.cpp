/*
 * Checks the per-account limits on provisioning: how many starts an hour allows and which codes
 * count as used. Each test calls the limits and, where the written state matters, reads the list
 * back from the preferences. The hour passes by advancing a fake clock.
 */
#include "platform/preferences.h"
#include "tests/support/fake_clock.h"
#include "tests/support/preferences_scope.h"
#include "velm_chat/services/identity/provisioning_limits.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace velm;
namespace limits = velm::chat::provisioning_limits;

namespace {

// A missing key reads as "[]", and text that does not parse gives an empty array too, so an empty
// result does not tell the two apart.
QStringList stored(const QString& key) {
    QStringList out;
    const auto text = platform::Preferences::instance().getString(key);
    for (const auto& v : QJsonDocument::fromJson(text.value_or("[]").toUtf8()).array()) out << v.toString();
    return out;
}

TEST(ProvisioningLimits, TenStartsAnHourAndTheOldestLeavesAfterAnHour) {
    test::FakeClockScope time;
    test::PreferencesScope prefs;
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(limits::chargeAttempt("me")) << i;
        time.clock.advance(60000);
    }
    EXPECT_FALSE(limits::chargeAttempt("me"));
    EXPECT_EQ(stored(limits::attemptsKey("me")).size(), 10);  // a refusal writes nothing
    EXPECT_TRUE(limits::chargeAttempt("someone-else"));       // per account
    // The ten starts fell at minutes 0 to 9 and the clock stands at 10; 50 more minutes reach 60,
    // where an entry exactly an hour old no longer counts.
    time.clock.advance(60 * 60000 - 10 * 60000);              // the first start is an hour old
    EXPECT_TRUE(limits::chargeAttempt("me"));
    EXPECT_EQ(stored(limits::attemptsKey("me")).size(), 10);
}

TEST(ProvisioningLimits, AnUnreadableCounterAllowsTheStart) {
    test::FakeClockScope time;
    test::PreferencesScope prefs;
    platform::Preferences::instance().setString(limits::attemptsKey("me"), "not json");
    EXPECT_TRUE(limits::chargeAttempt("me"));
    platform::Preferences::instance().setString(limits::usedCodesKey("me"), "{");
    EXPECT_FALSE(limits::codeWasUsed("me", "K7M2XQ9P"));
}

TEST(ProvisioningLimits, TheUsedCodesKeepTheLastFifty) {
    test::PreferencesScope prefs;
    // Marks CODE0000 to CODE0050, 51 codes, so the last one pushes out the first.
    for (int i = 0; i < 51; ++i) limits::markCodeUsed("me", QStringLiteral("CODE%1").arg(i, 4, 10, QLatin1Char('0')));
    const QStringList codes = stored(limits::usedCodesKey("me"));
    EXPECT_EQ(codes.size(), 50);
    EXPECT_FALSE(limits::codeWasUsed("me", "CODE0000"));
    EXPECT_TRUE(limits::codeWasUsed("me", "CODE0050"));
    limits::markCodeUsed("me", "CODE0050");
    EXPECT_EQ(stored(limits::usedCodesKey("me")).size(), 50);
}

}  // namespace
