#include "velm_rodavuz/screens/chat/composer/composer_draft_keeper.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"

#include "platform/preferences.h"
#include "tests/support/fake_clock.h"
#include "tests/support/preferences_scope.h"
#include "velm_rodavuz/utils/draft_service.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

using namespace velm;
using namespace velm::app;

namespace {
const QString kOwnId = "me";

// A group composer over a mention-aware controller that records what it hands over.
class ComposerTest : public ::testing::Test {
protected:
    ComposerTest() {
        ComposerActions actions;
        actions.sendText = [this](const QString& t) { sent << t; };
        actions.sendAsAnnouncement = [this](const QString& t) { announced << t; };
        vm = std::make_unique<MessageInputViewModel>(controller, std::move(actions));
        ComposerContext context;
        context.conversationId = QString("c1");
        context.isGroupChat = true;
        vm->setContext(context);
        vm->setGroupMembers({{"u1", "Ann Lee", "ann"}, {kOwnId, "Me", "me"}, {"u2", "Evan", "ev"}}, kOwnId);
    }
    void type(const QString& text) { vm->fieldEdited(text, int(text.size())); }
    QStringList candidateLabels() const {
        QStringList out;
        for (const QVariant& v : vm->mentionCandidates()) out << v.toMap().value("label").toString();
        return out;
    }

    std::shared_ptr<MentionTextEditingController> controller = std::make_shared<MentionTextEditingController>();
    QStringList sent;
    QStringList announced;
    std::unique_ptr<MessageInputViewModel> vm;
};
}  // namespace

TEST_F(ComposerTest, MentionPickerFollowsTheAtToken) {
    type("a@");
    EXPECT_FALSE(vm->mentionPickerVisible());
    type("hi @");
    EXPECT_TRUE(vm->mentionPickerVisible());
    EXPECT_EQ(candidateLabels(), QStringList({"Ann Lee", "Evan"}));  // never the signed-in user
    EXPECT_TRUE(vm->everyoneOffered());
    // Each row draws its member's disc, kept from keystroke to keystroke.
    QObject* annsDisc = vm->mentionCandidates().first().toMap().value("avatar").value<QObject*>();
    ASSERT_NE(annsDisc, nullptr);
    EXPECT_EQ(vm->mentionCandidates().first().toMap().value("username").toString(), QStringLiteral("ann"));
    type("hi @a");
    EXPECT_EQ(vm->mentionCandidates().first().toMap().value("avatar").value<QObject*>(), annsDisc);
    type("hi @");
    type("hi @ev");
    EXPECT_EQ(candidateLabels(), QStringList({"Evan"}));
    EXPECT_TRUE(vm->everyoneOffered());
    type("hi @x");
    EXPECT_FALSE(vm->everyoneOffered());
    EXPECT_FALSE(vm->mentionPickerVisible());

    // A dismissed picker stays away for that "@" and comes back for the next one.
    type("hi @a");
    vm->dismissMentionPicker();
    type("hi @an");
    EXPECT_FALSE(vm->mentionPickerVisible());
    type("hi @an @");
    EXPECT_TRUE(vm->mentionPickerVisible());
    vm->focusLost();
    EXPECT_FALSE(vm->mentionPickerVisible());
}

TEST_F(ComposerTest, PickedMentionsAreSentAsMarkup) {
    type("hi @an");
    vm->selectMention(0);
    EXPECT_EQ(vm->text(), "hi @Ann Lee ");
    EXPECT_EQ(vm->cursorPosition(), 12);
    type("hi @Ann Lee and @");
    vm->selectEveryone();
    type(vm->text() + QString::fromUtf8("שלום 😀"));
    EXPECT_EQ(vm->wireText(), QString::fromUtf8("hi @[u1] and @[all] שלום 😀"));
    EXPECT_FALSE(vm->rightToLeft());  // the field took its direction from "hi"
    EXPECT_TRUE(vm->enterPressed(false, 0, 0));
    EXPECT_EQ(sent, QStringList({QString::fromUtf8("hi @[u1] and @[all] שלום 😀")}));
}

TEST_F(ComposerTest, EnterSendsShiftEnterBreaksTheLine) {
    type("   ");
    EXPECT_FALSE(vm->enterPressed(false, 3, 3));  // blank: the field's own handling
    EXPECT_TRUE(vm->enterPressed(true, 1, 2));    // replaces the selection
    EXPECT_EQ(vm->text(), " \n ");
    EXPECT_TRUE(sent.isEmpty());
    type(QString::fromUtf8("שלום"));
    EXPECT_TRUE(vm->rightToLeft());
    EXPECT_TRUE(vm->enterPressed(false, 4, 4));
    EXPECT_EQ(sent.size(), 1);
}

// The field only follows the model when told: the break and the caret after it reach it.
TEST_F(ComposerTest, ShiftEnterTellsTheFieldItsTextAndCaret) {
    type("abc");
    QSignalSpy told(vm.get(), &MessageInputViewModel::textChanged);
    EXPECT_TRUE(vm->enterPressed(true, 3, 3));
    EXPECT_EQ(told.count(), 1);
    EXPECT_EQ(vm->text(), "abc\n");
    EXPECT_EQ(vm->cursorPosition(), 4);
    type("abc\ndef");
    EXPECT_TRUE(vm->enterPressed(false, 7, 7));
    EXPECT_EQ(sent, QStringList{"abc\ndef"});
}

