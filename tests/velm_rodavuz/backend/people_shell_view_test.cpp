// The people screens drawn inside the application's own root view and home shell, over a
// real account of the local backend with friends, a request each way and a stranger: the
// rail's contacts page and the split view's new-chat dialog, without a single warning.
// With VELM_SCREENSHOT_DIR set it writes them in the light and the dark theme
// (scripts/screenshots-people runs it under Xvfb).
#include "core/async.h"
#include "core/providers.h"
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/velm_rodavuz/backend/shell_root_stub.h"
#include "tests/velm_rodavuz/backend/signed_in_account.h"
#include "tests/support/qt_warning_capture.h"
#include "tests/support/event_wait.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_rodavuz/screens/contacts/contacts_view_model.h"
#include "velm_rodavuz/screens/contacts/nickname_dialog.h"
#include "velm_rodavuz/screens/conversations/chat_list_person_actions.h"
#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"
#include "velm_rodavuz/screens/group_edit/group_edit_view_model.h"
#include "velm_rodavuz/screens/home/desktop_layout.h"
#include "velm_rodavuz/screens/home/group_sections.h"
#include "velm_rodavuz/screens/home/home_sections.h"
#include "velm_rodavuz/screens/home/main_screen.h"
#include "velm_rodavuz/screens/home/page_stack.h"
#include "velm_rodavuz/screens/home/people_sections.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/screens/new_chat/new_chat_view_model.h"
#include "velm_rodavuz/screens/new_group/new_group_view_model.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/shell/notification_routing.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/utils/responsive_helper.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendUser;
using test::waitUntil;

namespace {

// Screens are made by definitions in the static ScreenRegistry, and those definitions reach back
// into this fixture for its navigator, snack bars, dialogs and home. A case signs people up on the
// backend, signs one of them in, defines the screens, makes the home and a page stack, pushes
// "home" and only then shows a root view. The cases end by comparing the captured Qt warnings with
// an empty list.
class PeopleShellView : public ::testing::Test {
protected:
    // Clearing after the install makes the list start empty, so the check at a case's end counts
    // just the lines this case caused.
    PeopleShellView() {
        qtWarnings.install();
        qtWarnings.clear();
    }
    ~PeopleShellView() override {
        // The screens' states a case's views let go of are deleted later; delete them while
        // the scope they watch is still there, not in the next case's event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Restored after the deferred deletes, so that a warning from a state's destructor still
        // goes to the capture and not to the handler before it.
        qtWarnings.restore();
        // The definitions hold lambdas that capture this fixture, and the registry outlives it. A
        // name left defined would call into a destroyed object from the next case, so a screen
        // name newly defined for these cases belongs in this list too.
        for (const char* name :
             {"ChatListScreen", "FriendsScreen", "friends", "NewChatScreen", "new_chat", "ProfileSetupScreen",
              "NewGroupScreen", "new_group", "GroupEditScreen", "AddMembersSheet", "AddContactToGroupSheet"})
            app::ScreenRegistry::undefine(QString::fromLatin1(name));
    }

    // Signs up first, then writes the display name with the new user's own token. The prefix is
    // not the username: cases read that from the returned user. The checks are EXPECT because
    // gtest's ASSERT macros need a function that returns void.
    BackendUser person(const QString& prefix, const QString& displayName) {
        const BackendUser user = backend.signUp(prefix);
        const auto named = backend.send("PATCH", "/rest/v1/profiles?id=eq." + user.id,
                                        json({{"display_name", displayName}}), {}, user.accessToken);
        // Takes any status below 300, since a PATCH may be answered with or without a body.
        EXPECT_LT(named.status, 300) << named.body.toStdString();
        return user;
    }
    // The token decides who the server takes the caller to be, so "as" is the acting person and
    // the arguments name the other one.
    void rpc(const BackendUser& as, const char* name, const QJsonObject& args) {
        const auto answer = backend.send("POST", QStringLiteral("/rest/v1/rpc/") + name, json(args), {}, as.accessToken);
        EXPECT_EQ(answer.status, 200) << name << " " << answer.body.toStdString();
    }
    // The order matters: "me" asks, then "other" accepts by naming "me", and there is nothing to
    // accept before the request. Both calls go straight to the backend, so a friendship cache
    // already loaded in this process is not told by this function.
    void befriend(const BackendUser& me, const BackendUser& other) {
        rpc(me, "send_friend_request_with_intro", {{"p_target", other.id}});
        rpc(other, "accept_friend_request", {{"p_other", me.id}});
    }
    static QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

    // Lets bindings, loaders and animations settle.
    static void settle(int ms) {
        // Loops over short event waits until the time is up, so it takes the full time even when
        // things are quiet sooner. Where there is a condition to look at, waitUntil returns
        // earlier and says more on failure.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) test::waitForEvents(20);
    }

