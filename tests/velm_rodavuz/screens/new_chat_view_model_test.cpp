// The new-chat screen's behaviour over scripted actions: what each relationship shows,
// the debounced search with stale answers ignored, the note and its counter, the
// request outcomes, cancelling and opening a conversation.
#include "core/async.h"
#include "core/completer.h"
#include "tests/support/fake_clock.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_rodavuz/screens/new_chat/new_chat_view_model.h"
#include "velm_rodavuz/screens/new_chat/note_counter.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/widgets/user_avatar.h"
#include "tests/support/event_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/support/cached_avatar_sources.h"
#include "tests/velm_rodavuz/support/drawn_colour.h"
#include "tests/velm_rodavuz/support/named_item.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"

#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace velm::app {
namespace {

// displayName is a JSON value rather than a string so that a test can pass QJsonValue(), which is
// null, for a person without a name.
QJsonObject person(const QString& id, const QString& username, const QJsonValue& displayName) {
    return {{"id", id}, {"username", username}, {"display_name", displayName}};
}

// Stands in for the services behind the screen. The scripted actions read the fields below when
// they are called, so a test can change an outcome such as sendStatus or canEncrypt while a view
// model is already running, and they record what they were asked in searched, sent, saved and
// avatarSyncs.
class NewChatTest : public ::testing::Test {
protected:
    // dialogs takes the navigator, which therefore has to be declared above it, as members are
    // built in order of declaration.
    NewChatTest() : dialogs(navigator) {
        actions.signedInUserId = [] { return std::optional<QString>("me"); };
        // A search gets no answer by itself: it notes its text and waits on a completer, which
        // answerSearch() completes later. The index there is the order in which searches began, so
        // a test can answer them out of order.
        actions.search = [this](QString text) -> QCoro::Task<QList<QJsonObject>> {
            searched << text;
            auto answer = std::make_shared<core::Completer<QList<QJsonObject>>>();
            pendingSearches.push_back(answer);
            // Captures live in the lambda object and not in the coroutine's frame, so after this
            // wait the body uses nothing but its own locals.
            QList<QJsonObject> rows = co_await answer->wait();
            co_return rows;
        };
        // An id missing from the map is a stranger; count() is asked first because operator[]
        // would add an empty entry.
        actions.relationshipFor = [this](const QString& id) { return relations.count(id) ? relations[id] : "stranger"; };
        actions.isSupport = [](const QString& id) { return id == "support-id"; };
        actions.canEncrypt = [this](QString, QString) -> QCoro::Task<bool> { co_return canEncrypt; };
        // Sealing just puts a prefix before the text, which lets a test read which note was
        // sealed. The last field keeps the plain note.
        actions.sealNote = [](QString note, QString, QString) -> QCoro::Task<chat::IntroNote> {
            co_return chat::IntroNote{"sealed:" + note, "iv", {}, note};
        };
        // The request is recorded before the error is thrown, so sent counts refused attempts too.
        actions.sendRequest = [this](QString peer, std::optional<chat::IntroNote> note) -> QCoro::Task<chat::SendRequestResult> {
            sent.push_back({peer, note});
            if (!sendError.isEmpty()) throw std::runtime_error(sendError.toStdString());
            co_return chat::SendRequestResult{sendStatus};
        };
        actions.cancelRequest = [this](QString) -> QCoro::Task<> {
            if (!cancelError.isEmpty()) throw std::runtime_error(cancelError.toStdString());
            co_return;
        };
        actions.acceptRequest = [](QString) -> QCoro::Task<QString> { co_return QString("accepted"); };
        actions.decline = [](QString, QString) -> QCoro::Task<bool> { co_return true; };
        actions.openDirectConversation = [](QString peer) -> QCoro::Task<QString> { co_return "conv-" + peer; };
        actions.saveUser = [this](const QJsonObject& row) { saved << row.value("id").toString(); };
        actions.syncAvatars = [this](QStringList ids) { avatarSyncs.push_back(ids); };
        // The screen starts on top of home, so the route list later shows whether it was closed,
        // replaced or covered.
        navigator.push("home");
        navigator.push("new_chat");
    }