TEST_F(ComposerTest, AnnouncementsOnlyForAdmins) {
    type("trip on Friday");
    EXPECT_FALSE(vm->sendAsAnnouncement());
    ComposerContext admin;
    admin.conversationId = QString("c1");
    admin.isGroupChat = true;
    admin.isGroupAdmin = true;
    vm->setContext(admin);
    EXPECT_TRUE(vm->sendAsAnnouncement());
    EXPECT_EQ(announced, QStringList({"trip on Friday"}));
    EXPECT_TRUE(sent.isEmpty());
}

TEST_F(ComposerTest, CounterCountsTheWireTextAndNothingLongerIsHandedOver) {
    struct Case { int units; int level; QString text; };
    const Case cases[] = {
        {6143, MessageInputViewModel::CounterHidden, ""},
        {6144, MessageInputViewModel::CounterNormal, "6144 / 8192"},
        {7373, MessageInputViewModel::CounterWarning, "7373 / 8192"},
        {8192, MessageInputViewModel::CounterLimit, QString::fromUtf8("Message limit reached — 8192 / 8192")},
    };
    for (const Case& c : cases) {
        controller->clear();
        type(QString(c.units, 'a'));
        EXPECT_EQ(vm->counterLevel(), c.level) << c.units;
        EXPECT_EQ(vm->counterText(), c.text) << c.units;
    }
    // At the limit a typed character is refused and a mention does not fit.
    type(QString(8192, 'a') + "b");
    EXPECT_EQ(vm->text().size(), 8192);
    controller->clear();
    // "@" becomes "@[u1] ": five more units than sending keeps.
    type(QString(8188, 'a') + " @");
    vm->selectMention(0);
    EXPECT_EQ(vm->text(), QString(8188, 'a') + " @");
    type(QString(8180, 'a') + " @");
    vm->selectMention(0);
    EXPECT_EQ(vm->wireText(), QString(8180, 'a') + " @[u1] ");

    // A draft longer than sending keeps (restored from markup) is never sent cut: the
    // send is refused while the counter shows the limit.
    controller->setFromWireText(QString(8190, 'a') + " @[u1]", [](const QString&) { return QString("A"); });
    EXPECT_EQ(vm->counterLevel(), MessageInputViewModel::CounterLimit);
    EXPECT_FALSE(vm->canSend());
    EXPECT_FALSE(vm->submit());
    EXPECT_TRUE(sent.isEmpty());
}

// A split-view screen stays open while hidden and is not closed at quit: what was typed is
// kept soon after the typing stops, with the screen still open.
TEST(ComposerDraftKeeper, SavesShortlyAfterTheTypingStops) {
    test::FakeClockScope clock;
    test::PreferencesScope prefs;
    DraftService drafts;
    drafts.init(chat::AccountId("11111111-1111-4111-8111-111111111111"));
    auto controller = std::make_shared<MentionTextEditingController>();
    ComposerDraftKeeper keeper(drafts, QString("c1"), controller);
    controller->setText("half a");
    clock.clock.advance(ComposerDraftKeeper::kSaveAfterTypingMs - 1);
    controller->setText("half a thought");
    clock.clock.advance(ComposerDraftKeeper::kSaveAfterTypingMs - 1);
    EXPECT_EQ(drafts.getDraft("c1"), std::nullopt) << "not while typing";
    clock.clock.advance(1);
    EXPECT_EQ(drafts.getDraft("c1"), "half a thought");
    EXPECT_EQ(platform::Preferences::instance().getString(DraftService::keyFor(*drafts.account(), "c1")), "half a thought");

    // Sent: the draft goes, and no late save brings it back.
    controller->clear();
    keeper.textSent();
    clock.clock.advance(ComposerDraftKeeper::kSaveAfterTypingMs);
    EXPECT_EQ(drafts.getDraft("c1"), std::nullopt);
}

TEST(ComposerDraftKeeper, RestoresFollowsAndSavesTheDraft) {
    test::PreferencesScope prefs;
    DraftService drafts;
    drafts.init(chat::AccountId("11111111-1111-4111-8111-111111111111"));
    drafts.saveDraft("c1", "hello @[u1]");
    auto controller = std::make_shared<MentionTextEditingController>();
    {
        ComposerDraftKeeper keeper(drafts, QString("c1"), controller);
        keeper.restore([](const QString& id) { return id == "u1" ? std::optional<QString>("Ann") : std::nullopt; });
        EXPECT_EQ(controller->text(), "hello @Ann");
        controller->setText("hello @Ann, bring snacks");
    }
    EXPECT_EQ(drafts.getDraft("c1"), "hello @[u1], bring snacks");
    {
        ComposerDraftKeeper keeper(drafts, QString("c1"), controller);
        controller->clear();
        keeper.textSent();
    }
    EXPECT_EQ(drafts.getDraft("c1"), std::nullopt);
    // Without a conversation nothing is kept.
    {
        ComposerDraftKeeper keeper(drafts, std::nullopt, controller);
        controller->setText("no chat yet");
    }
    EXPECT_EQ(drafts.getDraft("c1"), std::nullopt);
}
