// The contacts screen: relative times, one busy flag over its actions and their failure
// messages, and what an empty cache shows.
#include "core/async.h"
#include "core/completer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/chat_session.h"
#include "velm_rodavuz/screens/contacts/friend_request_decline.h"
#include "velm_rodavuz/screens/contacts/contacts_view_model.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <stdexcept>

namespace velm::app {
namespace {

TEST(RelativeAgo, CutsEachUnitTowardZero) {
    const auto now = core::DateTime::utc(2026, 6, 1, 12);
    const qint64 day = 86400;
    struct Case {
        qint64 secondsAgo;
        const char* text;
    };
    const Case cases[] = {{-30, "0s ago"},         {59, "59s ago"},          {60, "1m ago"},
                          {3599, "59m ago"},       {3600, "1h ago"},         {6 * day + 23 * 3600, "6d ago"},
                          {13 * day, "1w ago"},    {45 * day, "1mo ago"},    {400 * day, "1y ago"}};
    for (const auto& c : cases) EXPECT_EQ(relativeAgo(now.addSeconds(-c.secondsAgo), now), c.text) << c.secondsAgo;
    EXPECT_EQ(relativeAgo(std::nullopt, now), "");
}

// Runs a decline to its end, noting when it ended.
struct PendingDecline {
    explicit PendingDecline(QCoro::Task<bool> task) { core::start(watch(std::move(task), ended), QStringLiteral("decline")); }
    static QCoro::Task<> watch(QCoro::Task<bool> task, std::shared_ptr<bool> ended) {
        co_await std::move(task);
        *ended = true;
    }
    bool done() const { return *ended; }
    std::shared_ptr<bool> ended = std::make_shared<bool>(false);
};

class ContactsTest : public ::testing::Test {
protected:
    ContactsTest() {
        actions.accept = [this](QString id) -> QCoro::Task<QString> {
            accepted << id;
            co_await gate->wait();
            if (fail) throw std::runtime_error("PostgrestException: no_pending_request");
            co_return QString("accepted");
        };
        actions.cancel = [this](QString id) -> QCoro::Task<> {
            cancelled << id;
            co_return;
        };
        actions.joinGroup = [](QString) -> QCoro::Task<> { throw std::runtime_error("Group cannot exceed 50 members"); };
    }
    test::FakeClockScope clock;
    SnackBarHost snacks;
    ContactsActions actions;
    std::shared_ptr<core::Completer<void>> gate = std::make_shared<core::Completer<void>>();
    bool fail = false;
    QStringList accepted, cancelled;
};

TEST_F(ContactsTest, WhileOneActionRunsNoOtherStartsAndAFailureIsTold) {
    ContactsViewModel vm(actions, snacks);
    fail = true;
    vm.accept("a");
    EXPECT_TRUE(vm.busy());
    vm.cancelOutgoing("b");
    vm.accept("c");
    EXPECT_EQ(accepted, QStringList{"a"});
    EXPECT_TRUE(cancelled.isEmpty());
    gate->complete();
    EXPECT_FALSE(vm.busy());
    EXPECT_EQ(snacks.text(), "Could not accept: PostgrestException: no_pending_request");

    vm.joinGroup("g");
    EXPECT_EQ(snacks.text(), "Could not accept invite: Group cannot exceed 50 members");
    EXPECT_FALSE(vm.busy());
}

// A contact's name that looks like an account id is never the name its chat opens with.
TEST_F(ContactsTest, AContactsIdLikeNameIsNeverShown) {
    std::vector<QString> opened;
    actions.openChat = [&opened](const ChatToOpen& chat) { opened.push_back(chat.contactName); };
    ContactsViewModel vm(actions, snacks);
    vm.setProfile("u1", {{"username", "ben"}, {"display_name", "123456789"}, {"nickname", QVariant()}});
    vm.setProfile("u2", {{"username", "cem"}, {"display_name", "Cem Y."}, {"nickname", "0123456789abcdef0123456789"}});
    vm.openContact("u1");
    vm.openContact("u2");
    EXPECT_EQ(opened, (std::vector<QString>{"ben", "Cem Y."}));
}

// Relative times are drawn anew as the clock moves, with no change of the cache.
TEST_F(ContactsTest, RelativeTimesMoveOnWithTheClock) {
    ContactsViewModel vm(actions, snacks);
    const qint64 sent = core::DateTime::now().addSeconds(-35).millisecondsSinceEpoch();
    EXPECT_EQ(vm.ago(sent), "35s ago");
    EXPECT_EQ(vm.ago(0), "");
    int ticks = 0;
    QObject::connect(&vm, &ContactsViewModel::clockTicked, [&ticks] { ++ticks; });
    clock.clock.advance(30 * 1000);
    EXPECT_EQ(ticks, 30);
    EXPECT_EQ(vm.ago(sent), "1m ago");
}

TEST_F(ContactsTest, AnEmptyCacheShowsTheHeaderAndTheEmptyLine) {
    ContactsViewModel vm(actions, snacks);
    EXPECT_EQ(vm.contactsHeader(), "Contacts (0)");
    EXPECT_EQ(vm.emptyText(), "You have no contacts yet");
    EXPECT_TRUE(vm.incoming().isEmpty());
    EXPECT_TRUE(vm.groupInvites().isEmpty());
}

}  // namespace
}  // namespace velm::app

