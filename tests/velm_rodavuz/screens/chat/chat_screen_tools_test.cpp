// The conversation screen's tools over a real session database: the jump to a message
// that pages older rows in, clearing the chat with a kept set, selection with the batch
// forward and delete for me, the forward sheet's targets; and the pending mention, the
// floating sender name and the reply thread sheet by themselves.
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/chat/in_chat_search.h"

#include "core/completer.h"

#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/screens/chat/bubbles/media_item_view_model.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/bubbles/video_thumbnail_memo.h"
#include "velm_rodavuz/screens/media/media_viewer.h"

#include "tests/support/event_wait.h"
#include "tests/velm_chat/providers/provider_fixture.h"
#include "tests/velm_rodavuz/support/fake_gallery_player.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/providers/pending_messages_provider.h"
#include "velm_rodavuz/screens/chat/chat_screen_selection.h"
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/screens/chat/group_reading_aids.h"
#include "velm_rodavuz/screens/chat/media_gallery.h"
#include "velm_rodavuz/screens/chat/reply_thread_sheet.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QDir>
#include <QSignalSpy>
#include <QImage>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;
using test::ChatDbFixture;
using test::kChat1;
using test::kChat2;
using test::kOwnerA;
using test::kOwnerB;
using test::testId;

namespace {

// A coroutine with nothing to wait for: it is already finished when the caller awaits it. The
// fixture uses it to answer markConversationAsRead.
QCoro::Task<bool> answered(bool value) { co_return value; }

// What the screen handed to the forward service, in order.
struct Forwarded {
    // The id of the message handed over, not of the copy made from it, so tests can compare it
    // with testId() directly.
    QString messageId;
    QStringList targets;
    // An unset caption and an empty one stay distinguishable here; the batch test relies on that
    // when it expects std::nullopt.
    std::optional<QString> caption;
    // Filled from imageLocalPathOverride. The gallery test compares it with the absolute path of
    // the picture on show.
    std::optional<QString> image;
};

// Stands in for the forward service. The message, targets and options are taken by value so that
// the coroutine frame owns them; out is a bare pointer, so the vector has to outlive the task,
// which the fixture's member does.
QCoro::Task<std::vector<std::pair<QString, bool>>> recordForward(std::vector<Forwarded>* out, chat::Message m,
                                                                 QStringList targets,
                                                                 chat::MessageService::ForwardOptions options) {
    out->push_back(Forwarded{m.id, targets, options.caption, options.imageLocalPathOverride});
    std::vector<std::pair<QString, bool>> answers;
    for (const QString& t : targets) answers.emplace_back(t, true);
    co_return answers;
}

// Records like recordForward; the copy numbered holdAt waits for the gate before it answers.
QCoro::Task<std::vector<std::pair<QString, bool>>> heldForward(std::vector<Forwarded>* out,
                                                               std::shared_ptr<core::Completer<void>> gate,
                                                               size_t holdAt, chat::Message m, QStringList targets) {
    // Recorded before the wait below, so a held copy is already counted. With holdAt 3 a test sees
    // a size of 3 while the third copy is still unanswered.
    out->push_back(Forwarded{m.id, targets, std::nullopt, std::nullopt});
    // Compared for equality, so just one call is held. With holdAt 1 and three messages, the first
    // waits for the gate, and once it opens the second and third pass straight through. A copy
    // sent after an interruption would likewise be recorded without waiting and show up in the
    // count.
    if (out->size() == holdAt) co_await gate->wait();
    std::vector<std::pair<QString, bool>> answers;
    for (const QString& t : targets) answers.emplace_back(t, true);
    co_return answers;
}

// Reads the chat id from the "chat" field that the test itself puts into the person, so the test
// decides which conversation a person resolves to.
QCoro::Task<QString> chatOf(QJsonObject person) { co_return person.value("chat").toString(); }
QCoro::Task<QList<QJsonObject>> nobody(QString) { co_return QList<QJsonObject>{}; }
QCoro::Task<QList<QJsonObject>> found(QList<QJsonObject> rows) { co_return rows; }

// Bridges a task to a plain optional that a loop can poll: out stays empty until the task has
// finished and then holds its value. The caller keeps out alive until then.
template <typename T>
QCoro::Task<> storeAnswer(QCoro::Task<T> task, std::optional<T>* out) {
    *out = co_await std::move(task);
}

class ChatScreenToolsTest : public test::ProviderTest {
protected:
    // The peer and the direct chat are stored here, because open() expects both to exist. The
    // frame scheduler and the draft service are installed globally, so the destructor has to undo
    // both.
    ChatScreenToolsTest() {
        FrameScheduler::install(&frames);
        DraftService::instance().init(chat::AccountId(kOwnerA));
        db().upsertUser(chat::UsersCompanion::insert(kOwnerB, "ben", "Ben", "system"));
        db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
        services.markConversationAsRead = [](QString) { return answered(true); };
        // Recording goes to the member forwarded, which lives as long as the fixture. A test that
        // needs to hold a copy back replaces this seam with heldForward before open().
        services.forwarding.forwardMessage = [this](chat::Message m, QStringList t, chat::MessageService::ForwardOptions o) {
            return recordForward(&forwarded, std::move(m), std::move(t), std::move(o));
        };
        // Media counts as ready at once, so a forward goes ahead without waiting for a file.
        services.forwarding.mediaReady = [](const chat::Message&, const std::optional<QString>&) { return true; };
        services.forwarding.insertNote = [this](const QString&, const chat::NoteToSelf& note) { notes.push_back(note); };
        services.gallery.video = player.seam();
        // A dialog with buttons is answered with dialogAnswer, read at the moment of asking, so a
        // test can change it between two dialogs. One without buttons, such as the progress
        // dialog, gets no answer and stays until the code that opened it closes it.
        dialogs.setScript([this](const DialogRequest& r) -> std::optional<QString> {
            return r.actions.isEmpty() ? std::nullopt : std::optional<QString>(dialogAnswer);
        });
    }
    ~ChatScreenToolsTest() override {
        // The screen goes first, while the scope, the dialogs and the scheduler it refers to still
        // exist. The pump then runs what its closing has queued. Taking the scheduler away earlier
        // would leave that work without frames.
        screen.reset();
        pump();
        DraftService::instance().init(std::nullopt);
        FrameScheduler::install(nullptr);
    }
    // Messages from..to of the chat, one second apart, sequence numbers in order.
    void addMessages(int from, int to, const QString& type = QStringLiteral("text")) {
        // One transaction for the whole range: the jump test stores 21,000 rows, and a commit for
        // each would be far slower. Watchers also get the rows as one change.
        db().transaction([&] {
            for (int n = from; n <= to; ++n) {
                // Odd numbers are from the peer, even ones from the user, so neighbouring messages
                // have different senders and do not form a run.
                auto m = ChatDbFixture::message(n, kChat1, n % 2 ? kOwnerB : kOwnerA);
                m.type = type;
                m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(1700000000000LL + n * 1000LL, true);
                db().insert(m);
            }
        });
    }
    void open() {
        ChatScreenConfig c;
        c.contactName = QStringLiteral("Ben");
        c.chatId = kChat1;
        c.contactId = kOwnerB;
        // The dialogs are passed by address and the other parts by reference, so the screen shares
        // the fixture's objects and the tests can read notices and dialogs from them directly.
        screen = std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames, &dialogs}, c,
                                                   services);
        // The first rows are given time to load before the list reports itself attached. Nothing
        // is pumped after that, so a test sees the screen as it stands right after attaching.
        pump();
        screen->listAttached(true);
    }
    // Settling and drawing alternate because each can queue work for the other: a finished read
    // may ask for a frame, and a frame callback may start a read. One round would stop halfway
    // through such a chain.
    void pump(int rounds = 6) {
        for (int i = 0; i < rounds; ++i) {
            settle();
            frames.frameDrawn();
        }
    }
    template <typename T>
    T await(QCoro::Task<T> task) {
        // The task is started first and then fed with rounds of events and frames, since a jump
        // may need drawn frames that a plain wait would not supply. After at most 400 rounds
        // runTask takes over the wrapper, and only then is the value read.
        std::optional<T> out;
        auto running = storeAnswer(std::move(task), &out);
        for (int i = 0; i < 400 && !out; ++i) pump(1);
        test::runTask(std::move(running));
        return *out;
    }
    // Stands in for both delete services. It removes the stored row and nothing else, so whatever
    // disappears from the list is the screen's own doing. The table is marked as updated by hand
    // so that live queries on messages run again after the raw statement.
    QCoro::Task<> removeRow(QString id) {
        db().execute("DELETE FROM messages WHERE id = ?", {id});
        db().markTablesUpdated({QStringLiteral("messages")});
        co_return;
    }
    // Counts the window the paging provider holds in memory, which can be much smaller than the
    // chat; storedCount() counts the rows in the database.
    int loadedRows() { return int(scope.read(chat::paginatedMessagesProvider(kChat1))->state().messages->size()); }
    std::shared_ptr<chat::PendingMessages> pending() { return scope.read(chat::pendingMessagesProvider); }
    int storedCount() { return int(db().getMessagesForChat(kChat1, 100000, 0).size()); }

    FrameScheduler frames;
    Navigator navigator;
    SnackBarHost snacks;
    DialogService dialogs{navigator};
    // The label of the button to press, not an action id. The default confirms a deletion for this
    // device; "Cancel" declines it.
    QString dialogAnswer = QStringLiteral("Delete");
    test::FakeGalleryPlayer player;
    ChatScreenServices services;
    std::vector<Forwarded> forwarded;
    std::vector<chat::NoteToSelf> notes;
    std::unique_ptr<ChatScreenState> screen;
    // Starts far above the ids that addMessages gives out in the deletion test, so each ++ownSends
    // makes a message with a fresh id, beginning with 101.
    int ownSends = 100;
};

