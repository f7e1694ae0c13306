// The people screens as the shell asks for them: every name the shell uses gets its view,
// a screen pushed as a dialog is drawn and closed by its own handle, and the profile step
// moves the sign-in road on when it completes.
#include "velm_rodavuz/screens/home/people_sections.h"

#include "core/async.h"
#include "core/providers.h"
#include "tests/support/fake_clock.h"
#include "velm_rodavuz/screens/contacts/contacts_view_model.h"
#include "velm_rodavuz/screens/home/page_stack.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/screens/new_chat/new_chat_view_model.h"
#include "velm_rodavuz/screens/profile_setup/profile_setup_view_model.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace {

const QStringList kNames{"FriendsScreen", "friends", "NewChatScreen", "new_chat", "ProfileSetupScreen"};

class PeopleSectionsTest : public ::testing::Test {
protected:
    PeopleSectionsTest() {
        PeopleSectionsHost host;
        host.navigator = [this]() -> Navigator& { return navigator; };
        host.snackBars = [this]() -> SnackBarHost& { return snacks; };
        host.dialogs = [this]() -> DialogService& { return dialogs; };
        host.desktopLayout = [this] { return desktop; };
        definePeopleSections(scope, host);
        navigator.push(QStringLiteral("home"));
    }
    ~PeopleSectionsTest() override {
        for (const QString& name : kNames) ScreenRegistry::undefine(name);
    }

    test::FakeClockScope clock;
    core::ProviderScope scope;
    Navigator navigator;
    SnackBarHost snacks;
    DialogService dialogs{navigator};
    bool desktop = false;
    QObject owner;
};

TEST_F(PeopleSectionsTest, EveryNameTheShellAsksForGetsItsScreen) {
    const std::pair<const char*, const char*> cases[] = {{"FriendsScreen", "FriendsScreen.qml"},
                                                         {"friends", "FriendsScreen.qml"},
                                                         {"NewChatScreen", "NewChatScreen.qml"},
                                                         {"new_chat", "NewChatScreen.qml"},
                                                         {"ProfileSetupScreen", "ProfileSetupScreen.qml"}};
    for (const auto& [name, view] : cases) {
        const ScreenInstance screen = ScreenRegistry::create(ScreenRequest{name, {}, {}}, &owner);
        EXPECT_EQ(screen.source.fileName(), QString::fromLatin1(view)) << name;
        EXPECT_EQ(qobject_cast<PlaceholderScreen*>(screen.model), nullptr) << name;
    }
    auto* newChat = qobject_cast<NewChatViewModel*>(
        ScreenRegistry::create(ScreenRequest{"new_chat", {{"initialUsername", " ada_k "}}, {}}, &owner).model);
    ASSERT_NE(newChat, nullptr);
    EXPECT_EQ(newChat->query(), "ada_k") << "a shared contact's username fills the search";
}

TEST_F(PeopleSectionsTest, AScreenOpenedAsADialogIsDrawnAndClosedByItsOwnHandle) {
    PageStack pages(navigator);
    desktop = true;
    navigator.setWindowWidth(1280);
    const int contacts = navigator.push(QStringLiteral("FriendsScreen"));
    auto* model = qobject_cast<ContactsViewModel*>(pages.pages().at(0).toMap().value("model").value<QObject*>());
    ASSERT_NE(model, nullptr);
    // "Add contact" over the split view opens the new-chat screen as a dialog.
    model->addContact();
    ASSERT_EQ(navigator.routes().back().kind, RouteKind::dialog);
    EXPECT_EQ(navigator.routes().back().name, "NewChatScreen");
    ASSERT_EQ(pages.pages().size(), 2);
    const QVariantMap dialog = pages.pages().at(1).toMap();
    EXPECT_TRUE(dialog.value("dialog").toBool());
    EXPECT_NE(qobject_cast<NewChatViewModel*>(dialog.value("model").value<QObject*>()), nullptr);

    // A question of the dialog service is not a screen.
    const DialogRequest question{"Sure?", {}, {"Yes"}};
    core::start(dialogs.ask(question), "t");
    EXPECT_EQ(pages.pages().size(), 2);
    dialogs.dismiss(navigator.routes().back().handle);

    // The back arrow of the top view closes the dialog, and only it.
    pages.pop();
    EXPECT_EQ(navigator.routeNames(), (QStringList{"home", "FriendsScreen"}));
    EXPECT_EQ(navigator.routes().back().handle, contacts);
    EXPECT_EQ(pages.pages().size(), 1);
}

TEST_F(PeopleSectionsTest, TheProfileStepMovesTheRoadOnWhenItCompletes) {
    int completed = 0;
    const ScreenInstance step =
        ScreenRegistry::create(ScreenRequest{"ProfileSetupScreen", {}, [&completed] { ++completed; }}, &owner);
    auto* model = qobject_cast<ProfileSetupViewModel*>(step.model);
    ASSERT_NE(model, nullptr);
    model->next();  // without a photo: the skip
    EXPECT_EQ(completed, 1);
}

}  // namespace