    // The visible item of that name in the drawn tree (rows and loaded pages are items of
    // the tree, not QObject children of the view).
    static QQuickItem* shownItem(QQuickItem* root, const QString& name) {
        // Searches depth first and tests an item before its children, so the first match in tree
        // order wins. The root itself is not tested, and an invisible item hides its whole subtree
        // from the search.
        for (QQuickItem* item : root->childItems()) {
            if (!item->isVisible()) continue;
            if (item->objectName() == name) return item;
            if (QQuickItem* found = shownItem(item, name)) return found;
        }
        // Null is an ordinary answer: cases poll until it turns into an item, or compare with it
        // to show that something is not drawn. Visible here means the item's flag, so a row
        // scrolled out of the window is still found.
        return nullptr;
    }
    // Every visible item of that name in the drawn tree.
    static QList<QQuickItem*> shownItems(QQuickItem* root, const QString& name) {
        QList<QQuickItem*> found;
        for (QQuickItem* item : root->childItems()) {
            if (!item->isVisible()) continue;
            // Unlike shownItem, the search goes on below a match, and results come in tree order
            // with a parent ahead of its children. Cases compare that order with the order of rows
            // and menu entries.
            if (item->objectName() == name) found << item;
            found << shownItems(item, name);
        }
        return found;
    }
    static void clickItem(QQuickWindow& window, QQuickItem* item) {
        // The press is sent to the window at the item's centre, so whatever lies on top there
        // receives it. The item must be non-null, inside the window and no longer moving, which is
        // why callers settle first.
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
    }
    // The chat list and the people screens over this fixture's navigator, home open. They are
    // defined before the home is made, as the program does: its split view takes the chat
    // list from them when it is made.
    void defineHomeShell() {
        // The lambdas hand out the fixture's members when they are called, so the definitions can
        // be made before the home exists.
        app::defineChatListSection(
            scope, [this]() -> app::Navigator& { return navigator; }, [this]() -> app::SnackBarHost& { return snacks; },
            [this]() -> app::DialogService& { return dialogs; });
        app::PeopleSectionsHost host;
        host.navigator = [this]() -> app::Navigator& { return navigator; };
        host.snackBars = [this]() -> app::SnackBarHost& { return snacks; };
        host.dialogs = [this]() -> app::DialogService& { return dialogs; };
        // Read on each call rather than stored: until home_ is set the answer is false, and
        // afterwards it follows the home. This is why cases set home_ straight after making the
        // home and before any page is pushed.
        host.desktopLayout = [this] { return home_ && home_->desktop(); };
        app::definePeopleSections(scope, host);
        app::defineGroupSections(scope, host);
    }
    // The root view over the root state in a shown window of the split view's size.
    static std::unique_ptr<QObject> showRootView(QQmlEngine& engine, QQuickWindow& window, test::ShellRoot& root) {
        // The root state is given as an initial property, so it is there when the view's bindings
        // are first evaluated. The caller owns the returned view and must destroy it before the
        // engine, the window and the root state.
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/velm/qml/shell/RootView.qml")));
        std::unique_ptr<QObject> view(
            component.createWithInitialProperties({{"rootState", QVariant::fromValue<QObject*>(&root)}}));
        EXPECT_TRUE(view) << component.errorString().toStdString();
        // A component that fails to load gives null. The error is recorded above, and the callers
        // stop on the null.
        if (!view) return view;
        auto* item = qobject_cast<QQuickItem*>(view.get());
        // This sets the visual parent only. Ownership stays with the unique_ptr, so the window
        // does not delete the view.
        item->setParentItem(window.contentItem());
        window.resize(1280, 720);
        // The item does not take the window's size by itself, so it is set by hand. The fixed
        // positions in the cases, such as 640 for the horizontal centre, come from this 1280 by
        // 720.
        item->setSize(QSizeF(1280, 720));
        window.show();
        return view;
    }
    // The signed-in home (not a parent) in the light theme, shown in the root view: the
    // screens defined first, as the program does.
    struct ShownHome {
        // The comma expressions slot steps in between the member constructions: the screens are
        // defined before the home is made, home_ is set before the page stack, and "home" is
        // pushed once the page stack exists to follow the navigator. Moving one of these steps
        // into the body would run it after every member is built.
        ShownHome(PeopleShellView& f, const QString& userId)
            : notParent([userId] { return std::optional<QString>(userId); }),
              home((f.defineHomeShell(), notParent), f.navigator, &f.scope, app::TargetPlatform::windows),
              pages((f.home_ = &home, f.navigator)),
              routing((f.navigator.push(QStringLiteral("home")), &home), &pages),
              root(&colors, &routing, &f.snacks, &f.dialogs, &f.navigator) {
            view = showRootView(engine, window, root);
        }
        // Members are built in this order whatever the initialiser list says, so the declarations
        // carry the sequence that the constructor's comma expressions rely on.
        app::ParentStatus notParent;
        app::MainScreen home;
        app::PageStack pages;
        app::ThemeColors colors;
        test::HomeRouting routing;
        test::ShellRoot root;
        QQmlEngine engine;
        QQuickWindow window;
        // Declared last and so destroyed first, while the engine, window and states it is bound to
        // still exist.
        std::unique_ptr<QObject> view;
    };
    // Kept on the heap because the members hold each other's addresses and home_ points at the
    // home inside, so the object must stay where it was built.
    std::unique_ptr<ShownHome> showHome(const QString& userId) { return std::make_unique<ShownHome>(*this, userId); }
    void saveShot(QQuickWindow& window, const QString& name, bool dark) {
        const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
        // Without the variable nothing is grabbed at all. With it, the name "home-new-user"
        // becomes "home-new-user-light.png" or "home-new-user-dark.png".
        if (out.isEmpty()) return;
        QDir().mkpath(out);
        EXPECT_TRUE(window.grabWindow().save(QDir(out).filePath(name + (dark ? "-dark.png" : "-light.png"))));
    }