TEST_F(ChatScreenToolsTest, AJumpReadsTheRowsAroundItsMessageAtAnyDepthAndHighlightsIt) {
    addMessages(1, 21000);
    open();
    const int first = loadedRows();
    ASSERT_LT(first, 200) << "the opening reads a page, not the chat";

    // Inside the window: no read at all.
    EXPECT_TRUE(await(screen->scrollToMessageAndWait(testId('m', 20990))));
    EXPECT_EQ(loadedRows(), first);
    EXPECT_EQ(screen->messageActions().highlightedId(), testId('m', 20990));

    // 20,500 rows up, deeper than the newest 20,000: the rows on either side of it are read.
    EXPECT_TRUE(await(screen->scrollToMessageAndWait(testId('m', 500))));
    constexpr int kAround = chat::PaginatedMessagesNotifier::kAroundRows;
    // The window replaces the loaded page instead of growing down to the target: kAroundRows newer
    // rows, kAroundRows older ones and the target itself. Reading everything in between would give
    // more than 20,000.
    EXPECT_EQ(loadedRows(), 2 * kAround + 1);
    EXPECT_EQ(screen->messageActions().highlightedId(), testId('m', 500));
    // Display indexes count from the newest loaded row at 0. The kAroundRows newer messages take 0
    // to kAroundRows - 1, which puts the target at kAroundRows.
    EXPECT_EQ(screen->renderModel().displayIndexOf(testId('m', 500)), kAround);
    EXPECT_FALSE(snacks.shown().contains(QStringLiteral("Message not found")));
    // The window no longer reaches the newest message, so the provider has to say that there is
    // more below as well as above.
    EXPECT_TRUE(scope.read(chat::paginatedMessagesProvider(kChat1))->state().hasNewer);

    // A scroll of the user's own ends the highlight; the jump's own does not.
    screen->scrollOffsetChanged(40);
    EXPECT_EQ(screen->messageActions().highlightedId(), testId('m', 500)) << "the list still settles after the jump";
    // Long enough for the list to count as settled after the jump. The same offset report that was
    // ignored just before is then taken as the user's scroll and ends the highlight.
    settle(150);
    screen->scrollOffsetChanged(40);
    EXPECT_EQ(screen->messageActions().highlightedId(), std::nullopt);

    // The oldest row: nothing older is left to read.
    EXPECT_TRUE(await(screen->scrollToMessageAndWait(testId('m', 1))));
    // Message 1 has newer rows on one side only, so the window is half as wide: kAroundRows plus
    // the message itself.
    EXPECT_EQ(loadedRows(), kAround + 1);
    EXPECT_FALSE(scope.read(chat::paginatedMessagesProvider(kChat1))->state().hasMore);

    // Back to the newest: its page is read again in place of the window.
    screen->scrollToBottom(false);
    pump();
    // The newest message is at index 0 again, which could not be so if the window around message 1
    // had stayed loaded.
    EXPECT_EQ(screen->renderModel().displayIndexOf(testId('m', 21000)), 0);
    EXPECT_FALSE(scope.read(chat::paginatedMessagesProvider(kChat1))->state().hasNewer);

    // A message this device does not hold: the user is told.
    EXPECT_FALSE(await(screen->scrollToMessageAndWait(testId('x', 7))));
    EXPECT_EQ(snacks.text(), QStringLiteral("Message not found"));
}

// Entering the search, and leaving it, puts out the last jump's highlight: the list it
// comes back to is not lit where the user no longer is.
TEST_F(ChatScreenToolsTest, EnteringOrLeavingTheSearchEndsTheJumpsHighlight) {
    addMessages(1, 30);
    open();
    for (const bool entering : {true, false}) {
        SCOPED_TRACE(entering ? "entering" : "leaving");
        // For the leaving case the search is entered before the jump. The highlight is then lit
        // while searching, and exit() is the one thing left that can put it out.
        if (!entering) screen->search().enter();
        ASSERT_TRUE(await(screen->scrollToMessageAndWait(testId('m', 12))));
        ASSERT_EQ(screen->messageActions().highlightedId(), testId('m', 12));
        if (entering) screen->search().enter();
        else screen->search().exit();
        EXPECT_EQ(screen->messageActions().highlightedId(), std::nullopt);
        // Leaves the search again so that the second pass starts from the plain conversation.
        if (entering) screen->search().exit();
    }
}

TEST_F(ChatScreenToolsTest, NearTargetsAreAnimatedToAndFarOnesJumpedTo) {
    // Rows 10 to 12 are on screen. A target up to six rows beyond either end counts as laid out:
    // 10 - 4 and 18 - 12 are both 6 and animate, while 3 and 19 are seven away and are jumped to.
    // Row 11 is itself visible.
    const std::vector<chat::ItemPosition> shown{{10, 0.0, 0.2}, {11, 0.2, 0.5}, {12, 0.5, 0.9}};
    struct Case {
        int index;
        bool animated;
    } cases[] = {{4, true}, {3, false}, {18, true}, {19, false}, {11, true}};
    for (const Case& c : cases) EXPECT_EQ(ChatScreenJump::targetIsLikelyLaidOut(shown, c.index), c.animated) << c.index;
    // With no visible rows there is nothing to measure from, so even index 0 is jumped to.
    EXPECT_FALSE(ChatScreenJump::targetIsLikelyLaidOut({}, 0));
}

