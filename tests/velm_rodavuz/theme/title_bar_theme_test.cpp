#include "velm_rodavuz/theme/title_bar_theme.h"

#include "platform/system_theme.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/chat_db_fixture.h"
#include "velm_chat/database/chat_session.h"
#include "velm_rodavuz/providers/account_preferences.h"
#include "velm_rodavuz/shell/root_state.h"
#include "velm_rodavuz/services/method_channel.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <gtest/gtest.h>

#include <vector>

namespace velm::app {
namespace {

// Records what reaches the title-bar channel.
class TitleBarTest : public ::testing::Test {
protected:
    TitleBarTest() {
        MethodChannels::setHandler(QString::fromLatin1(TitleBarTheme::kChannel),
                                   [this](const QString& method, const std::optional<QVariant>& arg) {
                                       calls.push_back({method, arg ? arg->toBool() : false});
                                       return MethodResult::success();
                                   });
    }
    ~TitleBarTest() override { MethodChannels::removeHandler(QString::fromLatin1(TitleBarTheme::kChannel)); }

    std::vector<std::pair<QString, bool>> calls;
    FrameScheduler frames;
    test::PreferencesScope prefs;
};

TEST_F(TitleBarTest, SendsAfterTheFrameAndOnlyWhenTheEffectiveValueChanges) {
    platform::FixedSystemTheme system(true);
    ThemeNotifier theme;
    RootState root(theme, system, frames, nullptr);

    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<bool> sent;  // what this step sends after the frame
    };
    const Step steps[] = {
        {"first build, system dark", [] {}, {true}},
        {"system turns light", [&] { system.set(false); }, {false}},
        {"app chooses dark", [&] { theme.setThemeMode(ThemeMode::dark); }, {true}},
        {"dark chosen again", [&] { theme.setThemeMode(ThemeMode::dark); }, {}},
        {"system turns dark under app dark", [&] { system.set(true); }, {}},
        {"app chooses system while system dark", [&] { theme.setThemeMode(ThemeMode::system); }, {}},
        {"app chooses light", [&] { theme.setThemeMode(ThemeMode::light); }, {false}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        calls.clear();
        step.act();
        EXPECT_TRUE(calls.empty()) << "sent before the frame";
        frames.frameDrawn();
        std::vector<bool> sent;
        for (auto& [method, value] : calls) {
            EXPECT_EQ(method, QStringLiteral("setDarkMode"));
            sent.push_back(value);
        }
        EXPECT_EQ(sent, step.sent);
    }
}

TEST_F(TitleBarTest, FailedCallChangesNothingElse) {
    MethodChannels::removeHandler(QString::fromLatin1(TitleBarTheme::kChannel));
    TitleBarTheme bar(frames);
    bar.update(ThemeMode::dark, false);
    frames.frameDrawn();
    EXPECT_EQ(bar.lastSent(), true);
    bar.update(ThemeMode::dark, false);
    EXPECT_FALSE(frames.hasPending());
}

// The theme of account A, signed in.
class ThemeModeTest : public ::testing::Test {
protected:
    ThemeModeTest() { test::runTask(chat::ChatSession::install(chat::AccountId(test::kOwnerA), chat::SessionOwner::host)); }
    ~ThemeModeTest() override { test::runTask(chat::ChatSession::uninstall()); }
    static QString key() {
        return AccountPreferences::keyFor(QString::fromLatin1(ThemeNotifier::kPreferenceKey), chat::AccountId(test::kOwnerA));
    }
    test::TempDir dirs;
    test::PreferencesScope prefs;
};

TEST_F(ThemeModeTest, StoredTextGivesTheModeAndUnknownTextGivesSystem) {
    const std::pair<std::optional<QString>, ThemeMode> cases[] = {
        {std::nullopt, ThemeMode::system}, {QStringLiteral("system"), ThemeMode::system},
        {QStringLiteral("light"), ThemeMode::light}, {QStringLiteral("dark"), ThemeMode::dark},
        {QStringLiteral("Dark"), ThemeMode::system}, {QStringLiteral("sepia"), ThemeMode::system},
    };
    for (const auto& [stored, mode] : cases) {
        prefs.sync.clear();
        if (stored) prefs.sync.setValue(key(), *stored);
        EXPECT_EQ(ThemeNotifier().mode(), mode) << stored.value_or(QStringLiteral("<absent>")).toStdString();
    }
}

TEST_F(ThemeModeTest, SetThemeModeStoresTheKeyAndShowsItsLabel) {
    ThemeNotifier theme;
    int changes = 0;
    QObject::connect(&theme, &ThemeNotifier::modeChanged, [&] { ++changes; });
    theme.setThemeMode(ThemeMode::dark);
    EXPECT_EQ(prefs.sync.value(key()), QJsonValue(QStringLiteral("dark")));
    EXPECT_EQ(theme.modeLabel(), QStringLiteral("Dark"));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(themeModeLabel(ThemeMode::system), QStringLiteral("System Default"));

    // A failing store reaches the caller; the mode stays changed for this run.
    prefs.sync.setFailing(true);
    EXPECT_THROW(theme.setThemeMode(ThemeMode::light), platform::PreferencesError);
    EXPECT_EQ(theme.mode(), ThemeMode::light);
}

TEST(AppThemeTest, LogoAndSchemeFollowTheBrightness) {
    EXPECT_EQ(AppTheme::getLogoAsset(false), QStringLiteral("assets/velmblack512.png"));
    EXPECT_EQ(AppTheme::getLogoAsset(true), QStringLiteral("assets/velmwhite512.png"));
    EXPECT_EQ(AppTheme::dark().surface, QColor(0x121212));
    EXPECT_EQ(AppTheme::light().surfaceContainer, QColor(0xEAEAEA));
    EXPECT_EQ(AppTheme::light().surfaceDim, AppTheme::light().surface);
}

}  // namespace
}  // namespace velm::app
