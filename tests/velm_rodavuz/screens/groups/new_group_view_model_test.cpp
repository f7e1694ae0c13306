// The new-group screen over scripted actions: the checks before "Create", the 49-pick
// limit, the pick order, one group for a double press, a refused key set-up that keeps the
// made group for the retry, and where the group opens.
#include "core/completer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/utils/state_error.h"
#include "velm_rodavuz/screens/new_group/new_group_view_model.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velm::app {
namespace {

// Without a display name the JSON value is null, and the screen then has to fall back on the
// username, "user_" plus the id.
QJsonObject groupCandidate(const QString& id, const QJsonValue& displayName = QJsonValue()) {
    return {{"id", id}, {"username", "user_" + id}, {"display_name", displayName}};
}

// A search that fails once the test lets it go on.
QCoro::Task<QList<QJsonObject>> failsOnceLetGo(std::shared_ptr<core::Completer<void>> gate) {
    // The gate is a by-value parameter, so the coroutine's frame holds its own share and can
    // resume after the caller and its lambda are gone.
    co_await gate->wait();
    throw std::runtime_error("a late timeout");
}

// The scripted actions record each call in created, keyed, noticed and refreshed, and read the
// fixture's fields when they run. A test can therefore turn a failure on or off between two
// presses of "Create" on the same view model. The navigator starts with the home route under the
// new-group screen, so routeNames() shows whether the screen stayed, was replaced by the chat or
// was only closed.
class NewGroupTest : public ::testing::Test {
protected:
    NewGroupTest() {
        actions.signedInUserId = [this] { return signedIn; };
        actions.search = [this](QString) -> QCoro::Task<QList<QJsonObject>> {
            if (!searchError.isEmpty()) throw std::runtime_error(searchError.toStdString());
            co_return found;
        };
        actions.createGroup = [this](QString name, QStringList ids) -> QCoro::Task<QStringList> {
            // Recorded before the gate, so a creation that is still waiting already counts; the
            // double-press and account-switch tests rely on this.
            created.push_back({name, ids});
            // With no gate set the creation answers at once. With one it stays suspended until the
            // test completes the gate.
            if (createGate) co_await createGate->wait();
            if (!createError.isEmpty()) throw std::runtime_error(createError.toStdString());
            // The answer is a pair in a list: the chat's id, then the name the server gave.
            co_return QStringList{"chat-1", serverName};
        };
        actions.setUpKeys = [this](QString chatId, QString me, QStringList ids) -> QCoro::Task<> {
            keyed.push_back({chatId, me, ids});
            // The two exceptions lead to different ends. A StateError is a refusal: the screen
            // stays and the group is kept for a retry. Another error is only logged and the group
            // opens without waiting for a retry.
            if (keyRefused) throw chat::StateError("identity key mismatch");
            if (keyFails) throw std::runtime_error("network down");
            co_return;
        };
        actions.sendAddedNotice = [this](QStringList ids, QString chatId) -> QCoro::Task<bool> {
            // As with the other actions, the call is stored first, so a failed notice still shows
            // up as tried.
            noticed.push_back({chatId, ids});
            if (noticeFails) throw std::runtime_error("no session");
            co_return true;
        };
        actions.refreshMessages = [this](QString chatId) { refreshed << "messages:" + chatId; };
        actions.refreshChats = [this] { refreshed << "chats"; };
        actions.opener.desktopLayout = [this] { return desktop; };
        actions.opener.selectInSplitView = [this](const QVariantMap& s) { selection = s; };
        actions.opener.closeScreen = [this] { navigator.pop(); };
        navigator.push("home");
        navigator.push("NewGroupScreen");
    }
    std::unique_ptr<NewGroupViewModel> make() {
        return std::make_unique<NewGroupViewModel>(actions, navigator, snacks);
    }
    // Finds the people and picks each of them.
    void pick(NewGroupViewModel& vm, QList<QJsonObject> people) {
        found = people;
        // The counter gives every call a query of its own (x1, x2 and so on), so a second pick()
        // is a changed query and starts a new search.
        vm.setQuery("x" + QString::number(++searches));
        clock.clock.advance(NewGroupViewModel::kDebounceMs);
        // toggle() works by row index and also unpicks, so people already selected would be
        // removed by this loop.
        for (int i = 0; i < people.size(); ++i) vm.toggle(i);
    }
    // One call to setUpKeys: the chat, the user it was made for, and the ids the key is wrapped
    // for.
    struct Keyed {
        QString chatId, me;
        QStringList ids;
    };

