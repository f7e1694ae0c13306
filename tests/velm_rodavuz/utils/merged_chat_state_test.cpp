#include "velm_rodavuz/utils/merged_chat_state.h"

#include "platform/preferences.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/voice_draft_service.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace velm;

namespace {

class MergedChatStateTest : public ::testing::Test, public test::ChatDbFixture {
protected:
    MergedChatStateTest() { platform::Preferences::install(&prefs); }
    ~MergedChatStateTest() override {
        app::DraftService::instance().init(std::nullopt);
        app::VoiceDraftService::instance().init(std::nullopt);
        app::scroll_anchor::forgetAll();
        platform::Preferences::install(nullptr);
    }
    platform::PreferencesStore prefs;
};

// Two direct chats of one peer in an older file become one at the opening: the draft typed
// in the merged-away chat joins the kept chat's, its voice draft and reading position go
// with it, and the services show them without another account switch.
TEST_F(MergedChatStateTest, TheDraftsAndReadingPositionOfAMergedChatFollowItIntoTheKeptOne) {
    const chat::AccountId account(test::kOwnerA);
    const QString from = test::kChat1, kept = test::kChat2;
    db->execute("DROP INDEX idx_chats_direct_peer");
    for (const QString& id : {from, kept}) db->insert(direct(id, test::kOwnerB));
    db->insert(message(1, from));
    db->insert(message(2, kept));
    db->execute("UPDATE messages SET created_at = ? WHERE id = ?", {QStringLiteral("2024-03-01T10:00:00.000Z"), test::testId('m', 1)});
    db->execute("UPDATE messages SET created_at = ? WHERE id = ?", {QStringLiteral("2024-03-02T10:00:00.000Z"), test::testId('m', 2)});
    db->close();

    app::DraftService& drafts = app::DraftService::instance();
    app::VoiceDraftService& voice = app::VoiceDraftService::instance();
    drafts.init(account);
    voice.init(account);
    drafts.saveDraft(from, "typed there");
    drafts.saveDraft(kept, "typed here");
    const chat::VoiceDraft recorded{QStringLiteral("/voice/draft.m4a"), 4200, {0.1, 0.5}};
    voice.saveDraft(from, recorded);
    app::scroll_anchor::write(from, test::testId('m', 1));

    app::followMergedChats();
    db = std::make_shared<chat::ChatDatabase>(account);
    EXPECT_EQ(db->getDirectChatWithUser(test::kOwnerB)->id, kept);
    QCoreApplication::processEvents();

    EXPECT_EQ(drafts.getDraft(kept), "typed here\ntyped there");
    EXPECT_EQ(drafts.getDraft(from), std::nullopt);
    EXPECT_EQ(voice.getDraft(kept), recorded);
    EXPECT_EQ(voice.getDraft(from), std::nullopt);
    EXPECT_EQ(app::scroll_anchor::remembered(kept), test::testId('m', 1));
    EXPECT_EQ(app::scroll_anchor::read(from), std::nullopt);
    // What the store holds is what the next start loads.
    drafts.init(account);
    EXPECT_EQ(drafts.getDraft(kept), "typed here\ntyped there");
}

}  // namespace