namespace velm::app {
namespace {

// A contact's tap waits for its name and opens its conversation; the notes entry opens the
// notes chat only for a signed-in user.
TEST_F(ContactsTest, ATapOpensTheChatByItsResolvedNameAndTheNotesEntryNeedsAUser) {
    auto answer = std::make_shared<core::Completer<std::optional<QVariantMap>>>();
    actions.resolveProfile = [answer](QString) -> QCoro::Task<std::optional<QVariantMap>> {
        std::optional<QVariantMap> profile = co_await answer->wait();
        co_return profile;
    };
    std::optional<QString> me;
    actions.signedInUserId = [&me] { return me; };
    std::vector<ChatToOpen> opened;
    actions.openChat = [&opened](const ChatToOpen& chat) { opened.push_back(chat); };
    ContactsViewModel vm(actions, snacks);

    vm.openContact("u1");
    EXPECT_TRUE(opened.empty()) << "the name comes first";
    answer->complete(QVariantMap{{"username", "ada_k"}, {"display_name", "Ada K."}, {"nickname", QVariant()}});
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].contactName, "Ada K.");
    EXPECT_EQ(opened[0].contactId, "u1");
    EXPECT_FALSE(opened[0].chatId.has_value()) << "the conversation screen finds the chat";

    vm.openNoteToSelf();
    EXPECT_EQ(opened.size(), 1u);
    me = "me";
    vm.openNoteToSelf();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1].chatId, std::optional<QString>("me"));
    EXPECT_EQ(opened[1].contactName, "Note to Self");
    EXPECT_TRUE(opened[1].isNoteToSelf);
}

}  // namespace
}  // namespace velm::app