    // The temporary directory and the preferences scope come first, so they are in place before
    // the members below are built and go away after them.
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    core::ProviderScope scope;
    app::Navigator navigator;
    app::SnackBarHost snacks;
    // Takes the navigator by reference, so it has to be declared after it.
    app::DialogService dialogs{navigator};
    test::QtWarningCapture qtWarnings;
    // Borrowed, not owned: it points at the home of the running case, and stays null until the
    // case has made one.
    app::MainScreen* home_ = nullptr;
};

// A new user with no chats and no friends: the split view's list shows the start panel
// ("Add a contact", which opens the new-chat dialog) and no floating button; once a friend
// accepts, the panel reads "Start a chat" and the new-chat button shows.
TEST_F(PeopleShellView, ANewUsersEmptyHomeShowsTheStartPanel) {
    const BackendUser me = person("Nora", "Nora Lind");
    const BackendUser ben = person("ben", "Ben Aydin");
    test::SignedInAccount account(backend, me, false);

    app::ParentStatus notParent([id = me.id] { return std::optional<QString>(id); });
    defineHomeShell();
    app::MainScreen home(notParent, navigator, &scope, app::TargetPlatform::windows);
    // Set before the page stack and the first push, since the people screens ask through this
    // pointer whether the split view is in use.
    home_ = &home;
    app::PageStack pages(navigator);
    navigator.push(QStringLiteral("home"));

    // The account, home and page stack live through both rounds, while the colours, root state,
    // engine, window and view are made anew. A round therefore has to leave the navigator at
    // "home" alone for the next one.
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        app::ThemeColors colors;
        colors.setDark(dark);
        test::HomeRouting routing(&home, &pages);
        test::ShellRoot root(&colors, &routing, &snacks, &dialogs, &navigator);
        QQmlEngine engine;
        QQuickWindow window;
        std::unique_ptr<QObject> view = showRootView(engine, window, root);
        ASSERT_TRUE(view);
        ASSERT_TRUE(home.desktop());
        auto* list = qobject_cast<app::ChatListScreenState*>(
            home.desktopLayout()->list().value("model").value<QObject*>());
        // The list hands its state over as a plain QObject in a map, so the cast gives null if the
        // entry is absent or of another type.
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(waitUntil([&] { return list->startPanelVisible(); }, 10000));
        EXPECT_EQ(list->startPanelText(), "Add a contact");
        EXPECT_FALSE(list->fabVisible());
        // Parks the pointer 10 pixels inside the right and bottom edges of the 1280 by 720 window,
        // so that no control is drawn hovered in the shot.
        QTest::mouseMove(&window, QPoint(1270, 710));
        settle(600);
        QQuickItem* panel = shownItem(window.contentItem(), QStringLiteral("startPanel"));
        ASSERT_NE(panel, nullptr) << "the start panel is drawn";
        EXPECT_EQ(shownItem(window.contentItem(), QStringLiteral("newChatButton")), nullptr);
        saveShot(window, QStringLiteral("home-new-user"), dark);

        // The panel's button opens the new-chat dialog.
        const QPointF button = panel->mapToScene(QPointF(panel->width() / 2, 44));
        // The button is hit by position: the middle of the panel, 44 below its top edge. A changed
        // panel layout makes the click miss, which shows as a timeout in the wait for the new-chat
        // route.
        QTest::mouseClick(&window, Qt::LeftButton, {}, button.toPoint());
        ASSERT_TRUE(waitUntil([&] { return navigator.routeNames() == QStringList({"home", "new_chat"}); }, 3000));
        // The dark round compares the whole route list with home and new_chat, so a dialog left
        // open here would make it fail.
        pages.pop();
        view.reset();
    }

    // A friend: the panel changes its words and the new-chat button shows, with no restart.
    befriend(me, ben);
    chat::FriendshipService friendships;
    // The friendship was made on the server behind the app's back, so the cache is loaded again
    // and the task run to its end. The checks that follow do not wait, so they depend on the list
    // having followed the cache by then.
    test::runTask(friendships.ensureCacheLoaded(true));
    // Both views are gone by now, so these checks read the list's state alone and show that it
    // follows the friendships without a view.
    auto* list = qobject_cast<app::ChatListScreenState*>(home.desktopLayout()->list().value("model").value<QObject*>());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->startPanelText(), "Start a chat");
    EXPECT_TRUE(list->fabVisible());
    // One check covers both themes. On failure the captured lines themselves are printed.
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