// Clearing one chat drops only its own optimistic copies (and those under the temporary id
// made for its peer); another conversation's unsent copies stay.
TEST_F(ChatScreenToolsTest, ClearingKeepsTheKeptKindsAndOtherChatsPendingCopies) {
    // Messages 1 to 3 are plain texts, 4 is a text with an address and 5 is a sticker. The counts
    // in the notices below follow from this mix.
    addMessages(1, 3);
    auto link = ChatDbFixture::message(4, kChat1, kOwnerB);
    link.content = QStringLiteral("see https://school.example/plan");
    db().insert(link);
    auto sticker = ChatDbFixture::message(5, kChat1, kOwnerB);
    sticker.type = QStringLiteral("sticker");
    db().insert(sticker);
    open();
    // Makes an unsent copy as the send path would leave it: still "sending", from the user, and
    // with its id as text so that a leftover is easy to recognise.
    auto copy = [](const QString& id, const QString& chat) {
        chat::Message m;
        m.id = id;
        m.conversationId = chat;
        m.senderId = kOwnerA;
        m.type = QStringLiteral("text");
        m.content = id;
        m.status = QStringLiteral("sending");
        m.createdAt = core::DateTime::now();
        return m;
    };
    pending()->addPendingMessage(copy(QStringLiteral("temp_1"), kChat1));
    pending()->addPendingMessage(copy(QStringLiteral("temp_2"), kChat2));
    // The conversation id is the temporary form, "temp_" followed by the peer's id and a suffix.
    // Clearing kChat1 has to recognise the peer in it and drop this copy along with temp_1.
    pending()->addPendingMessage(copy(QStringLiteral("temp_3"), QStringLiteral("temp_") + kOwnerB + QStringLiteral("_9")));

    // Keep "links" (the fifth row of the dialog): texts without an address go.
    screen->clearChat({4});
    pump();
    QStringList left;
    for (const auto& m : db().getMessagesForChat(kChat1, 100, 0)) left << m.id;
    // Sorted because the test is about which messages remain, not about the order in which the
    // query returns them.
    left.sort();
    EXPECT_EQ(left, (QStringList{testId('m', 4), testId('m', 5)})) << "the link and the sticker stay";
    EXPECT_EQ(snacks.text(), QStringLiteral("✅ Cleared 3 messages"));
    ASSERT_EQ(pending()->state()->size(), 1u);
    EXPECT_EQ(pending()->state()->front().id, QStringLiteral("temp_2"));

    // Nothing kept: everything goes, and one message reads without the plural.
    screen->clearChat({});
    pump();
    EXPECT_EQ(storedCount(), 0);
    // Two, because the link and the sticker were left over from the first clearing; the three
    // texts are not counted again.
    EXPECT_EQ(snacks.text(), QStringLiteral("✅ Cleared 2 messages"));
    EXPECT_EQ(screen->rows().rowCount(), 0);
    addMessages(6, 6);
    pump();
    screen->clearChat({0, 1, 2, 3, 4});
    pump();
    EXPECT_EQ(storedCount(), 1) << "all five kept: nothing happens";
    // Keeps one kind that a plain text does not belong to, so message 6 goes and the notice uses
    // the singular.
    screen->clearChat({1});
    pump();
    EXPECT_EQ(snacks.text(), QStringLiteral("✅ Cleared 1 message"));
}

// A message the user deletes, for everyone or for this device, goes from the list at once:
// whether the list already holds its stored row (the live query never drops a row) or still
// the local copy of its send, neither is drawn in place of the row that went.
TEST_F(ChatScreenToolsTest, ADeletedMessageGoesFromTheListAtOnce) {
    // Both kinds of deletion end in the same removal of the stored row, so the cases differ in the
    // menu choice, the dialog button and what the list held beforehand.
    services.messageActions.deleteForEveryone = [this](QString id) { return removeRow(id); };
    services.messageActions.deleteLocally = [this](QString id) { return removeRow(id); };
    addMessages(1, 2);
    open();
    struct Case {
        const char* choice;
        const char* answer;
        bool rowShownFirst;
    };
    for (const Case& c : {Case{"delete_for_everyone", "Delete for everyone", true},
                          Case{"delete_for_everyone", "Delete for everyone", false}, Case{"delete", "Delete", true},
                          Case{"delete", "Delete", false}}) {
        SCOPED_TRACE(std::string(c.choice) + (c.rowShownFirst ? " of a shown row" : " of a local copy"));
        dialogAnswer = QString::fromLatin1(c.answer);
        // A new message for each case, so a row deleted in an earlier pass cannot make a later one
        // succeed.
        const QString id = testId('m', ++ownSends);
        auto row = ChatDbFixture::message(ownSends, kChat1, kOwnerA);
        row.content = QStringLiteral("Wrong group, sorry");
        row.status = QStringLiteral("sent");
        db().insert(row);
        const chat::Message sent = db().getMessageById(id).value();
        // Pumping lets the live query bring the stored row into the list. Without it the list has
        // not seen the row yet, and the pending copy with the same id is what it draws. Deleting
        // has to clear both places, or one would reappear when the other goes.
        if (c.rowShownFirst) {
            pump();
        } else {
            pending()->addPendingMessage(sent);
        }
        // The menu is opened for the message as stored, and choosing an entry then runs the same
        // path as a click: the confirmation, answered by the script, and the delete service.
        screen->messageActions().openMenu(sent, true, QRectF(400, 300, 200, 40), QSizeF(720, 1100));
        screen->messageActions().menu().choose(QString::fromLatin1(c.choice));
        pump();
        EXPECT_FALSE(db().getMessageById(id));
        QStringList shown;
        for (int r = 0; r < screen->rows().rowCount(); ++r)
            if (auto* b = qobject_cast<MessageBubbleViewModel*>(screen->rows().bubbleAt(r))) shown << b->messageId();
        EXPECT_FALSE(shown.contains(id)) << shown.join(' ').toStdString();
        // The neighbour is still drawn, so the message was removed by itself and the list was not
        // simply emptied.
        EXPECT_TRUE(shown.contains(testId('m', 1)));
    }
}

// A forward of 20 messages that a sign-out, a switch of account or the screen's closing
// interrupts sends nothing more: the services would send as the next account.
TEST_F(ChatScreenToolsTest, ABatchForwardStopsWhenItsAccountOrScreenGoes) {
    enum class Interruption { signedOut, switched, screenClosed };
    for (const Interruption how : {Interruption::signedOut, Interruption::switched, Interruption::screenClosed}) {
        SCOPED_TRACE(int(how));
        // Cleared for each pass because heldForward decides by the vector's size. Entries from the
        // pass before would carry the count past 3 and no copy would be held.
        forwarded.clear();
        // The database lasts for the whole test, so the 20 messages are stored in the first pass
        // and reused by the others.
        if (storedCount() == 0) addMessages(1, 20);
        std::optional<QString> signedIn = kOwnerA;
        // Captured by reference, so the change made below is seen by a forward already under way.
        // The variable belongs to this pass, which is why the screen is closed at the end of it,
        // before the variable goes.
        services.currentUserId = [&signedIn]() { return signedIn; };
        auto gate = std::make_shared<core::Completer<void>>();
        // The gate is shared: the held coroutine keeps it alive even when the screen that started
        // the forward has been destroyed.
        services.forwarding.forwardMessage = [this, gate](chat::Message m, QStringList t,
                                                          chat::MessageService::ForwardOptions) {
            return heldForward(&forwarded, gate, 3, std::move(m), std::move(t));
        };
        open();
        ChatScreenSelection& selection = screen->selection();
        selection.enter(testId('m', 1));
        for (int n = 2; n <= 20; ++n) selection.toggle(testId('m', n));
        selection.forwardSelected();
        selection.sheet().toggleConversation(kChat1);
        selection.sheet().forward(QString());
        pump();
        // Twenty messages are selected, yet three have been handed over: two were answered, and
        // the third waits at the gate. The batch goes one message at a time, which is what leaves
        // room to stop it.
        ASSERT_EQ(forwarded.size(), 3u) << "the third copy is on its way";

        // The interruption comes while the third copy is held, and the gate opens afterwards. The
        // loop then resumes with the account or the screen already gone and has to notice that
        // before it sends the fourth.
        if (how == Interruption::signedOut) signedIn.reset();
        if (how == Interruption::switched) signedIn = kOwnerB;
        if (how == Interruption::screenClosed) screen.reset();
        gate->complete();
        pump();
        EXPECT_EQ(forwarded.size(), 3u) << "nothing after the interruption";
        EXPECT_NE(snacks.text(), QStringLiteral("Forwarded 20 message(s)"));
        screen.reset();
        pump();
    }
}