namespace velm::app {
namespace {

// Removing a contact asks first by the shown name; a refusal of the server is told and the
// busy flag always comes back.
TEST_F(ContactsTest, RemovingAContactAsksByNameAndTellsAFailure) {
    QStringList asked, removed;
    bool confirm = false;
    actions.confirmRemoval = [&](QString name) -> QCoro::Task<bool> {
        asked << name;
        co_return confirm;
    };
    actions.unfriend = [&](QString id) -> QCoro::Task<> {
        removed << id;
        throw std::runtime_error("PostgrestException: not_friends");
        co_return;
    };
    ContactsViewModel vm(actions, snacks);
    vm.removeContact("u1");
    EXPECT_EQ(asked, QStringList{"this user"}) << "no name known yet";
    EXPECT_TRUE(removed.isEmpty()) << "Cancel removes nothing";

    vm.setProfile("u1", {{"username", "ada_k"}, {"display_name", "Ada K."}});
    confirm = true;
    vm.removeContact("u1");
    EXPECT_EQ(asked.last(), "Ada K.");
    EXPECT_EQ(removed, QStringList{"u1"});
    EXPECT_EQ(snacks.text(), "Could not unfriend: PostgrestException: not_friends");
    EXPECT_FALSE(vm.busy());
}

// The decline sheet of an incoming request names the person as the row shows them; closing
// it declines nothing.
// Declining asks about "this person" whatever the row shows (the screen passes no name), then
// declines, declines and blocks, or tells why it could not; the screen stays busy until the
// sheet and its calls have ended.
TEST_F(ContactsTest, DecliningAsksAboutThisPersonThenDeclinesBlocksOrTellsTheFailure) {
    struct Case {
        const char* answer;
        bool declineFails;
        bool blockWorks;
        QStringList declined;
        QStringList blocked;
        const char* snack;
    };
    const QStringList ada{"u1"};
    const Case cases[] = {
        {"Cancel", false, true, {}, {}, ""},
        {"Decline", false, true, ada, {}, "Request declined"},
        {"Decline & Block", false, true, ada, ada, "Declined and blocked"},
        {"Decline & Block", false, false, ada, ada, "Declined \u2014 but couldn\u2019t block, try again"},
        {"Decline & Block", true, true, ada, {}, "Could not decline: PostgrestException: no_pending_request"},
        {"Decline", true, true, ada, {}, "Could not decline: PostgrestException: no_pending_request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + (c.declineFails ? ", the decline fails" : "") +
                     (c.blockWorks ? "" : ", the block fails"));
        Navigator navigator;
        DialogService dialogs{navigator};
        const QString answer = QString::fromUtf8(c.answer);
        dialogs.setScript([answer](const DialogRequest&) -> std::optional<QString> { return answer; });
        SnackBarHost told;
        QStringList declined, blocked;
        auto gate = std::make_shared<core::Completer<void>>();
        DeclineActions declining;
        declining.decline = [&declined, gate, fails = c.declineFails](QString id) -> QCoro::Task<> {
            declined << id;
            co_await gate->wait();
            if (fails) throw std::runtime_error("PostgrestException: no_pending_request");
        };
        declining.block = [&blocked, works = c.blockWorks](QString id) -> QCoro::Task<bool> {
            blocked << id;
            co_return works;
        };
        ContactsViewModel vm(ContactsActions::live(dialogs, told, declining), told);
        vm.setProfile("u1", {{"username", "ada_k"}, {"display_name", "Ada K."}});
        vm.decline("u1");
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        ASSERT_EQ(dialogs.asked().size(), 1);
        EXPECT_EQ(dialogs.asked()[0].title, "Decline request from this person?");
        EXPECT_EQ(dialogs.asked()[0].actions, (QStringList{"Decline", "Decline & Block", "Cancel"}));
        EXPECT_EQ(vm.busy(), !c.declined.isEmpty()) << "busy while the decline runs";
        if (vm.busy()) {
            vm.decline("u1");
            for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
            EXPECT_EQ(dialogs.asked().size(), 1) << "a second tap starts nothing while busy";
        }
        gate->complete();
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        EXPECT_EQ(declined, c.declined);
        EXPECT_EQ(blocked, c.blocked);
        EXPECT_EQ(told.text(), QString::fromUtf8(c.snack));
        EXPECT_FALSE(vm.busy());
    }
}

// A decline and block whose decline answers after the account signed out and another
// signed in blocks no one in the next account's name and tells it nothing; one whose bar
// and dialogs went while it waited reaches neither.
TEST_F(ContactsTest, ADeclineAndBlockActsOnlyForTheAccountAndTheScreensThatAskedIt) {
    test::TempDir dirs;
    const QString ann = QStringLiteral("11111111-1111-4111-8111-111111111111");
    const QString ben = QStringLiteral("22222222-2222-4222-8222-222222222222");
    for (const bool switched : {true, false}) {
        SCOPED_TRACE(switched ? "another account signed in" : "the screen closed");
        test::runTask(chat::ChatSession::install(chat::AccountId(ann), chat::SessionOwner::host));
        Navigator navigator;
        auto dialogs = std::make_unique<DialogService>(navigator);
        dialogs->setScript([](const DialogRequest&) -> std::optional<QString> { return QStringLiteral("Decline & Block"); });
        auto told = std::make_unique<SnackBarHost>();
        QStringList declined, blocked;
        auto declineGate = std::make_shared<core::Completer<void>>();
        DeclineActions declining;
        declining.decline = [&declined, declineGate](QString id) -> QCoro::Task<> {
            declined << id;
            co_await declineGate->wait();
        };
        declining.block = [&blocked](QString id) -> QCoro::Task<bool> {
            blocked << id;
            co_return true;
        };
        PendingDecline running(runDeclineFriendRequest(dialogs.get(), told.get(), declining, "u1"));
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        ASSERT_EQ(declined, QStringList{"u1"});
        if (switched) {
            test::runTask(chat::ChatSession::uninstall());
            test::runTask(chat::ChatSession::install(chat::AccountId(ben), chat::SessionOwner::host));
        } else {
            told.reset();
            dialogs.reset();
        }
        declineGate->complete();
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        EXPECT_TRUE(running.done());
        if (switched) {
            EXPECT_TRUE(blocked.isEmpty()) << "blocked in the next account's name";
            EXPECT_EQ(told->text(), "") << "the next account is told nothing";
        } else {
            EXPECT_EQ(blocked, QStringList{"u1"}) << "the account that asked still blocks";
        }
        test::runTask(chat::ChatSession::uninstall());
    }
}

// The person a notification opened the screen at: the view is asked for their row up to 8
// times, 200 ms apart; the row it shows is tinted for 2.5 s; one never found is given up.
TEST_F(ContactsTest, TheFocusedPersonsRowIsLookedForThenTintedForAWhile) {
    struct Case {
        const char* what;
        int foundAtRequest;  // 0: never
        int requests;
        const char* tinted;
    };
    const Case cases[] = {{"found at once", 1, 1, "z"}, {"found on the third look", 3, 3, "z"}, {"never found", 0, 8, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ContactsViewModel vm(actions, snacks);
        int requests = 0;
        QObject::connect(&vm, &ContactsViewModel::focusRequested, &vm, [&](const QString& id) {
            EXPECT_EQ(id, "z");
            if (++requests == c.foundAtRequest) vm.focusedRowShown();
        });
        vm.focusOn("z");
        EXPECT_EQ(vm.focusUserId(), "z");
        clock.clock.advance(ContactsViewModel::kFocusAttempts * ContactsViewModel::kFocusRetryMs + 100);
        EXPECT_EQ(requests, c.requests);
        EXPECT_EQ(vm.focusUserId(), "");
        EXPECT_EQ(vm.highlightedId(), c.tinted);
        clock.clock.advance(ContactsViewModel::kHighlightMs);
        EXPECT_EQ(vm.highlightedId(), "");
    }
}

// Search mode hides the notes entry (the view's part) and its end clears the query; a pull
// refreshes the cache once at a time and a failed refresh tells nothing.
TEST_F(ContactsTest, SearchModeEndsWithItsQueryAndAPullRefreshesOnceAtATime) {
    int refreshes = 0;
    auto refreshGate = std::make_shared<core::Completer<void>>();
    actions.refresh = [&refreshes, refreshGate]() -> QCoro::Task<> {
        ++refreshes;
        if (refreshes == 1) co_return;
        co_await refreshGate->wait();
        throw std::runtime_error("SocketFailure: offline");
    };
    ContactsViewModel vm(actions, snacks);
    EXPECT_EQ(refreshes, 1) << "the screen's own refresh at start";
    vm.enterSearchMode();
    EXPECT_TRUE(vm.searchMode());
    vm.setQuery("ad");
    vm.exitSearchMode();
    EXPECT_FALSE(vm.searchMode());
    EXPECT_EQ(vm.query(), "");

    vm.refresh();
    EXPECT_TRUE(vm.refreshing());
    vm.refresh();
    EXPECT_EQ(refreshes, 2);
    refreshGate->complete();
    EXPECT_FALSE(vm.refreshing());
    EXPECT_EQ(snacks.text(), "");
}

}  // namespace
}  // namespace velm::app