TEST_F(PeopleShellView, TheContactsPageAndTheNewChatDialogInTheHomeShell) {
    const BackendUser me = person("Annika", "Annika Berg");
    const BackendUser ben = person("ben", "Ben Aydin");
    const BackendUser cem = person("cem", "Cem Yilmaz");
    const BackendUser dana = person("dana", "Dana Roth");
    const BackendUser eli = person("eli", "Eli Novak");
    const BackendUser finn = person("finn", "Finn Weber");
    // Fills each section of the contacts page: Ben and Cem are friends, Dana has asked, Eli has
    // been asked. Finn gets no relation, so that the search further down finds a stranger.
    for (const BackendUser* f : {&ben, &cem}) befriend(me, *f);
    rpc(dana, "send_friend_request_with_intro", {{"p_target", me.id}});
    rpc(me, "send_friend_request_with_intro", {{"p_target", eli.id}});
    test::SignedInAccount account(backend, me, false);

    app::ParentStatus notParent([id = me.id] { return std::optional<QString>(id); });
    defineHomeShell();
    app::MainScreen home(notParent, navigator, &scope, app::TargetPlatform::windows);
    home_ = &home;
    app::PageStack pages(navigator);
    navigator.push(QStringLiteral("home"));

    const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
    if (!out.isEmpty()) QDir().mkpath(out);
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        app::ThemeColors colors;
        colors.setDark(dark);
        test::HomeRouting routing(&home, &pages);
        test::ShellRoot root(&colors, &routing, &snacks, &dialogs, &navigator);
        QQmlEngine engine;
        QQuickWindow window;
        std::unique_ptr<QObject> view = showRootView(engine, window, root);
        ASSERT_TRUE(view);
        ASSERT_TRUE(home.desktop());
        QTest::mouseMove(&window, QPoint(1270, 710));
        settle(800);
        saveShot(window, QStringLiteral("home"), dark);

        // The rail's contacts button: a page with the notes entry and every section.
        home.openContacts();
        auto* contacts = qobject_cast<app::ContactsViewModel*>(
            pages.pages().last().toMap().value("model").value<QObject*>());
        ASSERT_NE(contacts, nullptr);
        ASSERT_TRUE(waitUntil(
            [&] {
                // The three sections are waited for together, as they need not fill at the same
                // moment. Each size is tested before index 0 is read, because the lists start out
                // possibly empty. Ben has to come before Cem.
                const QVariantList friends = contacts->contacts();
                return friends.size() == 2 && friends[0].toMap().value("name") == "Ben Aydin" &&
                       contacts->incoming().size() == 1 && contacts->incoming()[0].toMap().value("username") == dana.username &&
                       contacts->outgoing().size() == 1 && contacts->outgoing()[0].toMap().value("username") == eli.username;
            },
            10000));
        // Dana's request puts the dot on the rail's Contacts button.
        EXPECT_TRUE(waitUntil([&] { return home.contactsAttention(); }, 5000));
        // The pointer rests off the rows, so none is drawn hovered.
        QTest::mouseMove(&window, QPoint(1270, 710));
        settle(800);
        // Grabbed even when no directory is set, so the page is rendered in an ordinary run as
        // well and its warnings reach the capture. Only the saving depends on the variable.
        const QImage contactsShot = window.grabWindow();
        if (!out.isEmpty()) {
            EXPECT_TRUE(contactsShot.save(QDir(out).filePath(dark ? "contacts-sections-dark.png" : "contacts-sections-light.png")));
        }
        pages.pop();
        ASSERT_EQ(navigator.routeNames(), QStringList{"home"});

        // The split view's new-chat button: a dialog; Finn is found and is a stranger.
        auto* list = qobject_cast<app::ChatListScreenState*>(
            home.desktopLayout()->list().value("model").value<QObject*>());
        ASSERT_NE(list, nullptr);
        list->openNewChat();
        const QVariantMap top = pages.pages().last().toMap();
        EXPECT_TRUE(top.value("dialog").toBool());
        auto* newChat = qobject_cast<app::NewChatViewModel*>(top.value("model").value<QObject*>());
        ASSERT_NE(newChat, nullptr);
        newChat->setQuery(finn.username);
        // Both halves are needed: a search still running may show unfinished rows, and a finished
        // one without a match must not pass.
        ASSERT_TRUE(waitUntil([&] { return !newChat->searching() && newChat->rows().size() == 1; }, 10000));
        // A stranger's title is the username with "@" and not the display name, so "Finn Weber"
        // would be wrong here.
        EXPECT_EQ(newChat->rows()[0].toMap().value("title"), "@" + finn.username);
        settle(800);
        const QImage newChatShot = window.grabWindow();
        if (!out.isEmpty()) {
            EXPECT_TRUE(newChatShot.save(QDir(out).filePath(dark ? "new-chat-dark.png" : "new-chat-light.png")));
        }
        // A click on the dialog's empty space keeps it; one beside it closes it.
        QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(640, 600));
        // The dialog should stay, so there is no change to wait for. A fixed pause gives an
        // unwanted close the time to happen before the routes are read.
        settle(100);
        EXPECT_EQ(navigator.routeNames(), (QStringList{"home", "new_chat"}));
        // This point lies 100 from the left edge, beside the centred dialog, where the click
        // before it was at the window's middle, 640.
        QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(100, 360));
        settle(100);
        ASSERT_EQ(navigator.routeNames(), QStringList{"home"});
        view.reset();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// Home's "Start a chat" opens the contacts as a dialog; a click on a friend's row closes it