TEST_F(ChatScreenToolsTest, SelectedMessagesForwardOldestFirstAndDeleteForMe) {
    addMessages(1, 6);
    open();
    ChatScreenSelection& selection = screen->selection();
    // Picked as 3, 1, 5, 2, 4, so neither the order of picking nor its reverse gives the expected
    // 1 to 5.
    selection.enter(testId('m', 3));
    selection.toggle(testId('m', 1));
    selection.toggle(testId('m', 5));
    selection.toggle(testId('m', 2));
    selection.toggle(testId('m', 4));
    EXPECT_EQ(selection.title(), QStringLiteral("5 selected"));

    selection.forwardSelected();
    ForwardSheet& sheet = selection.sheet();
    ASSERT_TRUE(sheet.isOpen());
    EXPECT_FALSE(sheet.showViewOnceToggle()) << "offered for one photo or video only";
    // The two targets take different ways. kChat1 goes through forwardMessage; the chat under the
    // user's own id goes through insertNote and must not appear among the service's targets.
    sheet.toggleConversation(kChat1);
    sheet.toggleConversation(kOwnerA);  // the notes chat
    sheet.forward(QStringLiteral("  for you  "));
    pump();
    EXPECT_FALSE(sheet.isOpen());
    QStringList order;
    for (const Forwarded& f : forwarded) {
        order << f.messageId;
        EXPECT_EQ(f.targets, QStringList{kChat1});
        EXPECT_EQ(f.caption, std::nullopt) << "a batch goes without the caption";
    }
    EXPECT_EQ(order, (QStringList{testId('m', 1), testId('m', 2), testId('m', 3), testId('m', 4), testId('m', 5)}));
    ASSERT_EQ(notes.size(), 5u) << "the notes chat gets a local copy of each";
    EXPECT_TRUE(notes[0].isForwarded);
    // Counts messages, not copies: five messages to two targets make ten copies, but the notice
    // says 5.
    EXPECT_EQ(snacks.text(), QStringLiteral("Forwarded 5 message(s)"));
    EXPECT_FALSE(selection.active());

    // Toggling the only one off leaves selection mode.
    selection.enter(testId('m', 6));
    selection.toggle(testId('m', 6));
    EXPECT_FALSE(selection.active());

    // The first number enters selection mode and the others are toggled into it, leaving 2, 4 and
    // 6 selected.
    for (int n : {2, 4, 6}) {
        if (selection.active()) selection.toggle(testId('m', n));
        else selection.enter(testId('m', n));
    }
    // Declining keeps both the rows and the selection: the second deleteSelected() asks about the
    // same three messages without their being picked again.
    dialogAnswer = QStringLiteral("Cancel");
    selection.deleteSelected();
    pump();
    EXPECT_EQ(storedCount(), 6);
    dialogAnswer = QStringLiteral("Delete");
    selection.deleteSelected();
    pump();
    ASSERT_GE(dialogs.asked().size(), 2u);
    EXPECT_EQ(dialogs.asked().back().message, QStringLiteral("Delete 3 messages from your device? This cannot be undone."));
    EXPECT_EQ(storedCount(), 3);
    EXPECT_FALSE(selection.active());
    // Messages 1, 3 and 5 are left. With one selected, the question is worded for a single message
    // and carries no number.
    selection.enter(testId('m', 1));
    selection.deleteSelected();
    pump();
    EXPECT_EQ(dialogs.asked().back().message, QStringLiteral("This message will be permanently deleted from your device."));
}

// The gallery's Forward opens the forward sheet over it with the picture it shows; a
// full-screen view opened without the conversation's forward offers Save only.
TEST_F(ChatScreenToolsTest, TheGalleryForwardsThePictureItShows) {
    run(chat::MediaPathResolver::initialize());
    // Pictures are shown only from the program's media folders.
    const QString folder = chat::MediaPathResolver::documentsPath() + "/image_messages";
    const QString file = folder + "/beach.png";
    QDir().mkpath(folder);
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::green);
    ASSERT_TRUE(picture.save(file, "PNG"));
    auto m = ChatDbFixture::message(1, kChat1, kOwnerB);
    m.type = QStringLiteral("image");
    // The row stores a path relative to the media folder, while the forward is expected to carry
    // the absolute one, so the path has to be resolved on the way.
    m.mediaPath = chat::Value<QString>::of(QStringLiteral("image_messages/beach.png"));
    db().insert(m);
    open();
    MessageBubbleViewModel* row = nullptr;
    // Stops at the first bubble with the wanted id; row stays null if there is none, and the
    // assertion below ends the test before it is used.
    for (int r = 0; r < screen->rows().rowCount() && !row; ++r)
        if (auto* b = qobject_cast<MessageBubbleViewModel*>(screen->rows().bubbleAt(r)); b && b->messageId() == testId('m', 1))
            row = b;
    ASSERT_TRUE(row);
    ASSERT_EQ(row->mediaBubbles().size(), 1);
    auto* image = qobject_cast<MediaItemViewModel*>(row->mediaBubbles().at(0));

    MediaViewer& viewer = MediaViewer::instance();
    // A tap opens the conversation's gallery on the picture; its Forward sends the picture shown.
    image->open();
    // The gallery gathers its items asynchronously. Waiting for any state other than "loading"
    // lets a failed opening show up as a wrong state in the next line instead of as a timeout.
    ASSERT_TRUE(test::waitUntil([&] { return screen->gallery().state() != QLatin1String("loading"); }));
    ASSERT_EQ(screen->gallery().state(), QStringLiteral("viewer"));
    screen->gallery().forwardCurrent();
    ForwardSheet& sheet = screen->selection().sheet();
    ASSERT_TRUE(sheet.isOpen());
    EXPECT_TRUE(sheet.showViewOnceToggle()) << "one photo";
    EXPECT_EQ(screen->gallery().state(), QStringLiteral("viewer")) << "the gallery stays open under the sheet";
    sheet.toggleConversation(kChat1);
    sheet.forward(QString());
    pump();
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].messageId, testId('m', 1));
    // The file shown goes along as the override, so the forward sends the picture on screen and
    // does not have to look it up from the message again.
    EXPECT_EQ(forwarded[0].image, file);
    EXPECT_EQ(forwarded[0].targets, QStringList{kChat1});
    screen->gallery().close();

    // Shown straight from a file, with no forward set, so canForward() is false and forward() has
    // to leave the conversation's sheet closed.
    viewer.showImage(file, QString(), core::DateTime::local(2024, 3, 5, 14, 7, 9));
    EXPECT_FALSE(viewer.canForward());
    viewer.forward();
    EXPECT_FALSE(sheet.isOpen());
    // The viewer is a single shared instance that outlives this test, so it is closed here and not
    // left open for the next one.
    viewer.back();
}

