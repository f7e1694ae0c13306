#include "velm_rodavuz/providers/account_preferences.h"

#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/chat_db_fixture.h"
#include "velm_chat/database/chat_session.h"
#include "velm_rodavuz/providers/hide_note_to_self.h"
#include "velm_rodavuz/theme/outgoing_bubble_presets.h"
#include "velm_rodavuz/theme/theme_notifier.h"

#include <gtest/gtest.h>

namespace velm::app {
namespace {

class AccountPreferencesTest : public ::testing::Test {
protected:
    ~AccountPreferencesTest() override { signOut(); }
    void signIn(const QString& owner) {
        test::runTask(chat::ChatSession::install(chat::AccountId(owner), chat::SessionOwner::host));
    }
    void signOut() { test::runTask(chat::ChatSession::uninstall()); }
    test::TempDir dirs;
    test::PreferencesScope prefs;
};

// The fault: the theme, the sent-bubble colour and "Hide my notes" were kept per device, so
// the next account signed in on the computer started with the last one's.
TEST_F(AccountPreferencesTest, TheNextAccountDoesNotSeeTheLastOnesThemeColourOrHiddenNotes) {
    signIn(test::kOwnerA);
    ThemeNotifier theme;
    OutgoingBubblePresetNotifier bubble;
    HideNoteToSelfNotifier notes;
    theme.setThemeMode(ThemeMode::dark);
    bubble.setPreset(QStringLiteral("plum"));
    notes.setHidden(false);

    signOut();
    EXPECT_EQ(theme.mode(), ThemeMode::system);
    EXPECT_EQ(bubble.state(), std::nullopt);
    EXPECT_TRUE(notes.state());
    signIn(test::kOwnerB);
    EXPECT_EQ(theme.mode(), ThemeMode::system);
    EXPECT_EQ(bubble.state(), std::nullopt);
    EXPECT_TRUE(notes.state());
    EXPECT_EQ(ThemeNotifier().mode(), ThemeMode::system) << "a new notifier reads B's own";
    theme.setThemeMode(ThemeMode::light);

    signOut();
    signIn(test::kOwnerA);
    EXPECT_EQ(theme.mode(), ThemeMode::dark);
    EXPECT_EQ(bubble.state(), std::optional<QString>(QStringLiteral("plum")));
    EXPECT_FALSE(notes.state());
    EXPECT_FALSE(prefs.sync.value(QStringLiteral("theme_mode")).has_value()) << "nothing device-wide";
}

// The values an earlier version kept for the device go to the account signed in at the
// first start, where it has none of its own; with nobody signed in nobody gets them.
TEST_F(AccountPreferencesTest, DeviceWideValuesMoveOnceToTheAccountSignedInAtStart) {
    struct Case {
        const char* name;
        std::optional<QString> signedIn;
        bool aHasOwnTheme;
    };
    const Case cases[] = {
        {"signed in", test::kOwnerA, false},
        {"signed in with a theme of its own", test::kOwnerA, true},
        {"nobody signed in", std::nullopt, false},
    };
    const chat::AccountId a(test::kOwnerA);
    const auto keyOf = [&](const char* base) { return AccountPreferences::keyFor(QString::fromLatin1(base), a); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prefs.sync.clear();
        prefs.sync.setValue(QStringLiteral("theme_mode"), QStringLiteral("dark"));
        prefs.sync.setValue(QStringLiteral("outgoing_bubble_preset"), QStringLiteral("teal"));
        prefs.sync.setValue(QStringLiteral("hide_note_to_self_from_chat_list"), false);
        if (c.aHasOwnTheme) prefs.sync.setValue(keyOf(ThemeNotifier::kPreferenceKey), QStringLiteral("light"));
        AccountPreferences::adoptDeviceWide(c.signedIn ? std::optional(a) : std::nullopt);
        for (const char* base : {"theme_mode", "outgoing_bubble_preset", "hide_note_to_self_from_chat_list"}) {
            EXPECT_FALSE(prefs.sync.value(QString::fromLatin1(base)).has_value()) << base;
        }
        if (!c.signedIn) {
            EXPECT_TRUE(prefs.sync.keysWithPrefix(QStringLiteral("theme_mode_")).isEmpty());
            continue;
        }
        EXPECT_EQ(prefs.sync.value(keyOf(ThemeNotifier::kPreferenceKey)),
                  QJsonValue(QString::fromLatin1(c.aHasOwnTheme ? "light" : "dark")));
        EXPECT_EQ(prefs.sync.value(keyOf(OutgoingBubblePresets::kPreferenceKey)), QJsonValue(QStringLiteral("teal")));
        EXPECT_EQ(prefs.sync.value(keyOf(HideNoteToSelfNotifier::kPreferenceKey)), QJsonValue(false));
    }
}

}  // namespace
}  // namespace velm::app