// and opens the chat with that friend in the split view.
TEST_F(PeopleShellView, AFriendTappedInTheStartPanelsContactsDialogOpensTheChat) {
    const BackendUser me = person("Ida", "Ida Sand");
    const BackendUser ben = person("ben", "Ben Aydin");
    befriend(me, ben);
    test::SignedInAccount account(backend, me, false);

    const std::unique_ptr<ShownHome> shown = showHome(me.id);
    ASSERT_TRUE(shown->view);
    app::MainScreen& home = shown->home;
    app::PageStack& pages = shown->pages;
    QQuickWindow& window = shown->window;
    std::unique_ptr<QObject>& view = shown->view;
    ASSERT_TRUE(home.desktop());
    auto* list = qobject_cast<app::ChatListScreenState*>(home.desktopLayout()->list().value("model").value<QObject*>());
    ASSERT_NE(list, nullptr);
    // Waits for the words as well as the panel: until the friendship is known the panel can still
    // read "Add a contact", as it does for a user without friends.
    ASSERT_TRUE(waitUntil([&] { return list->startPanelVisible() && list->startPanelText() == "Start a chat"; }, 10000));
    list->openStartPanel();
    ASSERT_EQ(navigator.routeNames(), (QStringList{"home", "friends"}));
    EXPECT_TRUE(pages.pages().last().toMap().value("dialog").toBool());
    auto* contacts = qobject_cast<app::ContactsViewModel*>(pages.pages().last().toMap().value("model").value<QObject*>());
    ASSERT_NE(contacts, nullptr);
    ASSERT_TRUE(waitUntil([&] { return contacts->contacts().size() == 1; }, 10000));
    settle(600);
    QQuickItem* row = nullptr;
    // What is kept is the name label, not the row around it; the click at the label's centre lands
    // on the row. Looking for the drawn text proves more than the view model, which could hold Ben
    // without a row on screen. If several labels match, the last one is taken.
    for (QQuickItem* name : shownItems(window.contentItem(), QStringLiteral("personName"))) {
        if (name->property("text").toString() == "Ben Aydin") row = name;
    }
    ASSERT_NE(row, nullptr) << "Ben's row is drawn in the dialog";
    clickItem(window, row);
    ASSERT_TRUE(waitUntil([&] { return navigator.routeNames() == QStringList{"home"}; }, 5000));
    app::DesktopLayout* split = home.desktopLayout();
    // Waited for apart from the route, because the dialog may close before the chat is selected.
    ASSERT_TRUE(waitUntil([&] { return split->hasSelection(); }, 5000)) << "the chat opens in the split view";
    EXPECT_EQ(split->selectedNameText(), "Ben Aydin");
    // The shown home lives until the case returns, so the view is dropped by hand: warnings from
    // taking it down then count in the check below.
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// A tap on an accepted-request notification opens the contacts at the person who acted: their
// row is scrolled into view below a long list of contacts and tinted for a while.
TEST_F(PeopleShellView, AFriendshipNotificationOpensTheContactsAtThatPersonTinted) {
    const BackendUser me = person("Lena", "Lena Falk");
    QList<BackendUser> friends;
    // Makes twelve friends, from "Pal A" for 0 to "Pal L" for 11. The notification is about the
    // last of them, so that their row starts out below the visible part of the list.
    for (int i = 0; i < 12; ++i) {
        friends << person(QStringLiteral("pal%1x").arg(i), QStringLiteral("Pal %1").arg(QChar('A' + i)));
        befriend(me, friends.last());
    }
    const BackendUser zoe = friends.last();
    test::SignedInAccount account(backend, me, false);

    const std::unique_ptr<ShownHome> shown = showHome(me.id);
    ASSERT_TRUE(shown->view);
    app::PageStack& pages = shown->pages;
    QQuickWindow& window = shown->window;
    std::unique_ptr<QObject>& view = shown->view;
    settle(300);

    app::NotificationRoutingHost host;
    // The navigator is the one entry this case sets in the host; the tap needs it to open the
    // contacts.
    host.navigator = [this]() -> app::Navigator* { return &navigator; };
    app::NotificationRouting taps(std::move(host));
    test::runTask(taps.handleSocialNotificationTap(QStringLiteral("friend_accepted"), zoe.id, std::nullopt));
    ASSERT_EQ(navigator.routeNames(), (QStringList{"home", "friends"}));
    auto* contacts = qobject_cast<app::ContactsViewModel*>(pages.pages().last().toMap().value("model").value<QObject*>());
    ASSERT_NE(contacts, nullptr);
    // The highlight can come only after the person is in the loaded list, so it may follow the
    // page's opening by some time.
    ASSERT_TRUE(waitUntil([&] { return contacts->highlightedId() == zoe.id; }, 10000)) << "found within its tries";
    settle(600);
    // Finding the row does not show that it is in view, since the search ignores scrolling. The
    // bounds checked below do: its top under the window's upper edge and its bottom no lower than
    // the window's height.
    QQuickItem* row = shownItem(window.contentItem(), "friend-" + zoe.id);
    ASSERT_NE(row, nullptr);
    const QPointF top = row->mapToScene(QPointF(0, 0));
    EXPECT_GT(top.y(), 0);
    EXPECT_LE(top.y() + row->height(), window.height()) << "scrolled into view";
    QQuickItem* tint = shownItem(row, QStringLiteral("rowHighlight"));
    ASSERT_NE(tint, nullptr);
    // Accepts an opacity from 0.12 to 0.16, which leaves room for rounding in the colour.
    EXPECT_NEAR(tint->property("color").value<QColor>().alphaF(), 0.14, 0.02);
    // "Pal A" serves as the contrast. An untinted row has its highlight item too, at alpha 0, so
    // the colour has to be compared and not the item's presence.
    QQuickItem* other = shownItem(window.contentItem(), "friend-" + friends.first().id);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(shownItem(other, QStringLiteral("rowHighlight"))->property("color").value<QColor>().alpha(), 0) << "only that row";
    // The tint ends after its while.
    ASSERT_TRUE(waitUntil([&] { return contacts->highlightedId().isEmpty(); }, 5000));
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// A contact row's menu offers two entries 40 high, "Forward contact" and "Remove contact",
// the removal in the error colour. A nickname is given where the person's sheet offers it (the
// avatar sheet of their chat row): the contacts row reads it, and the name again once cleared.
TEST_F(PeopleShellView, AContactsMenuForwardsOrRemovesAndItsRowReadsTheNicknameGivenThroughTheDialog) {
    const BackendUser me = person("Greta", "Greta Holm");
    const BackendUser ben = person("ben", "Ben Aydin");
    befriend(me, ben);
    test::SignedInAccount account(backend, me, false);
    const QString bensChat = QStringLiteral("c0ffee00-0000-4000-8000-0000000000be");
    {
        // The chat is written to this account's local database only. The block lets go of the
        // session handle before the home is made.
        auto session = chat::ChatSession::current();
        ASSERT_TRUE(session);
        auto direct = chat::ChatsCompanion::insert(bensChat, "direct", "[\"" + ben.id + "\"]", "{}",
                                                   "[]", "{}");
        direct.participantId = ben.id;
        direct.lastMessageAt = core::DateTime::now();
        direct.lastMessageText = QStringLiteral("See you at the lake");
        session->db().createChat(direct);
        // Tells whatever watches the tables about the row that was just written directly through
        // the database.
        session->db().notifyTablesChanged();
    }

    const std::unique_ptr<ShownHome> shown = showHome(me.id);
    ASSERT_TRUE(shown->view);
    app::MainScreen& home = shown->home;
    app::PageStack& pages = shown->pages;
    QQuickWindow& window = shown->window;
    std::unique_ptr<QObject>& view = shown->view;
    ASSERT_TRUE(home.desktop());
    auto* list = qobject_cast<app::ChatListScreenState*>(home.desktopLayout()->list().value("model").value<QObject*>());
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->personActions(), nullptr);
    // indexOf is negative while the chat is not in the list, so this waits until the row can be
    // addressed.
    ASSERT_TRUE(waitUntil([&] { return list->model().indexOf(bensChat) >= 0; }, 10000));

    // Leaves the page open, so the caller pops it. It returns a value and therefore cannot use
    // ASSERT; null tells the caller to stop.
    const auto openContacts = [&]() -> app::ContactsViewModel* {
        home.openContacts();
        auto* contacts =
            qobject_cast<app::ContactsViewModel*>(pages.pages().last().toMap().value("model").value<QObject*>());
        EXPECT_NE(contacts, nullptr);
        if (!contacts) return nullptr;
        EXPECT_TRUE(waitUntil([&] { return contacts->contacts().size() == 1; }, 10000));
        settle(600);
        return contacts;
    };
    // Reads the labels as drawn, so a nickname that reached the view model but not the row would
    // be noticed.
    const auto rowNames = [&] {
        QStringList names;
        for (QQuickItem* label : shownItems(window.contentItem(), QStringLiteral("personName")))
            names << label->property("text").toString();
        return names;
    };

    ASSERT_NE(openContacts(), nullptr);
    EXPECT_EQ(rowNames(), QStringList({"Ben Aydin"}));
    QQuickItem* more = shownItem(window.contentItem(), QStringLiteral("contactMore"));
    ASSERT_NE(more, nullptr);
    clickItem(window, more);
    QQuickItem* remove = nullptr;
    // The condition also stores what it finds, so "remove" is set as soon as the menu has opened.
    // The pause after it lets the opening finish before heights are measured.
    ASSERT_TRUE(waitUntil([&] { return (remove = shownItem(window.contentItem(), QStringLiteral("removeContactAction"))); }, 3000));
    settle(400);
    QStringList entries;
    for (QQuickItem* label : shownItems(window.contentItem(), QStringLiteral("menuEntryLabel")))
        entries << label->property("text").toString();
    EXPECT_EQ(entries, QStringList({"Forward contact", "Remove contact"}));
    // Taken from the theme in use rather than written as a number, so a changed palette does not
    // break the case.
    const QColor error = shown->colors.error();
    // The label and the icon are checked apart, and the forward entry is the counterpart that must
    // not have the error colour. Without it, a menu drawn wholly in that colour would pass.
    for (const char* part : {"menuEntryLabel", "menuEntryIcon"}) {
        QQuickItem* inRemove = shownItem(remove, QLatin1String(part));
        ASSERT_NE(inRemove, nullptr) << part;
        EXPECT_EQ(inRemove->property("color").value<QColor>(), error) << part;
        QQuickItem* inForward = shownItem(shownItem(window.contentItem(), QStringLiteral("forwardContactAction")),
                                          QLatin1String(part));
        ASSERT_NE(inForward, nullptr) << part;
        EXPECT_NE(inForward->property("color").value<QColor>(), error) << part;
    }
    for (QQuickItem* entry : {remove, shownItem(window.contentItem(), QStringLiteral("forwardContactAction"))})
        EXPECT_EQ(entry->height(), 40);
    saveShot(window, QStringLiteral("contact-menu"), false);
    // Escape closes the menu, and the pop after it closes the contacts page beneath, which brings
    // the chat list back for the next step.
    QTest::keyClick(&window, Qt::Key_Escape);
    settle(400);
    ASSERT_TRUE(navigator.pop());
    settle(400);

    // Opens the avatar sheet of Ben's chat row, triggers its nickname entry, replaces the field's
    // text and saves. The row is looked up again on each call because its index may change. A
    // failed ASSERT in here leaves this lambda, not the whole case.
    const auto nameThroughTheSheet = [&](const QString& action, const QString& text) {
        list->showAvatarActions(list->model().indexOf(bensChat));
        ASSERT_TRUE(list->avatarActions().isOpen());
        list->avatarActions().trigger(QStringLiteral("nickname"));
        app::NicknameDialogModel* dialog = nullptr;
        // The dialog's model comes first and its field is drawn later, so the two are waited for
        // one after the other.
        ASSERT_TRUE(waitUntil([&] { return (dialog = list->personActions()->nicknameDialog()) != nullptr; }, 3000));
        ASSERT_TRUE(waitUntil([&] { return shownItem(window.contentItem(), QStringLiteral("nicknameField")) != nullptr; }, 3000));
        settle(400);
        // The title depends on what is stored: "Set nickname" while there is none, "Edit nickname"
        // once there is.
        EXPECT_EQ(dialog->title(), action);
        EXPECT_EQ(dialog->subtitle(), "@" + ben.username);
        QQuickItem* field = shownItem(window.contentItem(), QStringLiteral("nicknameField"));
        ASSERT_NE(field, nullptr);
        EXPECT_TRUE(field->hasActiveFocus()) << "the field has the focus on opening";
        // Centred over the window, which it dims.
        EXPECT_NEAR(field->mapToScene(QPointF(field->width() / 2, 0)).x(), 640, 4);
        // The pixel is in the lower left corner, well outside the dialog, so a lightness below 235
        // of 255 there shows the dimming in the light theme.
        EXPECT_LT(window.grabWindow().pixelColor(20, 700).lightness(), 235);
        // Select all and delete, so that a nickname from an earlier call does not stay in front of
        // the new text. With an empty text nothing is typed afterwards and the save clears the
        // nickname.
        QTest::keyClick(&window, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(&window, Qt::Key_Backspace);
        // The keys go through toLatin1, which gives 0 for characters outside Latin-1, so texts
        // passed in should be plain ASCII.
        for (const QChar c : text) QTest::keyClick(&window, c.toLatin1());
        QQuickItem* save = shownItem(window.contentItem(), QStringLiteral("nicknameSave"));
        ASSERT_NE(save, nullptr);
        clickItem(window, save);
        ASSERT_TRUE(waitUntil([&] { return list->personActions()->nicknameDialog() == nullptr; }, 3000));
        settle(400);
    };

    // Of the typed text the field keeps the first 20 characters: the two leading spaces and the 18
    // of "Big Ben from schoo". The stored nickname is without the spaces, so 18 characters are
    // left.
    nameThroughTheSheet(QStringLiteral("Set nickname"), QStringLiteral("  Big Ben from school days"));
    // The field refuses past 20 characters; the store trims.
    EXPECT_EQ(chat::DatabaseService::instance().getUserById(ben.id)->nickname, std::optional<QString>("Big Ben from schoo"));
    ASSERT_NE(openContacts(), nullptr);
    EXPECT_EQ(rowNames(), QStringList({"Big Ben from schoo"}));
    ASSERT_TRUE(navigator.pop());
    settle(400);

    // An empty text removes the nickname: the store then holds no value rather than an empty
    // string, and the row falls back to "Ben Aydin".
    nameThroughTheSheet(QStringLiteral("Edit nickname"), QString());
    EXPECT_EQ(chat::DatabaseService::instance().getUserById(ben.id)->nickname, std::nullopt);
    ASSERT_NE(openContacts(), nullptr);
    EXPECT_EQ(rowNames(), QStringList({"Ben Aydin"}));
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The new-chat dialog's "New group" button puts the new-group dialog in its place; two
// friends found by username are picked and show as chips, drawn in both themes.
TEST_F(PeopleShellView, TheNewGroupDialogPicksMembersFoundByUsername) {
    const BackendUser me = person("Lena", "Lena Vogt");
    const BackendUser ben = person("ben", "Ben Aydin");
    const BackendUser cem = person("cem", "Cem Yilmaz");
    for (const BackendUser* f : {&ben, &cem}) befriend(me, *f);
    test::SignedInAccount account(backend, me, false);

    app::ParentStatus notParent([id = me.id] { return std::optional<QString>(id); });
    defineHomeShell();
    app::MainScreen home(notParent, navigator, &scope, app::TargetPlatform::windows);
    home_ = &home;
    app::PageStack pages(navigator);
    navigator.push(QStringLiteral("home"));
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        app::ThemeColors colors;
        colors.setDark(dark);
        test::HomeRouting routing(&home, &pages);
        test::ShellRoot root(&colors, &routing, &snacks, &dialogs, &navigator);
        QQmlEngine engine;
        QQuickWindow window;
        std::unique_ptr<QObject> view = showRootView(engine, window, root);
        ASSERT_TRUE(view);
        ASSERT_TRUE(home.desktop());
        auto* list = qobject_cast<app::ChatListScreenState*>(
            home.desktopLayout()->list().value("model").value<QObject*>());
        ASSERT_NE(list, nullptr);
        list->openNewChat();
        settle(300);
        QQuickItem* button = shownItem(window.contentItem(), QStringLiteral("newGroupButton"));
        ASSERT_NE(button, nullptr) << "the new-chat dialog has the New group action";
        clickItem(window, button);
        // The new-group screen takes the dialog's place instead of lying on top of it, so a single
        // pop further down returns to "home".
        ASSERT_TRUE(waitUntil([&] { return navigator.routeNames() == QStringList({"home", "NewGroupScreen"}); }, 3000));
        EXPECT_TRUE(pages.pages().last().toMap().value("dialog").toBool());
        auto* newGroup = qobject_cast<app::NewGroupViewModel*>(pages.pages().last().toMap().value("model").value<QObject*>());
        ASSERT_NE(newGroup, nullptr);
        newGroup->setGroupName(QStringLiteral("Chess club"));
        // The second search replaces the rows of the first, and Ben's pick has to survive that.
        // The id is compared because Ben's old row may still be shown when Cem is searched for,
        // and toggling that row would act on Ben again.
        for (const BackendUser* member : {&ben, &cem}) {
            newGroup->setQuery(member->username);
            ASSERT_TRUE(waitUntil(
                [&] {
                    const QVariantList rows = newGroup->rows();
                    return !newGroup->searching() && rows.size() == 1 && rows[0].toMap()["id"] == member->id;
                },
                10000));
            newGroup->toggle(0);
        }
        // The picks are kept in the order they were made. The dark round expects the same two, so
        // a new dialog must start without earlier picks.
        EXPECT_EQ(newGroup->selectedIds(), QStringList({ben.id, cem.id}));
        QTest::mouseMove(&window, QPoint(1270, 710));
        settle(800);
        ASSERT_NE(shownItem(window.contentItem(), QStringLiteral("memberChips")), nullptr);
        saveShot(window, QStringLiteral("new-group"), dark);
        pages.pop();
        ASSERT_EQ(navigator.routeNames(), QStringList{"home"});
        view.reset();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The group edit dialog as the group info screen opens it: the picked picture and a new
// name with its counter; leaving it hands back nothing.
TEST_F(PeopleShellView, TheGroupEditDialogShowsThePickedPictureAndTheNewName) {
    const BackendUser me = person("Mara", "Mara Klein");
    test::SignedInAccount account(backend, me, false);
    const auto created = backend.send("POST", "/rest/v1/conversations", json({{"is_group", true}, {"name", "Chess club"}}),
                                      {{"Prefer", "return=representation"}}, me.accessToken);
    // The Prefer header asks for the created row in the answer; it comes as an array, from whose
    // first element the group's id is read.
    ASSERT_EQ(created.status, 201) << created.body.toStdString();
    const QString group = created.json.toArray().first()["id"].toString();
    const QString picture = QDir(dirs.path()).filePath("club.png");
    QImage image(256, 256, QImage::Format_RGB32);
    image.fill(QColor(0x2E, 0x7D, 0x32));
    // Written to disk first, because the dialog is given a path and loads the picture from there.
    ASSERT_TRUE(image.save(picture));

    app::ParentStatus notParent([id = me.id] { return std::optional<QString>(id); });
    defineHomeShell();
    app::MainScreen home(notParent, navigator, &scope, app::TargetPlatform::windows);
    home_ = &home;
    app::PageStack pages(navigator);
    navigator.push(QStringLiteral("home"));
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        app::ThemeColors colors;
        colors.setDark(dark);
        test::HomeRouting routing(&home, &pages);
        test::ShellRoot root(&colors, &routing, &snacks, &dialogs, &navigator);
        QQmlEngine engine;
        QQuickWindow window;
        std::unique_ptr<QObject> view = showRootView(engine, window, root);
        ASSERT_TRUE(view);
        // The outer optional tells whether the dialog has answered, the inner one whether the
        // answer holds a result. Leaving without saving gives an outer value with an empty inner
        // one, which a single optional could not tell from still waiting.
        std::optional<std::optional<app::GroupEditResult>> answer;
        // The coroutine reads its captures through this lambda object, so the lambda is a named
        // local that must live until the coroutine ends. The wait for the answer below sees to
        // that before the round's scope closes.
        auto opening = [&]() -> QCoro::Task<> {
            auto editing = app::openGroupEdit(navigator, group, QStringLiteral("Chess club"), std::nullopt, true);
            answer = co_await std::move(editing);
        };
        // The routes are checked directly after this without a wait, so the coroutine has to run
        // up to the opened dialog within this call.
        core::start(opening(), QStringLiteral("test group edit"));
        ASSERT_EQ(navigator.routeNames(), QStringList({"home", "GroupEditScreen"}));
        auto* edit = qobject_cast<app::GroupEditViewModel*>(pages.pages().last().toMap().value("model").value<QObject*>());
        ASSERT_NE(edit, nullptr);
        // With the name as it was and no picture picked there is nothing to save yet.
        EXPECT_FALSE(edit->canSave());
        edit->setPickedImage(picture);
        edit->setName(QStringLiteral("Chess & Go club"));
        EXPECT_TRUE(edit->canSave());
        // "Chess & Go club" is 15 characters long, the spaces and the "&" included, out of the 50
        // allowed.
        EXPECT_EQ(edit->counterText(), "15 / 50");
        QTest::mouseMove(&window, QPoint(1270, 710));
        settle(800);
        QQuickItem* counter = shownItem(window.contentItem(), QStringLiteral("nameCounter"));
        ASSERT_NE(counter, nullptr);
        EXPECT_EQ(counter->property("text").toString(), "15 / 50");
        saveShot(window, QStringLiteral("group-edit"), dark);
        pages.pop();
        // The coroutine may resume some time after the pop, so the answer is waited for before it
        // is read.
        ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }, 3000));
        EXPECT_EQ(*answer, std::nullopt) << "leaving saves nothing";
        view.reset();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

}  // namespace