namespace {
// A thumbnail maker that answers "none" at once, so no video is decoded while the bubbles are
// built.
QCoro::Task<std::optional<QString>> noThumbnail(QString, QString) { co_return std::nullopt; }
}  // namespace

// A tapped video whose file is here opens the conversation's gallery on it, as a picture
// does, and the gallery's page plays it; one still downloading only says so.
TEST_F(ChatScreenToolsTest, ATappedVideoOpensTheGalleryOnItAndItsPagePlaysIt) {
    run(chat::MediaPathResolver::initialize());
    // Set for the whole program, not for this screen, so it is put in place before the bubbles
    // exist and taken out at the end of the test.
    video_thumbnail_memo::setMakerForTests(noThumbnail);
    const QString support = chat::MediaPathResolver::documentsPath();
    QDir().mkpath(support + "/video_messages");
    QDir().mkpath(support + "/image_messages");
    const QString clip = support + "/video_messages/clip.mp4";
    // One byte is enough for the clip. The player is a fake and the thumbnail maker gives nothing,
    // so what counts is that the file exists.
    for (const QString& file : {clip, support + "/image_messages/beach.jpg"}) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    struct Row {
        int n;
        const char* type;
        const char* path;
        const char* download;
    };
    // Ten minutes apart, so each is a bubble of its own.
    for (const Row& r : {Row{1, "image", "image_messages/beach.jpg", "completed"},
                         Row{2, "video", "video_messages/clip.mp4", "completed"},
                         Row{3, "video", "https://storage.example/later.mp4", "downloading"}}) {
        auto m = ChatDbFixture::message(r.n, kChat1, kOwnerB);
        m.type = QString::fromLatin1(r.type);
        m.mediaPath = QString::fromLatin1(r.path);
        m.downloadStatus = QString::fromLatin1(r.download);
        m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(1700000000000LL + r.n * 600000LL, true);
        db().insert(m);
    }
    open();
    // Looks through the media tiles of each bubble for the one with the given message id; null
    // when no bubble shows it.
    const auto tileOf = [this](const QString& id) -> MediaItemViewModel* {
        for (int r = 0; r < screen->rows().rowCount(); ++r)
            if (auto* b = qobject_cast<MessageBubbleViewModel*>(screen->rows().bubbleAt(r)))
                for (QObject* tile : b->mediaBubbles())
                    if (auto* item = qobject_cast<MediaItemViewModel*>(tile); item && item->messageId() == id) return item;
        return nullptr;
    };
    MediaItemViewModel* video = tileOf(testId('m', 2));
    ASSERT_TRUE(video);
    ASSERT_TRUE(video->isVideo());
    video->open();
    MediaGallery& gallery = screen->gallery();
    ASSERT_TRUE(test::waitUntil([&] { return gallery.state() != QLatin1String("loading"); }));
    ASSERT_EQ(gallery.state(), QStringLiteral("viewer"));
    // Three media messages are stored, but the third has no file here yet and is left out. The
    // picture is item 0 and the clip item 1, which the counter, starting from one, shows as "2 of
    // 2".
    ASSERT_EQ(gallery.items().size(), 2u);
    EXPECT_EQ(gallery.index(), 1);
    EXPECT_EQ(gallery.items()[1].messageId, testId('m', 2));
    EXPECT_TRUE(gallery.items()[1].isVideo);
    EXPECT_EQ(gallery.counter(), QStringLiteral("2 of 2"));
    MediaViewer& viewer = MediaViewer::instance();
    // take() hands over the calls made since the last take, so closing the gallery below has to
    // yield "stop" alone.
    EXPECT_EQ(player.take(), QStringList{"open clip.mp4"}) << "its page plays it at once";
    // The video plays on the gallery's own page; an empty mode shows that the shared full-screen
    // viewer was not opened beside it.
    EXPECT_EQ(viewer.mode(), QString());
    gallery.close();
    EXPECT_EQ(player.take(), QStringList{"stop"});

    MediaItemViewModel* later = tileOf(testId('m', 3));
    ASSERT_TRUE(later);
    later->open();
    EXPECT_EQ(gallery.state(), QStringLiteral("closed"));
    EXPECT_EQ(snacks.text(), QStringLiteral("Video is downloading in background..."));
    EXPECT_EQ(viewer.mode(), QString());
    video_thumbnail_memo::setMakerForTests(nullptr);
}

// A conversation picked in the list and again through its person is one target, at the
// place it was first reached.
TEST_F(ChatScreenToolsTest, TheForwardSheetListsEachConversationOnce) {
    // The first list holds the conversations picked directly, the second those reached through
    // people. Read in that order with repeats skipped, kChat2, kChat1 and then kChat1, c3, kChat2
    // give kChat2, kChat1, c3.
    EXPECT_EQ(forwardTargets({kChat2, kChat1}, {kChat1, QStringLiteral("c3"), kChat2}),
              (QStringList{kChat2, kChat1, QStringLiteral("c3")}));

    ForwardSheetServices s;
    s.conversations = [] {
        std::vector<std::pair<chat::Chat, QString>> out;
        // The notes chat is the one whose id is the user's own. It is given last here, so finding
        // it in the first row shows that the sheet moved it and did not just keep the order.
        for (const QString& id : {kChat1, kChat2, kOwnerA}) {
            chat::Chat c;
            c.id = id;
            c.type = QStringLiteral("direct");
            out.emplace_back(c, id == kOwnerA ? QStringLiteral("my notes") : id);
        }
        return out;
    };
    s.currentUserId = [] { return std::optional<QString>(kOwnerA); };
    s.findPeople = nobody;
    s.directChatWith = chatOf;
    ForwardSheet sheet(s, snacks);
    std::optional<ForwardRequest> got;
    sheet.show(false, [&got](ForwardRequest r) { got = std::move(r); });
    ASSERT_EQ(sheet.conversationRows().size(), 3);
    EXPECT_EQ(sheet.conversationRows().front().toMap().value("id").toString(), kOwnerA) << "the notes chat comes first";
    sheet.dismiss();
    // Ben's direct chat is the one already picked.
    QList<QJsonObject> ben{QJsonObject{{"id", kOwnerB}, {"username", "ben"}, {"display_name", "Ben"}, {"chat", kChat1}}};
    s.findPeople = [ben](QString) { return found(ben); };
    std::vector<QStringList> avatarSyncs;
    s.syncAvatars = [&avatarSyncs](QStringList ids) { avatarSyncs.push_back(ids); };
    // A second sheet, built after the search and avatar services have been put in place; the first
    // was built with a search that finds nobody.
    ForwardSheet withBen(s, snacks);
    withBen.show(false, [&got](ForwardRequest r) { got = std::move(r); });
    withBen.toggleConversation(kChat1);
    withBen.setQuery(QStringLiteral("ben"));
    pump();
    ASSERT_EQ(withBen.peopleRows().size(), 1);
    EXPECT_EQ(avatarSyncs, std::vector<QStringList>{QStringList{kOwnerB}}) << "the people found are synced";
    withBen.pickPerson(0);
    // Picking the same person again adds nothing and does not undo the first pick: the count is 2,
    // for the conversation and Ben.
    withBen.pickPerson(0);
    EXPECT_EQ(withBen.targetCount(), 2);
    // Ben turns into a conversation only when the forward goes out. Before that the sheet counts
    // two targets; afterwards both are kChat1 and the request carries it once.
    withBen.forward(QStringLiteral("   "));
    pump();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->targets, QStringList{kChat1});
    EXPECT_EQ(got->caption, std::nullopt) << "a caption of spaces is none";
    EXPECT_FALSE(got->viewOnce);
}

}  // namespace