    // Changes to actions itself belong before this call; the fixture fields its lambdas read may
    // change afterwards.
    std::unique_ptr<NewChatViewModel> make(QString initial = {}) {
        return std::make_unique<NewChatViewModel>(actions, navigator, snacks, dialogs, initial);
    }
    // at() throws for a search that has not begun, for instance when the clock was not advanced
    // past the debounce.
    void answerSearch(size_t i, QList<QJsonObject> rows) { pendingSearches.at(i)->complete(rows); }

    // Declared first, so the fake time is in place before the other members are built and goes
    // after them.
    test::FakeClockScope clock;
    Navigator navigator;
    SnackBarHost snacks;
    DialogService dialogs;
    NewChatActions actions;
    QStringList searched;
    std::vector<std::shared_ptr<core::Completer<QList<QJsonObject>>>> pendingSearches;
    std::map<QString, QString> relations;
    bool canEncrypt = true;
    std::vector<std::pair<QString, std::optional<chat::IntroNote>>> sent;
    QString sendError;
    QString sendStatus = "pending";
    QString cancelError;
    QStringList saved;
    std::vector<QStringList> avatarSyncs;
};

TEST_F(NewChatTest, EachRelationshipShowsItsRowAndAStrangersNameNeverShows) {
    // The support account and Sven are left out, so both count as strangers here; support is told
    // apart by isSupport.
    relations = {{"f", "friend"}, {"o", "outgoing"}, {"i", "incoming"}};
    auto vm = make();
    vm->setQuery("x");
    // 350 ms is the debounce; before that no search has begun and there is nothing to answer.
    clock.clock.advance(350);
    answerSearch(0, {person("support-id", "support", "Support Team"), person("f", "fritz", "Fritz F."),
                     person("o", "olga", "Olga O."), person("i", "ivan", "Ivan I."), person("s", "sven", "Sven S.")});
    const QVariantList rows = vm->rows();
    ASSERT_EQ(rows.size(), 5);
    struct Expect {
        const char* title;
        const char* subtitle;
        const char* action;
    };
    // Olga, Ivan and Sven all have a display name in their rows, yet the title is the @username.
    // The friend and the support account show the name, with the username beneath it.
    const Expect expected[] = {{"Support Team", "@support", ""},
                               {"Fritz F.", "@fritz", ""},
                               {"@olga", "Request sent", "Pending"},
                               {"@ivan", "Wants to be your friend", "Accept"},
                               {"@sven", "Not friends yet", "Add"}};
    for (int i = 0; i < 5; ++i) {
        const QVariantMap row = rows[i].toMap();
        EXPECT_EQ(row["title"].toString(), expected[i].title) << i;
        EXPECT_EQ(row["subtitle"].toString(), expected[i].subtitle) << i;
        EXPECT_EQ(row["action"].toString(), expected[i].action) << i;
    }
}

// A friend's name that looks like an account id (digits only, a long token) is never shown:
// the username stands instead, as everywhere else in the program.
TEST_F(NewChatTest, AFriendsIdLikeNameIsNeverShown) {
    relations = {{"f1", "friend"}, {"f2", "friend"}, {"f3", "friend"}};
    auto vm = make();
    vm->setQuery("x");
    clock.clock.advance(350);
    answerSearch(0, {person("f1", "fritz", "4711"), person("f2", "franz", "abcdefghijklmnopqrstuvwx12"),
                     person("f3", "frieda", "Frieda F.")});
    const QVariantList rows = vm->rows();
    ASSERT_EQ(rows.size(), 3);
    // The fallback title is the bare username, without the @ that a stranger's title carries.
    // "4711" is digits only and the second name is a 26 character token.
    EXPECT_EQ(rows[0].toMap()["title"].toString(), "fritz");
    EXPECT_EQ(rows[1].toMap()["title"].toString(), "franz");
    EXPECT_EQ(rows[2].toMap()["title"].toString(), "Frieda F.");
}

// Searches are answered by index below: 0 is "anna", 1 is "anna_b" and 2 is "zed". The text "an"
// never becomes a search, as it is replaced before its debounce ends.
TEST_F(NewChatTest, OnlyTheNewestSearchIsShownAndClearingEmptiesAtOnce) {
    auto vm = make();
    vm->setQuery("an");
    clock.clock.advance(200);
    vm->setQuery("anna");
    // 549 ms after the first change but 349 after the second; one more millisecond starts the
    // search.
    clock.clock.advance(349);
    EXPECT_TRUE(searched.isEmpty()) << "the debounce restarts on every change";
    clock.clock.advance(1);
    ASSERT_EQ(searched, QStringList{"anna"});
    EXPECT_TRUE(vm->searching());

    // The search for "anna" is still unanswered here, so two are now under way at once.
    vm->setQuery("anna_b");
    clock.clock.advance(350);
    answerSearch(1, {person("b", "anna_b", QJsonValue())});
    answerSearch(0, {person("a", "anna", QJsonValue())});  // the older answer arrives last
    ASSERT_EQ(vm->rows().size(), 1);
    EXPECT_EQ(vm->rows()[0].toMap()["id"].toString(), "b");

    vm->setQuery("zed");
    clock.clock.advance(350);
    // Clearing takes effect without waiting for the debounce, although the search for "zed" is
    // still out.
    vm->setQuery("");
    EXPECT_TRUE(vm->rows().isEmpty());
    EXPECT_FALSE(vm->searching());
    EXPECT_EQ(vm->emptyTitle(), "Find someone");
    answerSearch(2, {person("z", "zed", QJsonValue())});
    EXPECT_TRUE(vm->rows().isEmpty()) << "an answer after clearing is ignored";
    // Only the shown answer asks for its users' pictures.
    EXPECT_EQ(avatarSyncs, std::vector<QStringList>{QStringList{"b"}});

    // Spaces do not count as a cleared field: the title differs from the one after clearing, even
    // before any time has passed.
    vm->setQuery("   ");
    EXPECT_EQ(vm->emptyTitle(), "No user found");
}

TEST_F(NewChatTest, OpenedWithAUsernameSearchesForIt) {
    // The spaces around the given name are trimmed, and the search waits for the same 350 ms as
    // typed text.
    auto vm = make("  shared_user ");
    EXPECT_EQ(vm->query(), "shared_user");
    clock.clock.advance(350);
    EXPECT_EQ(searched, QStringList{"shared_user"});
}

TEST_F(NewChatTest, TheNoteCounterCountsCharactersAsUsersSeeThem) {
    auto vm = make();
    // Three emoji joined by two zero-width joiners take 8 UTF-16 units in a QString but are one
    // character to the reader.
    EXPECT_EQ(note_counter::graphemeCount("👨‍👩‍👧"), 1);
    struct Case {
        QString typed;
        const char* counter;
        bool error;
    };
    // The counter stays hidden up to 79 characters and appears at 80. 99 letters and the family
    // make 100, which already shows as an error although the note is still accepted; one more is
    // cut off again.
    const Case cases[] = {{QString(79, 'a'), "", false},
                          {QString(79, 'a') + "👋", "80 / 100", false},
                          {QString(99, 'a') + "👨‍👩‍👧", "100 / 100", true},
                          {QString(100, 'a') + "👋", "100 / 100", true}};
    for (const auto& c : cases) {
        // One view model serves all the cases, since each call replaces the whole note.
        vm->setNote(c.typed);
        EXPECT_EQ(vm->counterText(), c.counter) << c.typed.size();
        EXPECT_EQ(vm->counterError(), c.error) << c.typed.size();
    }
    EXPECT_EQ(vm->note(), QString(100, 'a')) << "the 101st character is refused";
}

// One view model sends three requests in turn, and the size of sent after each step shows whether
// that step sent anything.
TEST_F(NewChatTest, ARequestSendsItsNoteSealedOrWithoutOne) {
    auto vm = make();
    // A note of spaces sends the request without a note.
    core::start(vm->confirmAndSendRequest("s", "sven"), "t");
    // The started task has run as far as the sheet and waits there; sendFromSheet() or
    // cancelSheet() lets it go on.
    ASSERT_TRUE(vm->sheetOpen());
    EXPECT_EQ(vm->sheetTitle(), "Chat request to @sven");
    vm->setNote("   ");
    vm->sendFromSheet();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].second.has_value());
    EXPECT_EQ(snacks.text(), "Request sent to @sven");

    // A note goes sealed; the plain text only for the local copy.
    sendStatus = "accepted";
    core::start(vm->confirmAndSendRequest("s", "sven"), "t");
    // The outer spaces are trimmed before sealing, so "  Hallo  " is sealed as "Hallo".
    vm->setNote("  Hallo  ");
    vm->sendFromSheet();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].second->encryptedContent, "sealed:Hallo");
    // The status "accepted" in the answer selects this text; "pending" gave "Request sent" above.
    EXPECT_EQ(snacks.text(), "You are now friends with @sven");

    // Cancel sends nothing; a peer without keys is asked about sending without the note.
    core::start(vm->confirmAndSendRequest("s", "sven"), "t");
    vm->cancelSheet();
    EXPECT_EQ(sent.size(), 2u);
    // The scripted canEncrypt reads this field on each call, so the change reaches the view model
    // that already exists.
    canEncrypt = false;
    // The script answers the dialog with the label of the chosen button, so the request goes on
    // without a click.
    dialogs.setScript([](const DialogRequest&) { return std::optional<QString>("Send without note"); });
    core::start(vm->confirmAndSendRequest("s", "sven"), "t");
    vm->setNote("Hallo");
    vm->sendFromSheet();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_FALSE(sent[2].second.has_value());
    EXPECT_EQ(dialogs.asked().back().title, "Can't send your note");
}

