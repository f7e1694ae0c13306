/*
 * Checks how the home screen and its split view react to a parent flag, a window width and a chat
 * selection. The first group drives a MainScreen built on a ParentStatus whose answer can be
 * switched, and reads back its sections, indexes, routes and layout. The second group drives a
 * DesktopLayout directly, with a provider scope for pending and current selections and a
 * FrameScheduler whose frames are drawn by hand. Tests that register screens record what the
 * registry is asked to build, since a kept view and a rebuilt one differ in whether that builder
 * runs again.
 */
#include "core/async.h"
#include "core/providers.h"
#include "tests/support/fake_clock.h"
#include "tests/velm_rodavuz/support/jump_recorder.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_rodavuz/screens/home/desktop_layout.h"
#include "velm_rodavuz/screens/home/main_screen.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/responsive_helper.h"

#include <QVariantMap>

#include <gtest/gtest.h>

namespace velm::app {
namespace {

// A parent check whose answer the test sets.
class HomeNavigationTest : public ::testing::Test {
protected:
    // The members are already built when this body runs, so the drain lets the work they queued
    // finish before a test's first expectation.
    HomeNavigationTest() { test::drainEvents(); }
    void setParent(bool yes) {
        parent = yes;
        // Changing the flag alone tells nobody. The status has to ask again, and the drain lets
        // that coroutine and whatever follows from it finish, so callers can check the home screen
        // right after setParent returns.
        status.invalidate();
        test::drainEvents();
    }
    QStringList labels() const {
        QStringList out;
        for (const QVariant& s : home.sections()) out << s.toMap().value("label").toString();
        return out;
    }