namespace {

// Builds a message in memory, without the database. mentions is the stored JSON array as text and
// at is in seconds; the default of 100 lies after the opening time of 50 that the mention test
// uses.
chat::Message row(int n, const QString& sender, const QString& mentions = QStringLiteral("[]"), qint64 at = 100) {
    chat::Message m;
    m.id = testId('m', n);
    m.senderId = sender;
    m.type = QStringLiteral("text");
    m.mentions = mentions;
    m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(at * 1000, true);
    return m;
}

TEST(MentionTracking, TheOldestUnseenNewMentionOfTheUserByAnotherMemberIsPending) {
    const core::DateTime opened = core::DateTime::fromMillisecondsSinceEpoch(50 * 1000, true);
    const QString me = QStringLiteral("[\"") + kOwnerA + QStringLiteral("\"]");
    chat::Message deleted = row(6, kOwnerB, me);
    deleted.isDeleted = true;
    // Newest first, as the list holds them.
    const std::vector<chat::Message> rows{row(8, kOwnerB, QStringLiteral("[\"all\"]")), row(7, kOwnerB, me), deleted,
                                          row(5, kOwnerA, me), row(4, kOwnerB, QStringLiteral("[not json")),
                                          row(3, kOwnerB, me, 40), row(2, kOwnerB, QStringLiteral("[\"someone\"]"))};
    // From the oldest up: 2 names someone else, 3 was sent at 40, before the opening at 50, 4
    // cannot be parsed, 5 is the user's own and 6 is deleted. That leaves 7 as the oldest that
    // counts, with 8 after it.
    EXPECT_EQ(findPendingMention(rows, kOwnerA, opened, {}), testId('m', 7))
        << "not one's own, not deleted, not from before the opening, not malformed";
    EXPECT_EQ(findPendingMention(rows, kOwnerA, opened, {testId('m', 7)}), testId('m', 8)) << "\"all\" counts";
    EXPECT_EQ(findPendingMention(rows, kOwnerA, opened, {testId('m', 7), testId('m', 8)}), std::nullopt);
}

TEST(SenderPill, ShownWhileARunOfAnotherMemberGoesOnAboveTheTopRow) {
    const QString ann = testId('u', 1);
    // Display rows newest first: 0-1 Ben, 2-6 Ann, 7 a notice, 8 the user.
    std::vector<DisplayItem> items;
    for (int i = 0; i < 9; ++i) {
        chat::Message m = row(100 - i, i < 2 ? kOwnerB : i < 7 ? ann : kOwnerA);
        if (i == 7) m.type = QStringLiteral("system");
        items.push_back(DisplayItem{{m}, false});
    }
    const QHash<QString, QString> names{{ann, QStringLiteral("Ann Lee")}, {kOwnerB, QStringLiteral("Ben")}};
    // Two visible rows, the higher index on top. The upper one spans 0.6 to 1.2 of the view, past
    // its edge at 1.0, so it is the row cut off at the top.
    auto topRow = [](int index) { return std::vector<chat::ItemPosition>{{index - 1, 0.0, 0.6}, {index, 0.6, 1.2}}; };
    // Row 4 is Ann's, and so are row 5 above it and row 3 below it. The run goes on in both
    // directions, which is when its name is needed.
    const auto pill = floatingSenderPill(topRow(4), items, kOwnerA, names, false);
    ASSERT_TRUE(pill);
    EXPECT_EQ(pill->name, QStringLiteral("Ann Lee"));
    struct Case {
        int top;
        const char* why;
    } none[] = {{6, "the run's top row is on screen"}, {2, "the newer row is Ben's"}, {7, "a notice"},
                {0, "the newest row"}};
    for (const Case& c : none) EXPECT_FALSE(floatingSenderPill(topRow(c.top), items, kOwnerA, names, false)) << c.why;
    // The same rows seen by Ann herself: only the own id differs, so that is what hides the name.
    EXPECT_FALSE(floatingSenderPill(topRow(4), items, ann, names, false)) << "one's own run";
    EXPECT_FALSE(floatingSenderPill(topRow(4), items, kOwnerA, {}, false)) << "a sender without a label";
}

// A quote is named after the quoted message's writer, also when people answer themselves.
TEST(ReplyThread, AQuoteIsNamedAfterWhoeverWroteTheQuotedMessage) {
    // 1 (B) <- 2 (B) <- 3 (A) <- 4 (A).
    ReplyThreadServices s;
    s.thread = [](const QString&, const QString&) {
        std::vector<chat::Message> out;
        for (int n : {1, 2, 3, 4}) {
            chat::Message m = row(n, n <= 2 ? kOwnerB : kOwnerA);
            if (n > 1) m.replyToMessageId = testId('m', n - 1);
            out.push_back(m);
        }
        return out;
    };
    s.rootOf = [](const QString&, const QString&) { return testId('m', 1); };
    for (const bool group : {false, true}) {
        SCOPED_TRACE(group ? "a group" : "a one-to-one chat");
        ReplyThreadSheet sheet(s);
        ReplyThreadSheet::Opening o;
        o.messageId = testId('m', 1);
        o.title = QStringLiteral("Ben");
        o.ownId = kOwnerA;
        o.isGroup = group;
        // The two kinds of chat take the name from different places: the group from senderNames,
        // the one-to-one chat from the title. The names differ on purpose, so a name from the
        // wrong source fails the comparison.
        if (group) o.senderNames.insert(kOwnerB, QStringLiteral("Ben Ott"));
        sheet.show(o);
        ASSERT_EQ(sheet.rows().size(), 4);
        const QString ben = group ? QStringLiteral("Ben Ott") : QStringLiteral("Ben");
        // Rows start at 0, so row 1 is message 2, which quotes message 1. Both are Ben's; naming
        // the quote after "the other side" of the reply would wrongly give "You".
        EXPECT_EQ(sheet.rows()[1].toMap().value("quoted").toString(), ben) << "Ben answers himself";
        EXPECT_EQ(sheet.rows()[2].toMap().value("quoted").toString(), ben);
        EXPECT_EQ(sheet.rows()[3].toMap().value("quoted").toString(), QStringLiteral("You")) << "I answer myself";
    }
}

// The sheet draws the conversation's bubbles: each message on its side with its sender and
// quote, mentions by the members' names, and "Open in chat" from a bubble's menu.
TEST(ReplyThread, TheSheetDrawsItsMessagesAsBubblesWithTheMembersNames) {
    ReplyThreadServices s;
    s.thread = [](const QString&, const QString&) {
        chat::Message root = row(1, kOwnerB);
        root.content = QStringLiteral("Who brings the tent?");
        chat::Message reply = row(2, kOwnerA);
        reply.replyToMessageId = root.id;
        // Mentions are stored as "@[id]". The sheet has to replace the member's id with the name
        // from senderNames, and "all" with "everyone".
        reply.content = QStringLiteral("@[") + kOwnerB + QStringLiteral("] does, and @[all] bring water");
        return std::vector<chat::Message>{root, reply};
    };
    s.rootOf = [](const QString&, const QString& id) { return id; };
    ReplyThreadSheet sheet(s);
    ReplyThreadSheet::Opening o;
    o.messageId = testId('m', 1);
    o.title = QStringLiteral("Camp");
    o.isGroup = true;
    o.ownId = kOwnerA;
    o.senderNames.insert(kOwnerB, QStringLiteral("Ben Ott"));
    BubbleTheme dark;
    dark.dark = true;
    // The palette is set together with the dark flag. The test reads the bubble's actual
    // background further down, so a sheet that fell back to a light theme would be noticed.
    dark.scheme = AppTheme::dark();
    o.theme = std::make_shared<const BubbleTheme>(dark);
    QStringList jumped;
    o.onJumpToMessage = [&jumped](const QString& id) { jumped << id; };
    sheet.show(o);
    ASSERT_EQ(sheet.bubbles().size(), 2);
    auto* root = qobject_cast<MessageBubbleViewModel*>(sheet.bubbles()[0]);
    auto* reply = qobject_cast<MessageBubbleViewModel*>(sheet.bubbles()[1]);
    ASSERT_TRUE(root && reply);
    EXPECT_FALSE(root->isMe());
    EXPECT_EQ(root->senderName(), QStringLiteral("Ben Ott"));
    EXPECT_TRUE(reply->isMe());
    EXPECT_EQ(reply->quoteSender(), QStringLiteral("Ben Ott"));
    EXPECT_EQ(reply->bodyPlain(), QStringLiteral("@Ben Ott does, and @everyone bring water"));
    // The plain rows and the bubbles are two views of the same message, and both have to show the
    // mentions resolved.
    EXPECT_EQ(sheet.rows()[1].toMap().value("text").toString(), reply->bodyPlain());
    EXPECT_LT(root->background().lightnessF(), 0.5) << "in the conversation's dark theme";
    EXPECT_FALSE(reply->threadChipVisible()) << "no thread inside the thread";

    // The spy has to exist before the menu is opened, because it records only signals sent after
    // it was created.
    QSignalSpy menus(&sheet, &ReplyThreadSheet::menuRequested);
    reply->openMenu(0, 0, 100, 40, 800, 600);
    ASSERT_EQ(menus.size(), 1);
    EXPECT_EQ(menus[0][0].toString(), testId('m', 2));
    // Jumping closes the sheet and drops its bubbles, so root and reply must not be used after
    // this call.
    sheet.openInChat(testId('m', 2));
    EXPECT_EQ(jumped, QStringList{testId('m', 2)});
    EXPECT_FALSE(sheet.isOpen());
    EXPECT_TRUE(sheet.bubbles().isEmpty());
}

TEST(ReplyThread, TheSheetWidensToTheChainsTopAndJumpsBackIntoTheChat) {
    // 1 <- 2 <- 3, and 2 <- 4: the thread of 2 is 2, 3, 4; the whole chain starts at 1.
    ReplyThreadServices s;
    s.thread = [](const QString&, const QString& root) {
        std::vector<chat::Message> out;
        // The reader depends on the root it is asked for: from message 1 it returns the whole
        // chain, from any other just the branch 2, 3, 4. That is how the test can tell which root
        // the sheet has used.
        const std::vector<int> ids = root == testId('m', 1) ? std::vector<int>{1, 2, 3, 4} : std::vector<int>{2, 3, 4};
        for (int n : ids) {
            chat::Message m = row(n, n % 2 ? kOwnerA : kOwnerB);
            // Message 4 replies to 2, not to 3, so the thread forks there; the others each reply
            // to the number before.
            if (n > 1) m.replyToMessageId = testId('m', n == 4 ? 2 : n - 1);
            out.push_back(m);
        }
        return out;
    };
    s.rootOf = [](const QString&, const QString&) { return testId('m', 1); };
    ReplyThreadSheet sheet(s);
    QStringList jumped;
    ReplyThreadSheet::Opening o;
    o.messageId = testId('m', 2);
    o.title = QStringLiteral("Ben");
    o.ownId = kOwnerA;
    o.onJumpToMessage = [&jumped](const QString& id) { jumped << id; };
    // Opened on message 2 while rootOf names message 1. That difference is what makes the switch
    // to the full thread available.
    sheet.show(o);
    EXPECT_EQ(sheet.heading(), QStringLiteral("Thread"));
    ASSERT_EQ(sheet.rows().size(), 3);
    EXPECT_TRUE(sheet.canSwitch());
    EXPECT_EQ(sheet.switchTip(), QStringLiteral("Show full thread"));
    // A one-to-one chat: the user's own reply quotes the peer, the peer's quotes "You".
    EXPECT_EQ(sheet.rows()[1].toMap().value("quoted").toString(), QStringLiteral("Ben"));
    // Row 0 is Ben's message 2 quoting message 1, which the reader did not return for this thread.
    // The quote still has to be named.
    EXPECT_EQ(sheet.rows()[0].toMap().value("quoted").toString(), QStringLiteral("You"));
    sheet.toggleFullThread();
    EXPECT_EQ(sheet.heading(), QStringLiteral("Full thread"));
    EXPECT_EQ(sheet.switchTip(), QStringLiteral("Collapse thread"));
    EXPECT_EQ(sheet.rows().size(), 4);
    sheet.openInChat(testId('m', 3));
    EXPECT_FALSE(sheet.isOpen());
    EXPECT_EQ(jumped, QStringList{testId('m', 3)});

    // A message that replies to nothing is its own root: no switch; a missing one says so.
    s.rootOf = [](const QString&, const QString& id) { return id; };
    s.thread = [](const QString&, const QString&) { return std::vector<chat::Message>{}; };
    // A new sheet built with the replaced services; the opening is reused with just the message id
    // changed.
    ReplyThreadSheet lone(s);
    o.messageId = testId('m', 9);
    lone.show(o);
    EXPECT_FALSE(lone.canSwitch());
    EXPECT_EQ(lone.emptyText(), QStringLiteral("This message is no longer available."));
}

}  // namespace