// Closing the screen while a confirmed request waits for the peer's key or the sealing of
// the note, or while the outgoing sheet waits for its answer, touches none of the screen's
// freed state (the sanitizers tell), and what the user chose still goes out.
TEST_F(NewChatTest, ClosingTheScreenWhileARequestIsUnderWayTouchesNothingOfIt) {
    // The two points at which the task is held: before the note is sealed, while the peer's key is
    // being looked up, and during the sealing itself.
    enum class Pause { peerKey, sealing };
    for (const Pause pause : {Pause::peerKey, Pause::sealing}) {
        sent.clear();
        auto keyAnswer = std::make_shared<core::Completer<bool>>();
        auto sealAnswer = std::make_shared<core::Completer<bool>>();
        // A copy with two actions replaced; sendRequest still belongs to the fixture and records
        // into sent.
        NewChatActions slow = actions;
        slow.canEncrypt = [pause, keyAnswer](QString, QString) -> QCoro::Task<bool> {
            if (pause == Pause::peerKey) co_await keyAnswer->wait();
            co_return true;
        };
        // The note is taken by value, so the coroutine's frame owns it and it can still be read
        // once the wait is over.
        slow.sealNote = [pause, sealAnswer](QString note, QString, QString) -> QCoro::Task<chat::IntroNote> {
            if (pause == Pause::sealing) co_await sealAnswer->wait();
            co_return chat::IntroNote{"sealed:" + note, "iv", {}, note};
        };
        auto vm = std::make_unique<NewChatViewModel>(slow, navigator, snacks, dialogs);
        // Drops the test's own copies of the lambdas. Once the view model is gone too, the waiting
        // task depends on whatever it keeps alive itself, which is the case under test.
        slow = {};
        core::start(vm->confirmAndSendRequest("s", "sven"), "t");
        vm->setNote("Hallo");
        vm->sendFromSheet();
        // Destroys the view model while its task is held at the chosen point; completing the
        // answer below resumes the task without it.
        vm.reset();
        // Counted after the screen has closed, so a snack bar shown by the resumed task would
        // raise the number.
        const qsizetype shownBefore = snacks.shown().size();
        (pause == Pause::peerKey ? keyAnswer : sealAnswer)->complete(true);
        ASSERT_EQ(sent.size(), 1u) << int(pause);
        EXPECT_EQ(sent[0].second->encryptedContent, "sealed:Hallo") << int(pause);
        EXPECT_EQ(snacks.shown().size(), shownBefore) << "no snack bar from a closed screen";
    }

    int cancelled = 0;
    // The same for the outgoing sheet: here the wait is for a dialog's answer instead of a
    // service.
    NewChatActions slow = actions;
    slow.cancelRequest = [&cancelled](QString) -> QCoro::Task<> {
        ++cancelled;
        co_return;
    };
    auto vm = std::make_unique<NewChatViewModel>(slow, navigator, snacks, dialogs);
    slow = {};
    core::start(vm->showOutgoingSheet("o", "olga"), "t");
    // Taken while the sheet is open, because it is answered through this handle after the screen
    // has gone. The check for a positive value makes sure that a dialog is really waiting.
    const int handle = dialogs.currentHandle();
    ASSERT_GT(handle, 0);
    vm.reset();
    dialogs.answer(handle, "Cancel request");
    EXPECT_EQ(cancelled, 1);
}

