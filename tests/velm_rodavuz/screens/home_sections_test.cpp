/*
 * Checks the chat list section that defineChatListSection registers under "ChatListScreen", over a
 * real chat database. The list is created either through the registry in narrow mode, where
 * opening a chat pushes a route, or by a DesktopLayout, where it selects a chat in that layout.
 * The tests then change stored chats, mutes, drafts or messages and read the rows of the list's
 * model. Direct database writes need notifyTablesChanged and a settle before the rows can be
 * compared.
 */
#include "velm_rodavuz/screens/home/home_sections.h"

#include "tests/velm_chat/providers/provider_fixture.h"
#include "velm_chat/models/chat_message.h"
#include "velm_chat/services/data/conversation_resolution.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"
#include "velm_rodavuz/screens/home/desktop_layout.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/app_lifecycle.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/utils/draft_service.h"

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;
using test::ChatDbFixture;

namespace {

class HomeSectionsTest : public test::ProviderTest {
protected:
    // Registers the section for each test with a function that returns this fixture's navigator,
    // and stores the user who is the other side of the direct chat.
    HomeSectionsTest() {
        defineChatListSection(scope, [this]() -> Navigator& { return navigator; });
        db().upsertUser(chat::UsersCompanion::insert(test::kOwnerB, "ben", "Ben", "system"));
    }
    // One conversation with a message, once the list watches.
    int addChat(ChatListScreenState& state) {
        // The time and text of the last message are set on the chat row itself; no message row is
        // inserted.
        auto chat = ChatDbFixture::direct(test::kChat1, test::kOwnerB);
        chat.lastMessageAt = core::DateTime::now();
        chat.lastMessageText = QStringLiteral("hello");
        db().createChat(chat);
        // The write went straight to the database, so the watching list is told about it and given
        // time to read before the row is looked up. Callers check that the returned index is not
        // negative.
        db().notifyTablesChanged();
        settle();
        return state.model().indexOf(test::kChat1);
    }
    // The registered builder captures this fixture, so it must not stay in the registry after the
    // fixture is gone.
    ~HomeSectionsTest() override { ScreenRegistry::undefine(QStringLiteral("ChatListScreen")); }

    Navigator navigator;
    // Parent of the list states the tests create, which therefore end with the fixture. It is
    // declared after navigator and so destroyed before it.
    QObject owner;
};

TEST_F(HomeSectionsTest, ThePhoneLayoutListOpensChatsOnTheNavigator) {
    const ScreenInstance list = ScreenRegistry::create(
        ScreenRequest{QStringLiteral("ChatListScreen"), QVariantMap{{"mode", "narrow"}}, {}}, &owner);
    EXPECT_EQ(list.source.fileName(), QStringLiteral("ChatListSection.qml"));
    auto* state = qobject_cast<ChatListScreenState*>(list.model);
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(state->isDesktop());
    const int row = addChat(*state);
    ASSERT_GE(row, 0);
    state->openChat(row);
    ASSERT_EQ(navigator.routes().size(), 1u);
}

TEST_F(HomeSectionsTest, TheSplitViewsListSelectsInItsLayout) {
    DesktopLayout layout(nullptr);
    // The layout creates its own list through the same registry entry; the state is taken out of
    // the map it hands to the view.
    auto* state = qobject_cast<ChatListScreenState*>(layout.list().value(QStringLiteral("model")).value<QObject*>());
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->isDesktop());
    const int row = addChat(*state);
    ASSERT_GE(row, 0);
    state->openChat(row);
    // The same openChat call as in the narrow list, but it ends in the layout's selection and
    // leaves the navigator empty.
    EXPECT_TRUE(navigator.routes().empty());
    EXPECT_EQ(layout.selectedKeyText(), test::kChat1);
    EXPECT_TRUE(state->model().row(row).selected) << "the open chat's row is drawn selected";

    // Escape closes the open chat: the row is no longer selected.
    layout.closeSelection();
    EXPECT_FALSE(layout.hasSelection());
    EXPECT_FALSE(state->model().row(row).selected);
}