    test::FakeClockScope clock;
    Navigator navigator;
    SnackBarHost snacks;
    NewGroupActions actions;
    QList<QJsonObject> found;
    int searches = 0;
    std::vector<std::pair<QString, QStringList>> created;
    std::vector<Keyed> keyed;
    std::vector<std::pair<QString, QStringList>> noticed;
    QStringList refreshed;
    std::shared_ptr<core::Completer<void>> createGate;
    std::optional<QString> signedIn = QStringLiteral("me");
    // An empty error text means the action succeeds.
    QString createError;
    QString searchError;
    QString serverName = "Chess club";
    bool keyRefused = false, keyFails = false, noticeFails = false, desktop = false;
    QVariantMap selection;
};

// A failed search is logged under the group screen's own line and shows nobody.
TEST_F(NewGroupTest, AFailedSearchIsLoggedAsTheGroupsAndClearsTheResults) {
    test::LogCapture logs;
    auto vm = make();
    // A successful search first fills the list, so the empty rows below prove that the failure
    // cleared it.
    pick(*vm, {groupCandidate("a")});
    searchError = "timeout";
    vm->setQuery("be");
    clock.clock.advance(NewGroupViewModel::kDebounceMs);
    EXPECT_TRUE(vm->rows().isEmpty());
    EXPECT_FALSE(vm->searching());
    EXPECT_TRUE(logs.contains("Group search error: timeout")) << logs.summaries().join('\n').toStdString();
    EXPECT_FALSE(logs.contains("Error searching users: "));
}

// A search that fails after its screen closed reads nothing of the closed screen.
TEST_F(NewGroupTest, ASearchFailingAfterItsScreenClosedReadsNothingOfIt) {
    test::LogCapture logs;
    const auto searchGate = std::make_shared<core::Completer<void>>();
    // This lambda is no coroutine itself. It only passes the gate to the free function, so the
    // suspended search does not depend on the lambda, which may be destroyed together with the
    // screen.
    actions.search = [searchGate](QString) { return failsOnceLetGo(searchGate); };
    auto vm = make();
    vm->setQuery("be");
    clock.clock.advance(NewGroupViewModel::kDebounceMs);
    ASSERT_TRUE(vm->searching());
    // The screen goes while its search is still suspended. Completing the gate then makes the
    // search throw with nobody left to show it, and the missing log line tells that the screen's
    // error handling did not run.
    vm.reset();
    searchGate->complete();
    EXPECT_FALSE(logs.contains("Group search error: a late timeout"));
}

TEST_F(NewGroupTest, CreateChecksTheNameAndTheMembersFirst) {
    struct Case {
        const char* name;
        int members;
        const char* message;
    };
    // Each row breaks one condition only: a blank name with one member, then a proper name with
    // none.
    const Case cases[] = {{"   ", 1, "Enter a group name"}, {"Club", 0, "Add at least one member"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto vm = make();
        vm->setGroupName(c.name);
        QList<QJsonObject> people;
        for (int i = 0; i < c.members; ++i) people << groupCandidate(QString::number(i));
        pick(*vm, people);
        vm->create();
        EXPECT_EQ(snacks.text(), c.message);
        EXPECT_TRUE(created.empty());
        EXPECT_FALSE(vm->creating());
    }
}

TEST_F(NewGroupTest, FortyNinePicksFitAndTheFiftiethIsRefusedUntilOneIsRemoved) {
    auto vm = make();
    QList<QJsonObject> people;
    for (int i = 0; i < 50; ++i) people << groupCandidate(QString::number(i), "Person " + QString::number(i));
    pick(*vm, people);
    // The user takes one of the 50 places, which leaves 49 picks. Rows 0 to 48 fit and row 49 is
    // refused.
    EXPECT_EQ(vm->selectedIds().size(), 49);
    EXPECT_EQ(snacks.text(), "Group limit is 50 people (including you).");
    EXPECT_FALSE(vm->rows()[49].toMap()["selected"].toBool());
    vm->removeMember("3");  // by its chip
    // Removing "3" left 48 picks, so row 49 now fits and goes to the end of the selection.
    vm->toggle(49);
    EXPECT_EQ(vm->selectedIds().size(), 49);
    EXPECT_EQ(vm->selectedIds().last(), "49");
    vm->toggle(5);  // by its row
    EXPECT_EQ(vm->selectedIds().size(), 48);
    EXPECT_FALSE(vm->selectedIds().contains("5"));
}

TEST_F(NewGroupTest, APersonPickedAgainMovesToTheEndOfTheChipsAndOfTheMembersSent) {
    auto vm = make();
    vm->setGroupName("  Club ");
    pick(*vm, {groupCandidate("a", "Anna"), groupCandidate("b"), groupCandidate("c", "Cem")});
    vm->removeMember("a");
    // The picks were a, b, c. Removing a leaves b, c, and toggling its row adds it at the end: b,
    // c, a. The chips, the creation, the key set-up and the notice all follow this order.
    vm->toggle(0);
    const QVariantList chips = vm->chips();
    ASSERT_EQ(chips.size(), 3);
    EXPECT_EQ(chips[0].toMap()["title"], "user_b") << "a person without a display name goes by the username";
    EXPECT_EQ(chips[2].toMap()["title"], "Anna");
    EXPECT_EQ(vm->rows()[1].toMap()["subtitle"], "@user_b");
    vm->create();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].first, "Club");
    EXPECT_EQ(created[0].second, QStringList({"b", "c", "a"}));
    ASSERT_EQ(keyed.size(), 1u);
    EXPECT_EQ(keyed[0].ids, QStringList({"me", "b", "c", "a"})) << "the key is wrapped for the creator and every member";
    ASSERT_EQ(noticed.size(), 1u);
    EXPECT_EQ(noticed[0].second, QStringList({"b", "c", "a"}));
    // The new chat's messages are refreshed first, then the chat list.
    EXPECT_EQ(refreshed, QStringList({"messages:chat-1", "chats"}));
}