TEST_F(NewChatTest, ARefusedRequestIsToldInPlainWords) {
    // The first four carry a code after the exception's name, each with its own message; an error
    // without such a code gets the general one.
    const std::pair<const char*, const char*> cases[] = {
        {"PostgrestException: blocked", "You can't send a chat request to this user."},
        {"PostgrestException: cannot_friend_self", "You can't send a request to yourself."},
        {"PostgrestException: USER_NOT_FOUND", "User not found."},
        {"PostgrestException: intro_message_too_long", "Your note is too long."},
        {"SocketFailure: down", "Couldn't send request. Please try again."}};
    auto vm = make();
    for (const auto& [error, message] : cases) {
        // Set anew before each send; the scripted sendRequest throws it as the exception's text.
        sendError = error;
        core::start(vm->confirmAndSendRequest("s", "sven"), "t");
        vm->sendFromSheet();
        EXPECT_EQ(snacks.text(), message) << error;
    }
}

TEST_F(NewChatTest, AFailedCancelIsShownAndAFriendsRowOpensTheConversation) {
    auto vm = make();
    dialogs.setScript([](const DialogRequest&) { return std::optional<QString>("Cancel request"); });
    cancelError = "SocketFailure: offline";
    core::start(vm->showOutgoingSheet("o", "olga"), "t");
    // Unlike a failed send, a failed cancel shows the error's own text after the prefix.
    EXPECT_EQ(snacks.text(), "Could not cancel: SocketFailure: offline");

    core::start(vm->openExistingChat(person("f", "fritz", "Fritz F.")), "t");
    // The conversation has taken the place of new_chat rather than lying on top of it, so going
    // back from the chat leads home.
    EXPECT_EQ(navigator.routeNames(), (QStringList{"home", "chat"}));
    const QVariantMap args = navigator.routes().back().arguments;
    EXPECT_EQ(args["chatId"].toString(), "conv-f");
    EXPECT_EQ(args["displayName"].toString(), "Fritz F.");
    EXPECT_EQ(args["peerUserId"].toString(), "f");
    EXPECT_FALSE(args["isGroup"].toBool());
    // Opening the conversation also hands the person's row to saveUser, once.
    EXPECT_EQ(saved, QStringList{"f"});
}