// Back in the foreground the program's lists read their chats again: a mute that expired
// meanwhile shows as gone.
TEST_F(HomeSectionsTest, ComingBackToTheForegroundReadsTheListAgain) {
    WindowLifecycle lifecycle;
    // Defines the section again under the same name, this time with a lifecycle to follow, so the
    // list created next hears about the window's state.
    defineChatListSection(scope, [this]() -> Navigator& { return navigator; }, {}, {}, &lifecycle);
    const ScreenInstance list = ScreenRegistry::create(
        ScreenRequest{QStringLiteral("ChatListScreen"), QVariantMap{{"mode", "narrow"}}, {}}, &owner);
    auto* state = qobject_cast<ChatListScreenState*>(list.model);
    ASSERT_NE(state, nullptr);
    const int row = addChat(*state);
    ASSERT_GE(row, 0);
    // The mute runs out one second from now. Advancing the clock by 2000 ms while minimised takes
    // it past its end with no write to the database that could wake the list.
    chat::DatabaseService::instance().setChatMuted(test::kChat1, true, core::DateTime::now().addSeconds(1));
    settle();
    ASSERT_TRUE(state->model().row(state->model().indexOf(test::kChat1)).muted);
    lifecycle.update(QWindow::Minimized, false);
    clock.clock.advance(2000);
    EXPECT_TRUE(state->model().row(state->model().indexOf(test::kChat1)).muted) << "nothing read while away";
    // Coming back is the only event between the two checks, so it is what makes the list read the
    // row again and drop the mute.
    lifecycle.update(QWindow::Windowed, true);
    settle();
    EXPECT_FALSE(state->model().row(state->model().indexOf(test::kChat1)).muted);
}

// The list reads the signed-in user's drafts and redraws when one is typed or cleared.
TEST_F(HomeSectionsTest, TheListShowsDraftsAsTheyChange) {
    DraftService& drafts = DraftService::instance();
    // The draft service is one shared instance, so the account is set before the list is created
    // and taken away again at the end of the test.
    drafts.init(chat::AccountId(test::kOwnerA));
    const ScreenInstance list = ScreenRegistry::create(
        ScreenRequest{QStringLiteral("ChatListScreen"), QVariantMap{{"mode", "narrow"}}, {}}, &owner);
    auto* state = qobject_cast<ChatListScreenState*>(list.model);
    ASSERT_NE(state, nullptr);
    const int row = addChat(*state);
    ASSERT_GE(row, 0);
    EXPECT_FALSE(state->model().row(row).draft);
    drafts.saveDraft(test::kChat1, QStringLiteral("see you at"));
    // No settle comes before this check: the row has to show the draft as soon as saveDraft
    // returns.
    EXPECT_EQ(state->model().row(row).draft, QStringLiteral("see you at"));
    drafts.clearDraft(test::kChat1);
    EXPECT_FALSE(state->model().row(row).draft);
    drafts.init(std::nullopt);
}

// A group message that names the user marks the group's row with "@" as it is stored, and
// the mark goes once the chat is read.
TEST_F(HomeSectionsTest, TheListMarksAGroupsUnreadMentionAsItArrivesAndUntilItIsRead) {
    const ScreenInstance list = ScreenRegistry::create(
        ScreenRequest{QStringLiteral("ChatListScreen"), QVariantMap{{"mode", "narrow"}}, {}}, &owner);
    auto* state = qobject_cast<ChatListScreenState*>(list.model);
    ASSERT_NE(state, nullptr);
    db().insert(chat::groupChatRow(test::kChat2, "Class", std::nullopt, {test::kOwnerA, test::kOwnerB}));
    db().notifyTablesChanged();
    settle();
    // Looks the row up anew each time, since its index may change as messages arrive. A missing
    // row fails the expectation and counts as unmarked, without reading a row at a negative index.
    const auto mark = [&]() {
        const int row = state->model().indexOf(test::kChat2);
        EXPECT_GE(row, 0);
        return row >= 0 && state->model().row(row).unreadMention;
    };
    EXPECT_FALSE(mark());

    int n = 0;
    const auto receive = [&](const QString& content) {
        chat::ChatMessage m;
        // Each message needs an id of its own, because the insert skips one that is already
        // stored.
        m.id = test::testId('m', ++n);
        m.conversationId = test::kChat2;
        m.senderId = test::kOwnerB;
        m.content = content;
        m.createdAt = core::DateTime::now();
        m.updatedAt = m.createdAt;
        // Goes through the service with no notifyTablesChanged, unlike the direct writes in this
        // test, so the list must learn of the message from the insert itself.
        run(chat::DatabaseService::instance().insertMessageIfNotExists(m, m.createdAt));
        settle();
    };
    receive(QStringLiteral("who has the keys?"));
    EXPECT_FALSE(mark()) << "unread, but nobody named";
    // A mention is stored as the user's id in brackets after an "@", not as a name.
    receive(QStringLiteral("@[") + test::kOwnerA + QStringLiteral("] you had them last"));
    EXPECT_TRUE(mark());

    db().markChatAsRead(test::kChat2);
    db().notifyTablesChanged();
    settle();
    EXPECT_FALSE(mark());
}

}  // namespace
