#include "platform/preferences.h"

#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace velm;

namespace {

TEST(PreferencesTest, BothStoresKeepTypedEntriesAndAnswerTheAsyncForm) {
    test::TempDir dir;
    const QString file = dir.file("prefs.json");
    const std::function<std::unique_ptr<platform::Preferences>()> makers[] = {
        [] { return std::make_unique<platform::InMemoryPreferences>(); },
        [file] { return std::make_unique<platform::FilePreferences>(file); },
    };
    for (const auto& make : makers) {
        auto prefs = make();
        EXPECT_EQ(prefs->getString("name"), std::nullopt);
        prefs->setString("name", "ana");
        prefs->setBool("flag", true);
        EXPECT_EQ(prefs->getString("name"), "ana");
        EXPECT_EQ(prefs->getBool("flag"), true);
        EXPECT_THROW(prefs->getString("flag"), platform::PreferenceTypeError);
        EXPECT_THROW(prefs->getBool("name"), platform::PreferenceTypeError);

        test::runTask(prefs->setStringAsync("account", "u-1"));
        EXPECT_EQ(test::runTask(prefs->getStringAsync("account")), "u-1");
        test::runTask(prefs->removeAsync("account"));
        EXPECT_EQ(prefs->getString("account"), std::nullopt);
        prefs->remove("name");
        EXPECT_EQ(prefs->value("name"), std::nullopt);
    }
}

TEST(PreferencesTest, FileStoreSurvivesANewInstance) {
    test::TempDir dir;
    const QString file = dir.file("prefs.json");
    platform::FilePreferences(file).setString("supabase_url", "https://backend.test");
    EXPECT_EQ(platform::FilePreferences(file).getString("supabase_url"), "https://backend.test");
    EXPECT_EQ(platform::FilePreferences(dir.file("absent.json")).getString("supabase_url"), std::nullopt);
}

}  // namespace