// Over the desktop split view the conversation opens there and the screen closes itself;
// no page is pushed.
TEST_F(NewChatTest, OverTheSplitViewAFriendsRowSelectsItThereAndClosesTheScreen) {
    // An optional, so that a selection that was not made can be told from an empty one.
    std::optional<QVariantMap> selected;
    int closed = 0;
    // The opener's hooks are set before make(), so the view model is built with them.
    actions.opener.desktopLayout = [] { return true; };
    actions.opener.selectInSplitView = [&selected](const QVariantMap& s) { selected = s; };
    // Closing pops new_chat off the fixture's navigator, so the route list below would also show a
    // page pushed by mistake.
    actions.opener.closeScreen = [&closed, this] {
        ++closed;
        navigator.pop();
    };
    auto vm = make();
    // Without a display name the username stands in, so contactName is "fritz".
    core::start(vm->openExistingChat(person("f", "fritz", QJsonValue())), "t");
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(navigator.routeNames(), QStringList{"home"});
    ASSERT_TRUE(selected);
    EXPECT_EQ((*selected)["chatId"].toString(), "conv-f");
    EXPECT_EQ((*selected)["contactId"].toString(), "f");
    EXPECT_EQ((*selected)["contactName"].toString(), "fritz");
}

// The result rows as drawn: a person's picture where the device holds one, the initial
// otherwise; a chevron for friends, "Pending", "Accept", and "Add" with its person-add icon;
// a friend without a usable name yet gets the placeholder bar; the field leads with its
// search icon and an empty search shows the large search-off icon.
TEST_F(NewChatTest, TheResultRowsDrawPicturesTheirControlsAndTheNamePlaceholder) {
    // Holds the picture file, and so has to stay until the window has loaded it.
    test::TempDir pictures;
    const QString file = pictures.file("fritz.png");
    QImage red(96, 96, QImage::Format_RGB32);
    red.fill(QColor(0xD0, 0x20, 0x20));
    ASSERT_TRUE(red.save(file));
    // Fritz's picture is on this device (a friend's may be shown); nobody else has one.
    const std::map<QString, QString> cached{{"f", file}};
    // This setting is global rather than part of the fixture, so it is put back to null at the
    // end, or later tests would draw with these pictures.
    setAvatarSources(std::make_shared<test::CachedAvatarSources>(cached, QSet<QString>{"f"}));
    relations = {{"f", "friend"}, {"g", "friend"}, {"o", "outgoing"}, {"i", "incoming"}};
    auto vm = make();
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = test::showThemedScreen(
        engine, window, test::themedScreenFrame("NewChatScreen", "model"),
        {{"model", QVariant::fromValue<QObject*>(vm.get())}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
        QSize(420, 640));
    ASSERT_TRUE(view);
    // Events are processed and a frame is drawn before the lookup, so that bindings and list rows
    // are up to date. Each call looks afresh, as items can be replaced when the rows change.
    const auto shown = [&](const char* name) {
        QCoreApplication::processEvents();
        window.grabWindow();
        return test::shownNamed(window.contentItem(), QLatin1String(name));
    };
    EXPECT_EQ(shown("usernameFieldIcon").size(), 1);
    ASSERT_EQ(shown("emptySearchIcon").size(), 1);
    EXPECT_EQ(shown("emptySearchIcon")[0]->property("glyph").toString(), "search_off");
    EXPECT_EQ(shown("emptySearchIcon")[0]->property("size").toReal(), 64);
    ASSERT_EQ(shown("usernameField").size(), 1);
    // Kept to compare with the position once results are shown: the field must not move when the
    // list fills.
    const qreal fieldTop = shown("usernameField")[0]->mapToScene(QPointF(0, 0)).y();
    EXPECT_LT(fieldTop, 80) << "the field sits under the title bar";

    vm->setQuery("x");
    clock.clock.advance(350);
    // "g" has no username and a name of digits only, so neither can serve as a title and the row
    // gets the placeholder bar.
    answerSearch(0, {person("f", "fritz", "Fritz F."), person("g", "", "4711"), person("o", "olga", "Olga O."),
                     person("i", "ivan", "Ivan I."), person("s", "sven", "Sven S.")});
    EXPECT_TRUE(shown("emptySearchIcon").isEmpty());
    EXPECT_EQ(shown("usernameField")[0]->mapToScene(QPointF(0, 0)).y(), fieldTop) << "with results or without";
    const QList<QQuickItem*> pictures_ = shown("userAvatarPicture");
    ASSERT_EQ(pictures_.size(), 1) << "only Fritz has a picture";
    // The picture's item can exist before its image is loaded, so the colour is polled on fresh
    // frames for up to 3 seconds.
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return test::drawnInColour(window.grabWindow(), pictures_[0], QPointF(24, 24), QColor(0xD0, 0x20, 0x20));
        },
        3000));
    // Five rows less Fritz, who has the picture.
    EXPECT_EQ(shown("userAvatarInitials").size(), 4);
    EXPECT_EQ(shown("resultChevron").size(), 2) << "the two friends";
    EXPECT_EQ(shown("resultPending").size(), 1);
    QStringList actionsShown;
    for (QQuickItem* button : shown("resultAction")) actionsShown << button->property("text").toString();
    // Listed in row order: Ivan's request can be accepted and Sven can be added. The icon checked
    // next belongs to a single button, the one for adding.
    EXPECT_EQ(actionsShown, (QStringList{"Accept", "Add"}));
    const QList<QQuickItem*> addIcon = shown("resultActionIcon");
    ASSERT_EQ(addIcon.size(), 1);
    EXPECT_EQ(addIcon[0]->property("glyph").toString(), "person_add");
    EXPECT_EQ(addIcon[0]->property("size").toReal(), 18);
    const QList<QQuickItem*> bars = shown("resultNamePlaceholder");
    ASSERT_EQ(bars.size(), 1) << "the friend whose name cannot be shown yet";
    EXPECT_EQ(bars[0]->width(), 160);
    // The view goes while the picture sources are still set, and before the model and colours it
    // points to are destroyed.
    view.reset();
    setAvatarSources(nullptr);
}

}  // namespace
}  // namespace velm::app