TEST_F(NewGroupTest, TwoQuickPressesMakeOneGroup) {
    createGate = std::make_shared<core::Completer<void>>();
    auto vm = make();
    vm->setGroupName("Club");
    pick(*vm, {groupCandidate("a")});
    vm->create();
    EXPECT_TRUE(vm->creating());
    // The first creation is still held at the gate, so creating() is true and this press has to be
    // ignored. Without the gate the first one would be over by now and the test would prove
    // nothing.
    vm->create();
    createGate->complete();
    EXPECT_EQ(created.size(), 1u);
    EXPECT_EQ(navigator.routeNames(), QStringList({"home", "chat"}));
}

TEST_F(NewGroupTest, ARefusedKeySetUpKeepsTheGroupAndTheRetrySetsUpOnlyTheKey) {
    keyRefused = true;
    auto vm = make();
    vm->setGroupName("Club");
    pick(*vm, {groupCandidate("a"), groupCandidate("b")});
    vm->create();
    EXPECT_EQ(snacks.text(),
              "This device is not using the current encryption key for your account, so the group could not be "
              "encrypted. Link this device from your other device, then try again.");
    EXPECT_TRUE(noticed.empty()) << "no notice without the group's key";
    EXPECT_FALSE(vm->creating()) << "Create is enabled again";
    EXPECT_EQ(navigator.routeNames(), QStringList({"home", "NewGroupScreen"}));

    // The user picks someone else meanwhile; the retry keys the group as it was made.
    vm->toggle(1);
    keyRefused = false;
    vm->create();
    EXPECT_EQ(created.size(), 1u) << "no second group";
    // One entry is the refused attempt, the other the retry.
    ASSERT_EQ(keyed.size(), 2u);
    EXPECT_EQ(keyed[1].chatId, "chat-1");
    EXPECT_EQ(keyed[1].ids, QStringList({"me", "a", "b"}));
    // The notice goes out only after the key set-up has succeeded, to the original members.
    ASSERT_EQ(noticed.size(), 1u);
    EXPECT_EQ(noticed[0].second, QStringList({"a", "b"}));
    EXPECT_EQ(navigator.routeNames(), QStringList({"home", "chat"}));
}

TEST_F(NewGroupTest, AFailedKeySetUpOrNoticeIsLoggedAndTheGroupStillOpens) {
    // Both are plain runtime errors, not a StateError, so neither stops the flow: the notice is
    // still tried after the failed key set-up, and the chat opens.
    keyFails = true;
    noticeFails = true;
    auto vm = make();
    vm->setGroupName("Club");
    pick(*vm, {groupCandidate("a")});
    vm->create();
    EXPECT_EQ(noticed.size(), 1u);
    // The messages are not refreshed here, unlike after a notice that went through; only the chat
    // list is.
    EXPECT_EQ(refreshed, QStringList({"chats"}));
    ASSERT_EQ(navigator.routeNames(), QStringList({"home", "chat"}));
    const QVariantMap args = navigator.routes().back().arguments;
    // The server's name wins over the typed "Club". The chat's id is passed under both chatId and
    // groupId.
    EXPECT_EQ(args["displayName"], "Chess club");
    EXPECT_EQ(args["chatId"], "chat-1");
    EXPECT_EQ(args["groupId"], "chat-1");
    EXPECT_TRUE(args["isGroup"].toBool());
    EXPECT_FALSE(args["isNoteToSelf"].toBool());
}