    // Declared ahead of status, whose second callback reads it through this. Members are
    // initialised in order, so the flag has a value before a check can run.
    bool parent = false;
    ParentStatus status{[]() { return std::optional<QString>("user-1"); },
                        [this]() -> QCoro::Task<bool> { co_return parent; }};
    Navigator navigator;
    // Comes after status and navigator because it is handed both. Destruction runs in reverse, so
    // the screen goes before the objects it was given.
    MainScreen home{status, navigator, nullptr, TargetPlatform::windows};
};

TEST_F(HomeNavigationTest, TheSchoolSectionsAppearOnlyForParents) {
    EXPECT_FALSE(status.isParent());
    EXPECT_EQ(labels(), QStringList{"Chat"});
    // 400 is below the width of 600 at which the desktop layout starts, so the missing tab bar
    // comes from having a single section, not from the desktop layout.
    home.setWindowWidth(400);
    EXPECT_FALSE(home.showTabBar());  // the conversation list alone
    setParent(true);
    EXPECT_EQ(labels(), (QStringList{"Chat", "Calendar", "Students"}));
    EXPECT_TRUE(home.showTabBar());
    // The three sections are still there; at this width the desktop layout replaces the tab bar.
    home.setWindowWidth(1280);
    EXPECT_TRUE(home.desktop());
    EXPECT_FALSE(home.showTabBar());
    EXPECT_NE(home.desktopLayout(), nullptr);
}

TEST_F(HomeNavigationTest, TheSchoolTabsOpenTheCalendarAndTheStudentList) {
    QStringList asked;
    // The builders capture asked by reference and name by value. The name is a pointer to a string
    // literal, which lives as long as the program.
    for (const char* name : {"CalendarScreen", "studentList"})
        ScreenRegistry::define(QString::fromLatin1(name), [&asked, name](const ScreenRequest& request, QObject* parent) {
            asked << request.name;
            return ScreenInstance{QUrl(QStringLiteral("qrc:/velm/qml/shell/PlaceholderScreen.qml")),
                                  new PlaceholderScreen(QString::fromLatin1(name), {}, parent)};
        });
    home.setWindowWidth(400);
    setParent(true);
    const QVariantList sections = home.sections();
    // Both names are removed before the first assertion. A failing ASSERT leaves the test at once,
    // and the registry would otherwise keep builders that refer to the dead local list.
    ScreenRegistry::undefine(QStringLiteral("CalendarScreen"));
    ScreenRegistry::undefine(QStringLiteral("studentList"));
    // One entry per name, in section order: switching the flag and reading the sections built each
    // screen a single time.
    EXPECT_EQ(asked, (QStringList{"CalendarScreen", "studentList"}));
    ASSERT_EQ(sections.size(), 3);
    // Index 2 is the student list, after Chat at 0 and Calendar at 1. The title shows that the
    // model in the map is the one its builder returned.
    EXPECT_EQ(sections[2].toMap().value("model").value<QObject*>()->property("title").toString(), "studentList");
    test::drainEvents();
}

TEST_F(HomeNavigationTest, TheSelectedIndexIsClampedWhenTheParentFlagDrops) {
    setParent(true);
    home.select(2);
    // The desktop index is kept apart from the tab index: setting it to 1 leaves the other at 2.
    home.selectDesktop(1);
    EXPECT_EQ(home.selectedIndex(), 2);
    // The list shrinks from three sections to one, so 2 and 1 are both out of range and fall back
    // to 0, the only index left.
    setParent(false);
    EXPECT_EQ(home.selectedIndex(), 0);
    EXPECT_EQ(home.desktopSelectedIndex(), 0);
    home.select(1);  // past the only section
    EXPECT_EQ(home.selectedIndex(), 0);
}

// Contacts and settings are pushed as routes in the order they were opened; they are not sections
// of the home screen.
TEST_F(HomeNavigationTest, TheRailOpensContactsAndSettingsAsPages) {
    home.openContacts();
    home.openSettings();
    EXPECT_EQ(navigator.routeNames(), (QStringList{"FriendsScreen", "SettingsScreen"}));
}

TEST_F(HomeNavigationTest, TheDesktopLayoutFollowsTheWindowWidth) {
    struct Case {
        double width;
        bool desktop;
    };
    // The switch lies between 599 and 600, with 600 already desktop. One screen runs through all
    // four widths, so the last case also shows that narrowing from 1280 to 300 gives the layout up
    // again.
    for (const Case& c : {Case{599, false}, Case{600, true}, Case{1280, true}, Case{300, false}}) {
        home.setWindowWidth(c.width);
        EXPECT_EQ(home.desktop(), c.desktop) << c.width;
        EXPECT_EQ(home.desktopLayout() != nullptr, c.desktop) << c.width;
    }
}

TEST_F(HomeNavigationTest, AViewWithNoWidthYetKeepsTheLayoutItHas) {
    // No width has been set at this point, yet the layout exists already on the windows platform.
    const DesktopLayout* layout = home.desktopLayout();
    ASSERT_NE(layout, nullptr);
    // A width of 0 means the view has not been measured. If it counted as narrow, the layout would
    // be dropped here and another built at 1280, losing its cached views; the same pointer
    // afterwards rules that out.
    home.setWindowWidth(0);
    home.setWindowWidth(1280);
    EXPECT_EQ(home.windowWidth(), 1280);
    EXPECT_EQ(home.desktopLayout(), layout) << "the desktop layout and its chat list were built again";
}

// Gives each split view test its own provider scope and a scheduler that draws a frame only when
// the test calls frameDrawn.
class SplitViewTest : public ::testing::Test {
protected:
    // A destructor body runs before the members are destroyed, so the installed pointer is cleared
    // while frames still exists.
    ~SplitViewTest() override { FrameScheduler::install(nullptr); }
    core::ProviderScope scope;
    FrameScheduler frames;
    // Initialisers run in declaration order, so the comma expression installs frames right after
    // it is built. The int only gives the call a place to run and holds 0.
    int installed = (FrameScheduler::install(&frames), 0);
};

TEST_F(SplitViewTest, AContactsViewIsReKeyedOnceItsChatIsKnown) {
    DesktopLayout split(&scope);
    EXPECT_FALSE(split.hasSelection());
    // With no chat id the key is made from the contact: "contact_" and "peer-1" give
    // "contact_peer-1". The provider of the selected chat carries the same text.
    split.onChatSelected(QString(), "peer-1", "Ada");
    EXPECT_EQ(split.selectedKeyText(), "contact_peer-1");
    QObject* view = split.cachedView("contact_peer-1");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(scope.read(selectedChatIdProvider), std::optional<QString>("contact_peer-1"));

    // The list now knows the chat of that contact: the same view, one entry.
    split.onChatSelected("chat-1", "peer-1", "Ada");
    EXPECT_EQ(split.cachedKeys(), QStringList{"chat-1"});
    EXPECT_EQ(split.cachedView("chat-1"), view);
    // The view object stays, but its stored config takes the chat id, so the config and the new
    // key agree.
    EXPECT_EQ(split.cachedConfig("chat-1")->chatId, std::optional<QString>("chat-1"));

    // The chat screen reports the chat it created for a second contact.
    split.onChatSelected(QString(), "peer-2", "Bo");
    // The entry under "contact_peer-2" moves to "chat-2", and the selection and the provider move
    // with it. The keys are listed most recent first, hence chat-2 before chat-1.
    split.chatIdResolved("peer-2", "chat-2");
    EXPECT_EQ(split.selectedKeyText(), "chat-2");
    EXPECT_EQ(split.cachedKeys(), (QStringList{"chat-2", "chat-1"}));
    EXPECT_EQ(scope.read(selectedChatIdProvider), std::optional<QString>("chat-2"));
}

TEST_F(SplitViewTest, TheViewCacheKeepsTheTwentyMostRecentlyChosen) {
    DesktopLayout split(&scope);
    // 25 selections against a limit of 20 push out chat-0 to chat-4 and leave chat-5 to chat-24.
    for (int i = 0; i < 25; ++i) split.onChatSelected(QString("chat-%1").arg(i), QString(), "Chat");
    EXPECT_FALSE(split.cachedKeys().contains("chat-4"));  // the least recently chosen went first
    split.onChatSelected("chat-5", QString(), "Chat");      // chosen again: now the most recent
    // chat-5 has just moved to the front, so chat-6 is now the oldest. Adding chat-3 goes past the
    // limit again and drops chat-6, which leaves chat-3, chat-5, chat-24 at the head.
    split.onChatSelected("chat-3", QString(), "Chat");      // dropped before: a new view
    const QStringList keys = split.cachedKeys();
    ASSERT_EQ(keys.size(), DesktopLayout::kMaxCachedViews);
    EXPECT_EQ(keys.mid(0, 3), (QStringList{"chat-3", "chat-5", "chat-24"}));
    EXPECT_FALSE(keys.contains("chat-6"));
    EXPECT_TRUE(split.hasSelection());

    // Reselecting keeps the cached view as it was created.
    QObject* view = split.cachedView("chat-24");
    // The new name and the group flag are passed for a chat that is cached, and the config still
    // says it is no group.
    split.onChatSelected("chat-24", QString(), "Renamed", true);
    EXPECT_EQ(split.cachedView("chat-24"), view);
    EXPECT_FALSE(split.cachedConfig("chat-24")->isGroup);
}

TEST_F(SplitViewTest, APendingSelectionOpensAfterTheFirstFrameAndIsCleared) {
    // Set before the layout exists, so it has to be picked up by the layout itself instead of by a
    // change notice.
    core::setProviderValue(scope, chat::pendingChatSelectionProvider,
                           std::optional<QVariantMap>(QVariantMap{
                               {"chatId", "group-1"}, {"contactName", "Class 3b"}, {"isGroup", true}}));
    DesktopLayout split(&scope);
    EXPECT_FALSE(split.hasSelection());
    // Construction only schedules the opening; the first drawn frame carries it out.
    frames.frameDrawn();
    EXPECT_EQ(split.selectedKeyText(), "group-1");
    // For a group the chat id also serves as the group id.
    EXPECT_EQ(split.cachedConfig("group-1")->groupId, std::optional<QString>("group-1"));
    EXPECT_FALSE(scope.read(chat::pendingChatSelectionProvider).has_value());

    // Set while the split view exists: opened at once.
    core::setProviderValue(scope, chat::pendingChatSelectionProvider,
                           std::optional<QVariantMap>(QVariantMap{{"contactId", "peer-9"}, {"contactName", "Eve"},
                                                                  {"isGroup", "yes"}}));
    EXPECT_EQ(split.selectedKeyText(), "contact_peer-9");
    // QVariant::toBool would turn the string "yes" into true, so this fails if the flag is read by
    // plain conversion without checking that it holds a bool.
    EXPECT_FALSE(split.cachedConfig("contact_peer-9")->isGroup);  // only true counts
}

TEST_F(SplitViewTest, SharedContentOfASelectionOpensAFreshViewWithIt) {
    QList<QVariantMap> built;
    // Keeps the arguments of each ChatScreen built, so built.size() counts how often a view was
    // really made. The builder refers to this local list and is undefined at the end of the test.
    ScreenRegistry::define(QStringLiteral("ChatScreen"), [&](const ScreenRequest& request, QObject* parent) {
        built << request.arguments;
        return ScreenInstance{QUrl(QStringLiteral("qrc:/x.qml")), new QObject(parent)};
    });
    DesktopLayout split(&scope);
    split.onChatSelected("chat-1", "peer-1", "Ada");
    QObject* first = split.cachedView("chat-1");
    core::setProviderValue(scope, chat::pendingChatSelectionProvider,
                           std::optional<QVariantMap>(QVariantMap{{"chatId", "chat-1"},
                                                                  {"contactName", "Ada"},
                                                                  {"contactId", "peer-1"},
                                                                  {"sharedImagePath", "/p/a.png"},
                                                                  {"sharedText", "look"}}));
    // One build for the plain selection and one for the pending one. No frame is drawn in between,
    // since the layout already exists.
    ASSERT_EQ(built.size(), 2);
    EXPECT_FALSE(built[0].contains("sharedImagePath"));
    EXPECT_EQ(built[1].value("sharedImagePath").toString(), "/p/a.png");
    EXPECT_EQ(built[1].value("sharedText").toString(), "look");
    EXPECT_EQ(built[1].value("chatId").toString(), "chat-1");
    EXPECT_NE(split.cachedView("chat-1"), first) << "the screen takes shared content only when it opens";
    // The fresh view replaces the old one under the same key and does not add a second entry.
    EXPECT_EQ(split.cachedKeys(), QStringList{"chat-1"});

    // A selection without shared content keeps the view.
    QObject* second = split.cachedView("chat-1");
    split.onChatSelected("chat-1", "peer-1", "Ada");
    EXPECT_EQ(split.cachedView("chat-1"), second);
    ScreenRegistry::undefine(QStringLiteral("ChatScreen"));
}

// A search hit opens its chat at the message: a view made for it takes the message at its
// opening, a view already open goes there at once, and a plain selection moves nothing.
TEST_F(SplitViewTest, ASearchHitOpensItsChatAtTheMessage) {
    // The arguments show what a view was opened with, and the JumpRecorder shows what it was asked
    // for afterwards. A message id must arrive by one of the two ways, never by both.
    QList<QVariantMap> built;
    ScreenRegistry::define(QStringLiteral("ChatScreen"), [&](const ScreenRequest& request, QObject* parent) {
        built << request.arguments;
        return ScreenInstance{QUrl(QStringLiteral("qrc:/x.qml")), new test::JumpRecorder(parent)};
    });
    DesktopLayout split(&scope);
    split.onChatSelected("chat-1", "peer-1", "Ada", false, false, "message-7");
    ASSERT_EQ(built.size(), 1);
    EXPECT_EQ(built[0].value("scrollToMessageId").toString(), "message-7");
    auto* first = qobject_cast<test::JumpRecorder*>(split.cachedView("chat-1"));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->asked.isEmpty()) << "the opening goes to it";

    split.onChatSelected("chat-2", QString(), "Class 3B", true);
    // chat-1 is still cached behind chat-2, so it is selected again without a build and the id
    // goes to the existing view as a jump.
    split.onChatSelected("chat-1", "peer-1", "Ada", false, false, "message-9");
    EXPECT_EQ(built.size(), 2) << "the open view is kept";
    EXPECT_EQ(split.selectedKeyText(), "chat-1");
    EXPECT_EQ(first->asked, QStringList{"message-9"});
    // Without a message id the recorder's list stays as it was; the earlier message-9 is not asked
    // for again.
    split.onChatSelected("chat-1", "peer-1", "Ada");
    EXPECT_EQ(first->asked, QStringList{"message-9"});
    EXPECT_FALSE(built[1].contains("scrollToMessageId"));
    ScreenRegistry::undefine(QStringLiteral("ChatScreen"));
}

}  // namespace
}  // namespace velm::app
