// The main road from the conversation list: a tap on a row pushes the conversation page,
// the split view shows the same screen in its right pane, both built by the section.
#include "velm_rodavuz/screens/chat/chat_screen_section.h"

#include "platform/system_theme.h"
#include "tests/velm_chat/providers/provider_fixture.h"
#include "velm_rodavuz/shell/app_root_state.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"
#include "velm_rodavuz/screens/home/desktop_layout.h"
#include "velm_rodavuz/screens/home/page_stack.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/theme/theme_notifier.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;
using test::ChatDbFixture;
using test::kChat1;
using test::kOwnerA;
using test::kOwnerB;

namespace {

// Both tests' data is one direct chat between the signed-in account and Ben holding a single
// message, which is why the screens below are expected to show exactly one row.
class ChatScreenSectionTest : public test::ProviderTest {
protected:
    ChatScreenSectionTest() {
        FrameScheduler::install(&frames);
        DraftService::instance().init(chat::AccountId(kOwnerA));
        // The section gets a callback returning `root` by reference, so the screens it builds
        // share this fixture's navigator. The callback captures `this`, so it must not be used
        // once the fixture is gone.
        defineChatScreenSection(scope, [this]() -> RootState& { return root; });
        db().upsertUser(chat::UsersCompanion::insert(kOwnerB, "ben", "Ben", "system"));
        auto chat = ChatDbFixture::direct(kChat1, kOwnerB);
        chat.lastMessageAt = core::DateTime::now();
        chat.lastMessageText = QStringLiteral("hello");
        db().createChat(chat);
        db().insert(ChatDbFixture::message(1, kChat1, kOwnerB));
    }
    ~ChatScreenSectionTest() override {
        // Pages and split-view panes let their screens go on a later turn; they go while the
        // scope they read still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The registry is static and outlives the fixture. Both names are removed so that no later
        // test reaches a builder tied to this one's `scope` and `root`.
        for (const char* name : {"chat", "ChatScreen"}) ScreenRegistry::undefine(QString::fromLatin1(name));
        DraftService::instance().init(std::nullopt);
        // `frames` is a member, so the installed pointer is cleared before the member is
        // destroyed.
        FrameScheduler::install(nullptr);
    }
    // Each round settles pending work and then draws a frame, so what a frame sets off is settled
    // in the next round. Several rounds let chains of such steps finish before a test checks
    // results.
    void pump() {
        for (int i = 0; i < 6; ++i) {
            settle();
            frames.frameDrawn();
        }
    }

    FrameScheduler frames;
    platform::FixedSystemTheme system{false};
    ThemeNotifier theme;
    // Keep `root` last: it is built from `theme`, `system` and `frames`, and members are
    // constructed in declaration order and destroyed in reverse.
    AppRootState root{theme, system, frames, nullptr, nullptr};
};

TEST_F(ChatScreenSectionTest, ARowOfTheListOpensTheConversationPage) {
    // The stack and the list are joined only by the navigator, so the page can appear only if the
    // tap travels through it.
    PageStack pages(root.navigator());
    ChatListScreenState list(scope, root.navigator());
    pump();
    const int row = list.model().indexOf(kChat1);
    ASSERT_GE(row, 0);
    list.openChat(row);
    pump();
    // This has to be an assertion that stops the test, because `front()` on an empty list is
    // undefined.
    ASSERT_EQ(pages.pages().size(), 1);
    const QVariantMap page = pages.pages().front().toMap();
    EXPECT_EQ(page.value("source").toUrl().fileName(), QStringLiteral("ChatScreen.qml"));
    auto* screen = qobject_cast<ChatScreenState*>(page.value("model").value<QObject*>());
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->currentChatId(), kChat1);
    EXPECT_EQ(screen->config().contactId, kOwnerB);
    EXPECT_EQ(screen->title(), QStringLiteral("Ben"));
    EXPECT_EQ(screen->rows().rowCount(), 1);
    EXPECT_TRUE(screen->showBack());
    EXPECT_TRUE(screen->back());
    // The page is checked as gone only after further rounds, not straight after `back()`.
    pump();
    EXPECT_TRUE(pages.pages().isEmpty());
}

TEST_F(ChatScreenSectionTest, TheSplitViewShowsTheSameScreenWithoutABackArrow) {
    DesktopLayout split(&scope);
    split.onChatSelected(kChat1, kOwnerB, QStringLiteral("Ben"));
    pump();
    auto* screen = qobject_cast<ChatScreenState*>(split.current().value("model").value<QObject*>());
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->currentChatId(), kChat1);
    EXPECT_EQ(screen->rows().rowCount(), 1);
    EXPECT_FALSE(screen->showBack());
    EXPECT_FALSE(screen->back()) << "nothing to pop in the split view";
}

TEST_F(ChatScreenSectionTest, AContactsViewMovesToTheChatItsScreenCreated) {
    DesktopLayout split(&scope);
    // With an empty chat id the view is keyed by the contact instead: peer `new-peer` gives
    // `contact_new-peer`.
    split.onChatSelected(QString(), QStringLiteral("new-peer"), QStringLiteral("Ann"));
    pump();
    auto* screen = qobject_cast<ChatScreenState*>(split.current().value("model").value<QObject*>());
    ASSERT_NE(screen, nullptr);
    ASSERT_EQ(split.selectedKey(), std::optional<QString>(QStringLiteral("contact_new-peer")));
    // The signal is emitted by hand, so no conversation is really created. No `pump()` follows, so
    // the key must change during the emission itself.
    Q_EMIT screen->conversationCreated(QStringLiteral("new-peer"), QStringLiteral("chat-new"));
    EXPECT_EQ(split.selectedKey(), std::optional<QString>(QStringLiteral("chat-new")));
    EXPECT_EQ(split.current().value("model").value<QObject*>(), screen) << "the same view, now the chat's";
}

}  // namespace