// While the copies go out the screen stands behind a progress dialog that cannot be
// dismissed, so the forward cannot be changed under itself; it closes once they are out.
TEST_F(ChatScreenToolsTest, AForwardStandsBehindAProgressDialogUntilItsCopiesAreOut) {
    addMessages(1, 3);
    struct Case {
        bool batch;
        QString message;
        QStringList targets;
        QString detail;
    };
    // The two cases take different ways into the sheet and are worded differently: several
    // selected messages to one conversation, and one message to two, where the detail line takes
    // the plural.
    for (const Case& c : {Case{true, QStringLiteral("Forwarding 3 messages…"), {kChat1}, QStringLiteral("Sending to 1 conversation")},
                          Case{false, QStringLiteral("Forwarding message..."), {kChat1, kChat2},
                               QStringLiteral("Sending to 2 conversations")}}) {
        SCOPED_TRACE(c.message.toStdString());
        // heldForward holds the copy that brings the size to 1, so the vector has to be empty
        // again before the second pass or nothing would be held.
        forwarded.clear();
        auto gate = std::make_shared<core::Completer<void>>();
        services.forwarding.forwardMessage = [this, gate](chat::Message m, QStringList t,
                                                          chat::MessageService::ForwardOptions) {
            return heldForward(&forwarded, gate, 1, std::move(m), std::move(t));
        };
        open();
        ChatScreenSelection& selection = screen->selection();
        if (c.batch) {
            selection.enter(testId('m', 1));
            selection.toggle(testId('m', 2));
            selection.toggle(testId('m', 3));
            selection.forwardSelected();
        } else {
            const std::optional<chat::Message> one = db().getMessageById(testId('m', 1));
            ASSERT_TRUE(one);
            // Forwards one message directly, without entering selection mode, through the same
            // sheet as the batch.
            selection.forwardOne(*one);
        }
        for (const QString& t : c.targets) selection.sheet().toggleConversation(t);
        selection.sheet().forward(QString());
        pump();
        ASSERT_EQ(forwarded.size(), 1u) << "the first copy is on its way";
        // A handle other than 0 means a dialog is open. It has no buttons, so the script leaves it
        // unanswered and it is still there to be examined while the first copy is held.
        ASSERT_NE(dialogs.currentHandle(), 0);
        EXPECT_EQ(dialogs.kind(), QStringLiteral("progress"));
        EXPECT_EQ(dialogs.message(), c.message);
        EXPECT_EQ(dialogs.detail(), c.detail);
        EXPECT_FALSE(dialogs.dismissible());
        // Opening the gate lets the first copy answer. In the batch the other two then follow
        // without a wait, and the dialog may close only after the last.
        gate->complete();
        pump();
        EXPECT_EQ(dialogs.currentHandle(), 0) << "closed once the copies are out";
        EXPECT_EQ(snacks.tone(), SnackTone::Success);
        screen.reset();
        pump();
    }
}

