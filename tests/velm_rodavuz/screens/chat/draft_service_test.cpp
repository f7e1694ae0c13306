#include "velm_rodavuz/utils/draft_service.h"

#include "platform/preferences.h"
#include "tests/support/temp_dir.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

using namespace velm;
using app::DraftService;
using chat::AccountId;

namespace {
const AccountId kAda(QStringLiteral("11111111-1111-4111-8111-111111111111"));
const AccountId kBo(QStringLiteral("22222222-2222-4222-8222-222222222222"));
const QString kChat = QStringLiteral("33333333-3333-4333-8333-333333333333");

// The synchronous preferences over a file, reopened as after a restart.
class DraftServiceTest : public ::testing::Test {
protected:
    DraftServiceTest() { reopen(); }
    ~DraftServiceTest() override { platform::Preferences::install(nullptr); }
    void reopen() {
        platform::Preferences::install(nullptr);
        store = std::make_unique<platform::PreferencesStore>(dir.file("velm_preferences.json"));
        platform::Preferences::install(store.get());
    }
    test::TempDir dir;
    std::unique_ptr<platform::PreferencesStore> store;
};
}  // namespace

TEST_F(DraftServiceTest, DraftsSurviveARestartForTheirOwnAccountOnly) {
    {
        DraftService drafts;
        drafts.init(kAda);
        EXPECT_TRUE(drafts.saveDraft(kChat, "  hi @[all]\n"));
        drafts.init(kBo);
        EXPECT_EQ(drafts.getDraft(kChat), std::nullopt);  // another account on the computer
        EXPECT_TRUE(drafts.saveDraft(kChat, "bo's text"));
    }
    reopen();
    DraftService drafts;
    drafts.init(kAda);
    EXPECT_EQ(drafts.getDraft(kChat), "  hi @[all]\n");  // spaces and line breaks kept
    drafts.init(kBo);
    EXPECT_EQ(drafts.getDraft(kChat), "bo's text");
    drafts.init(std::nullopt);
    EXPECT_EQ(drafts.getDraft(kChat), std::nullopt);
    EXPECT_FALSE(drafts.saveDraft(kChat, "signed out"));
    EXPECT_EQ(platform::Preferences::instance().getString(DraftService::keyFor(kAda, kChat)), "  hi @[all]\n");
}

TEST_F(DraftServiceTest, SavesAndClearsNotifyOnlyOnChange) {
    DraftService drafts;
    drafts.init(kAda);
    QSignalSpy changed(&drafts, &DraftService::draftsChanged);
    drafts.saveDraft(kChat, "text");
    drafts.saveDraft(kChat, "text");
    EXPECT_EQ(changed.size(), 1);
    drafts.saveDraft(kChat, "   ");  // blank clears
    EXPECT_EQ(changed.size(), 2);
    EXPECT_EQ(drafts.getDraft(kChat), std::nullopt);
    EXPECT_EQ(platform::Preferences::instance().getString(DraftService::keyFor(kAda, kChat)), std::nullopt);
    drafts.clearDraft(kChat);  // nothing to clear
    EXPECT_EQ(changed.size(), 2);

    // An empty stored value is no draft after a restart.
    platform::Preferences::instance().setString(DraftService::keyFor(kAda, "other"), "");
    drafts.init(kAda);
    EXPECT_EQ(drafts.getDraft("other"), std::nullopt);
}

TEST_F(DraftServiceTest, AFailingStoreKeepsTheDraftInMemory) {
    DraftService drafts;
    drafts.init(kAda);
    QSignalSpy changed(&drafts, &DraftService::draftsChanged);
    store->setFailing(true);
    EXPECT_FALSE(drafts.saveDraft(kChat, "text"));
    EXPECT_EQ(drafts.getDraft(kChat), "text");
    EXPECT_EQ(changed.size(), 0);
    store->setFailing(false);
}