// A group whose creation answers after its account signed out and another signed in is
// keyed, announced, refreshed and opened for neither: the next account has no such group.
TEST_F(NewGroupTest, AGroupMadeAcrossAnAccountSwitchIsKeyedAndAnnouncedForNoOne) {
    test::TempDir dirs;
    const QString ann = QStringLiteral("11111111-1111-4111-8111-111111111111");
    const QString ben = QStringLiteral("22222222-2222-4222-8222-222222222222");
    // The account can change at two points: while the creation is waiting for its answer, or
    // between a refused key set-up and its retry. Each round starts with ann's session and ends
    // with none installed.
    for (const bool keyRetry : {false, true}) {
        SCOPED_TRACE(keyRetry ? "the retry of a refused key set-up" : "the creation");
        created.clear();
        keyed.clear();
        noticed.clear();
        refreshed.clear();
        signedIn = ann;
        test::runTask(chat::ChatSession::install(chat::AccountId(ann), chat::SessionOwner::host));
        auto vm = make();
        vm->setGroupName("Club");
        pick(*vm, {groupCandidate("a")});
        if (keyRetry) {
            // The refusal leaves a made group waiting for its key. The record is then cleared, so
            // whatever is in keyed later was added after the switch.
            keyRefused = true;
            vm->create();
            keyRefused = false;
            ASSERT_EQ(keyed.size(), 1u);
            keyed.clear();
        } else {
            // The gate holds the creation open, so that its answer arrives when ben is already
            // signed in.
            createGate = std::make_shared<core::Completer<void>>();
            vm->create();
            ASSERT_EQ(created.size(), 1u);
        }
        // In the retry round the refusal's message is already showing, so the check below compares
        // with this text instead of expecting an empty one.
        const QString shownBefore = snacks.text();

        // The session and the signed-in id are changed together, because the view model may find
        // the account through either.
        test::runTask(chat::ChatSession::uninstall());
        signedIn = ben;
        test::runTask(chat::ChatSession::install(chat::AccountId(ben), chat::SessionOwner::host));
        if (createGate) {
            // Completed before it is released, so the suspended creation resumes while the fixture
            // still holds the gate. Releasing it also lets the next round take the retry branch.
            createGate->complete();
            createGate.reset();
        } else {
            vm->create();  // the retry, on the last account's screen
        }
        EXPECT_TRUE(keyed.empty()) << "keyed for " << (keyed.empty() ? "" : keyed[0].me.toStdString());
        EXPECT_TRUE(noticed.empty());
        EXPECT_TRUE(refreshed.isEmpty()) << refreshed.join(", ").toStdString();
        // The navigator is not reset between the rounds, so this also shows that the first round
        // left the routes alone.
        EXPECT_EQ(navigator.routeNames(), QStringList({"home", "NewGroupScreen"}));
        EXPECT_EQ(snacks.text(), shownBefore) << "the next account is told nothing";
        EXPECT_FALSE(vm->creating());
        // The view model is destroyed before the session it worked under is uninstalled.
        vm.reset();
        test::runTask(chat::ChatSession::uninstall());
    }
}

TEST_F(NewGroupTest, ARefusedCreationIsShownAndTheScreenStays) {
    createError = "A group can have at most 50 members";
    auto vm = make();
    vm->setGroupName("Club");
    pick(*vm, {groupCandidate("a")});
    vm->create();
    // The server's reason is shown after a fixed prefix. With no group made, there is nothing to
    // key and no route changes.
    EXPECT_EQ(snacks.text(), "Could not create group: A group can have at most 50 members");
    EXPECT_FALSE(vm->creating());
    EXPECT_TRUE(keyed.empty());
    EXPECT_EQ(navigator.routeNames(), QStringList({"home", "NewGroupScreen"}));
}

TEST_F(NewGroupTest, OverTheSplitViewTheScreenClosesAndTheGroupOpensByTheTypedNameWhenTheServerGaveNone) {
    desktop = true;
    // An empty server name makes the screen fall back on the typed one, trimmed from " Club " to
    // "Club".
    serverName.clear();
    auto vm = make();
    vm->setGroupName(" Club ");
    pick(*vm, {groupCandidate("a")});
    vm->create();
    // Closing pops only the new-group screen, and no chat route is pushed, since the group opens
    // through the split view's selection. There the name is passed as contactName, where the chat
    // route uses displayName.
    EXPECT_EQ(navigator.routeNames(), QStringList({"home"}));
    EXPECT_EQ(selection["chatId"], "chat-1");
    EXPECT_EQ(selection["contactName"], "Club");
    EXPECT_TRUE(selection["isGroup"].toBool());
}

}  // namespace
}  // namespace velm::app