// A voice note copied into the notes chat keeps its samples in either stored form.
TEST(ChatScreenNoteCopy, AVoiceNoteKeepsItsSamplesInEitherStoredForm) {
    struct Case {
        std::optional<QString> stored;
        std::optional<QList<double>> samples;
    };
    const QList<double> two{0.1, 0.5};
    // The samples may be a JSON array or a plain list with commas, and an empty piece between two
    // commas is skipped without losing the rest. Text with no number in it has to give
    // std::nullopt, not an empty list.
    for (const Case& c : {Case{QStringLiteral("[0.1,0.5]"), two}, Case{QStringLiteral("0.1, 0.5"), two},
                          Case{QStringLiteral("0.1,,0.5"), two}, Case{QString(), std::nullopt},
                          Case{QStringLiteral("abc"), std::nullopt}, Case{std::nullopt, std::nullopt}}) {
        chat::Message m;
        m.id = testId('m', 1);
        m.conversationId = kChat1;
        m.senderId = kOwnerB;
        m.type = QStringLiteral("voice");
        m.waveformData = c.stored;
        EXPECT_EQ(ChatScreenSelection::noteCopy(m, kOwnerA, std::nullopt, false).waveform, c.samples)
            << c.stored.value_or(QStringLiteral("(none)")).toStdString();
    }
}

// The user's own view-once photo counts as consumed once it was delivered: the screen
// deletes it from this device, after the frame that built its bubble, and draws it no more.
TEST_F(ChatScreenToolsTest, AnOwnViewOncePhotoIsDeletedHereOnceDelivered) {
    // Uses the fixture's removal so that the stored row really goes, and the test can tell when
    // the screen asked for it.
    services.messageActions.deleteLocally = [this](QString id) { return removeRow(id); };
    addMessages(1, 2);
    auto once = ChatDbFixture::message(3, kChat1, kOwnerA);
    once.type = QStringLiteral("image");
    once.content = QString(QChar(0xE000));
    once.status = QStringLiteral("delivered");
    db().insert(once);
    open();
    const auto shown = [this]() {
        QStringList ids;
        // Asking for the bubbles is part of the test: bubbleAt() gives the view model for each
        // row, as the list does when it draws them.
        for (int r = 0; r < screen->rows().rowCount(); ++r)
            if (auto* b = qobject_cast<MessageBubbleViewModel*>(screen->rows().bubbleAt(r))) ids << b->messageId();
        return ids;
    };
    // The row is still stored right after its bubble was asked for. The deletion waits for a drawn
    // frame, which the pump below supplies; removing the row at once would change the list while
    // it is being read.
    ASSERT_TRUE(shown().contains(testId('m', 3)));
    EXPECT_TRUE(db().getMessageById(testId('m', 3))) << "not while the list builds its bubble";
    pump();
    EXPECT_FALSE(db().getMessageById(testId('m', 3)));
    EXPECT_FALSE(shown().contains(testId('m', 3)));
    EXPECT_TRUE(shown().contains(testId('m', 1)));
}

// "Save voice" copies the note into Downloads/velm behind a progress dialog and says so in
// green with "Show in folder"; a note whose file went after the menu opened says why in red.
TEST_F(ChatScreenToolsTest, SaveVoiceCopiesTheNoteAndOffersItsFolder) {
    run(chat::MediaPathResolver::initialize());
    const QString support = chat::MediaPathResolver::documentsPath();
    QDir().mkpath(support + "/cached_voices");
    const QString file = support + "/cached_voices/voice_1.m4a";
    auto voice = ChatDbFixture::message(1, kChat1, kOwnerB);
    voice.type = QStringLiteral("voice");
    voice.content = QString();
    voice.mediaPath = QStringLiteral("cached_voices/voice_1.m4a");
    // A fixed local time, because the name of the saved file is made from it: 2024-03-05 14:07:09
    // becomes velm_voice_2024-03-05_14-07-09.m4a.
    voice.createdAt = core::DateTime::local(2024, 3, 5, 14, 7, 9);
    db().insert(voice);
    open();
    int progressShown = 0;
    // The progress dialog opens and closes while the test waits, so it cannot be looked up
    // afterwards. Each change that finds a dialog open is counted instead.
    QObject::connect(&dialogs, &DialogService::changed, [&]() { progressShown += dialogs.currentHandle() != 0; });
    const struct {
        bool fileStays;
        const char* notice;
        const char* action;
        SnackTone tone;
    } cases[] = {
        {true, "Voice saved to Downloads/velm", "Show in folder", SnackTone::Success},
        {false, "Failed to save voice: Voice file not found", "", SnackTone::Error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notice);
        // Written anew in each pass, so both menus open on a note whose file exists.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("voice bytes");
        f.close();
        const chat::Message m = db().getMessageById(testId('m', 1)).value();
        screen->messageActions().openMenu(m, false, QRectF(40, 300, 200, 40), QSizeF(720, 1100));
        // Removed between opening the menu and choosing the entry, so the entry is still on offer
        // and the failure comes from the copy itself.
        if (!c.fileStays) QFile::remove(file);
        progressShown = 0;
        // The notice from the pass before has to go first, or the wait below would end at once on
        // the old text.
        snacks.hide();
        screen->messageActions().menu().choose(QStringLiteral("save_voice"));
        // The copy runs on a worker.
        ASSERT_TRUE(test::waitUntil([&] {
            // Pumped inside the wait because the worker's result comes back through events, and
            // the dialog and the notice may need frames to follow it.
            pump();
            return snacks.visible();
        }));
        EXPECT_EQ(snacks.text(), QString::fromUtf8(c.notice));
        EXPECT_EQ(snacks.actionLabel(), QString::fromUtf8(c.action));
        EXPECT_EQ(snacks.tone(), c.tone);
        EXPECT_GT(progressShown, 0) << "a progress dialog while the copy runs";
        EXPECT_EQ(dialogs.currentHandle(), 0) << "and closed after it";
    }
    // This is the copy from the first pass; the second had no file to copy. The name comes from
    // the message's time, not from the cached file's name.
    EXPECT_TRUE(QFileInfo(dirs.folders()->downloads() + "/velm/velm_voice_2024-03-05_14-07-09.m4a").isFile());
}
