// The conversation screen's view over a real session: a group conversation drawn from the
// database with its day labels, the "New messages" divider and every status mark, a text
// with a mention, Hebrew and an emoji typed and sent through the composer, and no warning.
// With VELM_SCREENSHOT_DIR set it writes chat-screen-light.png and chat-screen-dark.png
// there (scripts/screenshots-chat-screen runs it under Xvfb).
#include "tests/support/event_wait.h"
#include "tests/support/qt_warning_capture.h"
#include "tests/support/stepped_animations.h"
#include "tests/support/temp_dir.h"
#include "tests/support/event_wait.h"
#include "tests/support/task_runner.h"
#include "core/async.h"
#include "core/clock.h"
#include "tests/velm_chat/services/media/fake_audio_engine.h"
#include "tests/velm_rodavuz/support/drawn_colour.h"
#include "tests/velm_rodavuz/support/named_item.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "tests/velm_rodavuz/support/url_open_recorder.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/chat/chat_screen_selection.h"

#include "tests/velm_chat/providers/provider_fixture.h"
#include "velm_chat/providers/audio_playback_provider.h"
#include "velm_chat/services/media/voice_message_manager.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/group_sender_cache.h"
#include "velm_rodavuz/main/root_view.h"
#include "velm_rodavuz/screens/chat/bubbles/bubble_timestamp.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/chat_message_rows.h"
#include "velm_rodavuz/screens/chat/in_chat_search.h"
#include "velm_rodavuz/screens/chat/media_gallery.h"
#include "velm_rodavuz/screens/chat/composer/emoji_panel_view_model.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/screens/chat/reaction_emoji_sheet.h"
#include "velm_rodavuz/screens/chat/reply_thread_sheet.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/screens/home/desktop_layout.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/services/stall_monitor.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QAccessible>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QQuickWindow>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <functional>
#include <memory>

using namespace velm;
using namespace velm::app;
using test::kChat1;
using test::kOwnerA;
using test::testId;

namespace {

// The QML source that show() and TheListMakesOnlyTheRowsItKeeps build the screen from. The word
// "model" has to match the key under which they pass the ChatScreenState in the property map,
// beside "colors"; a changed name here needs the same change in both maps.
const QByteArray kFrame = test::themedScreenFrame("ChatScreen", "model");

// A task that awaits nothing, so it is already finished with true when the caller gets it. It
// stands in for the sending and the reaction services, which lets the tests run on without any
// transfer.
QCoro::Task<bool> accepted() { co_return true; }
// Like accepted(), but with the answer chosen by the test, so that one test can go through a
// service's success and its failure. The flag is taken by value and so lives in the coroutine's
// own frame.
QCoro::Task<bool> answeredWith(bool ok) { co_return ok; }
QCoro::Task<> done() { co_return; }

using test::findNamed;

// A group of four members with ten stored messages, numbered 1 to 10 from the oldest. Messages 2,
// 3, 6, 7 and 8 are the user's own, 1, 9 and 10 are from user 1, 4 from user 2 and 5 from user 3;
// the tests name them by these numbers through testId('m', n). A test opens the state with open(),
// draws it with show(), and lets work and frames pass with pump().
class ChatScreenViewTest : public test::ProviderTest {
protected:
    // The process-wide helpers are set before anything is stored or opened: warnings are caught
    // from the start, the frame scheduler is this fixture's own, drafts belong to the test's
    // account and no chat has a remembered reading place. The destructor has to undo what points
    // into the fixture.
    ChatScreenViewTest() {
        qtWarnings.install();
        qtWarnings.clear();
        FrameScheduler::install(&frames);
        DraftService::instance().init(chat::AccountId(kOwnerA));
        // Reading places are kept outside the fixture. One left by an earlier test for the same
        // chat id would open the conversation at an old row, and the tests that count on the
        // newest rows being in view would fail.
        scroll_anchor::forgetAll();
        // Names in Latin, Hebrew and Arabic letters, so the rows, the mentions and the notices are
        // drawn with text of both directions.
        const QList<std::pair<int, QString>> people{{1, QStringLiteral("Ann Lee")}, {2, QStringLiteral("נועה כהן")},
                                                    {3, QStringLiteral("عمر خالد")}};
        QStringList members{kOwnerA};
        for (const auto& [n, name] : people) {
            db().upsertUser(chat::UsersCompanion::insert(testId('u', n), QStringLiteral("user%1").arg(n), name, "system"));
            members << testId('u', n);
            // The sender cache outlives a test's database. Without this a name read by an earlier
            // test under the same id could be drawn in place of the one just stored.
            chat::GroupSenderCache::evictUser(testId('u', n));
        }
        auto group = chat::ChatsCompanion::insert(kChat1, "group", chat::idListJson(members), "{}", "[]", "{}");
        group.name = QStringLiteral("Class 3B parents");
        // Two unread, which are messages 9 and 10 at the end of the list below. open() writes the
        // count again for each opening, so this value matters only until then.
        group.unreadCount = 2;
        db().createChat(group);
        // Times are offsets in seconds from now, not fixed dates. The first three messages lie
        // more than a day back, 3000 to 2880 seconds beyond it, so the conversation spans more
        // than one day and needs day labels; messages 2 and 3 are 20 seconds apart and from one
        // sender.
        const qint64 day = 24 * 3600;
        add(testId('u', 1), "Good morning! Is the trip to the science museum still on for Friday?", "read", -day - 3000);
        add(kOwnerA, "Yes, the bus leaves at 8:15 from the main gate.", "read", -day - 2900);
        add(kOwnerA, "Please bring the signed forms.", "read", -day - 2880);
        add(testId('u', 2), "מעולה, תודה! אני אביא את הטפסים החתומים מחר.", "read", -5400);
        add(testId('u', 3), "شكراً للتنظيم! سأكون هناك في الموعد.", "read", -4800);
        // A mention is stored by the member's id in the form @[id]; the name is put in only when
        // the row is drawn. Messages 6, 7 and 8 also bring the states delivered, sent and failed
        // among the user's own rows.
        add(kOwnerA, "@[" + testId('u', 2) + "] lunch is provided, only water bottles 💧", "delivered", -3600);
        add(kOwnerA, "🎉🚌", "sent", -3500);
        add(kOwnerA, "I can drive two more kids if needed", "failed", -3000);
        add(testId('u', 1), "Lovely, thank you!", "delivered", -1200);
        add(testId('u', 1), "Who can bring snacks?", "delivered", -1100);
        settle();
        // The send service answers true and does nothing else: no status is written back. That is
        // why a text sent in a test is still pending when it is checked.
        services.sendText = [](QString, QString, chat::MessageService::SendOptions) { return accepted(); };
    }
    // The scheduler installed in the constructor is a member of this fixture, so the global
    // pointer must be cleared before the members go. Members of a derived fixture, such as an open
    // state or a view, are already gone when this body runs.
    ~ChatScreenViewTest() override {
        FrameScheduler::install(nullptr);
        DraftService::instance().init(std::nullopt);
        qtWarnings.restore();
    }

    // Stores one text. The same counter gives the id and the sequence number, so the newest stored
    // message is testId('m', sequence). Deleting the messages does not reset the counter: after
    // the ten of the constructor the next one is number 11, unless a fixture sets it back to 0.
    void add(const QString& sender, const QString& text, const char* status, qint64 secondsFromNow) {
        ++sequence;
        auto m = chat::MessagesCompanion::insert(testId('m', sequence), kChat1, sender, "text", status, "{}", "[]", "[]");
        m.content = text;
        m.sequenceNumber = sequence;
        m.createdAt = core::DateTime::now().addSeconds(secondsFromNow);
        db().insert(m);
    }
    // A message arriving now from the sender; the caller gives its content and stores it.
    chat::MessagesCompanion arrival(const QString& sender, const char* type) {
        // Counted here although nothing is stored yet, so the caller may name the message by
        // testId('m', sequence) right after this call. The caller may still change any field, the
        // time included, before the insert.
        ++sequence;
        auto m = chat::MessagesCompanion::insert(testId('m', sequence), kChat1, sender, type, "read", "{}", "[]", "[]");
        m.sequenceNumber = sequence;
        m.createdAt = core::DateTime::now();
        return m;
    }
    // Each opening finds its unread messages (the one before marked them read).
    std::unique_ptr<ChatScreenState> open(int unread = 2, bool inSplitView = false) {
        // Written straight into the table, past the providers, before the state is made, because
        // the state reads the count as it opens. The divider's place follows from it: with 2
        // unread it stands at row 1 and with 30 at row 29, rows being counted from the newest at
        // 0.
        db().execute("UPDATE chats SET unread_count = ?", {qint64(unread)});
        ChatScreenConfig c;
        c.contactName = QStringLiteral("Class 3B parents");
        c.chatId = kChat1;
        c.groupId = kChat1;
        c.isGroup = true;
        c.inSplitView = inSplitView;
        // The services and the dialogs pointer are handed over here, so a test that replaces
        // sendText or wants links to open must set them before it calls open(). The state works
        // with the fixture's scope, navigator, snack bars and scheduler and has to go before them.
        auto state =
            std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames, dialogs}, c, services);
        // The first page of messages is read by tasks and timers; without these rounds the caller
        // would see a state that has no rows yet.
        pump();
        return state;
    }
    // Lets everything that is due happen: stored changes reach the providers, work waiting for a
    // drawn frame runs, and queued events are delivered. Each of the three can set off the others,
    // so a single round would stop halfway; six rounds are made whether or not they are needed.
    void pump() {
        for (int i = 0; i < 6; ++i) {
            settle();
            frames.frameDrawn();
            QCoreApplication::processEvents();
        }
    }
    // Builds the screen in the window at the given size and draws it until its rows stand. The
    // result is null when the QML could not be made, so callers assert on it first. The engine,
    // window, colours and state must all outlive the returned object, whose bindings read them.
    std::unique_ptr<QObject> show(QQmlEngine& engine, QQuickWindow& window, ThemeColors& colors, ChatScreenState& state,
                                  QSize size = QSize(720, 1100)) {
        std::unique_ptr<QObject> object = test::showThemedScreen(
            engine, window, kFrame,
            {{"model", QVariant::fromValue<QObject*>(&state)}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
            size);
        if (!object) return object;
        // Grabbing the window lays the items out and renders them even in a window nobody sees.
        // Rows built by one grab can ask for more work, which pump() runs and the next grab then
        // draws, so one frame is not enough.
        for (int frame = 0; frame < 3; ++frame) {
            window.grabWindow();
            pump();
        }
        return object;
    }
    // Frames drawn until done answers true, for at most 5 s.
    bool framesUntil(QQuickWindow& window, const std::function<bool()>& done) {
        // The condition does the drawing itself: each poll renders a frame, runs what it set off,
        // and only then asks. A caller's check therefore sees the state after a whole frame, and
        // the answer is false when the five seconds run out.
        return test::waitUntil(
            [&] {
                window.grabWindow();
                pump();
                return done();
            },
            5000);
    }
    // A mention, Hebrew and an emoji, typed and sent.
    void compose(ChatScreenState& state) {
        MessageInputViewModel& input = state.composer();
        // The lone "@" with the caret behind it opens the list of members; its first entry is user
        // 1, which is what the caller looks for in the stored text.
        input.fieldEdited(QStringLiteral("@"), 1);
        input.selectMention(0);
        // The text is read back from the composer because picking the mention has changed it: it
        // now holds the member's name and a space. The rest is put behind that, so the mention
        // itself is left untouched and is still sent by its id.
        const QString text = input.text() + QStringLiteral("תודה רבה 🙏");
        input.fieldEdited(text, int(text.size()));
        // A failed ASSERT here leaves only compose(), not the test that called it; the test then
        // goes on and fails at its own row checks.
        ASSERT_TRUE(input.submit());
    }

    FrameScheduler frames;
    Navigator navigator;
    SnackBarHost snacks;
    // Asks before a tapped link opens; none: links do not open.
    DialogService* dialogs = nullptr;
    ChatScreenServices services;
    // The number of the newest message made by add() or arrival(), used for its id and its
    // sequence number alike.
    int sequence = 0;
    test::QtWarningCapture qtWarnings;
};

TEST_F(ChatScreenViewTest, DrawsTheConversationAndSendsFromTheComposer) {
    auto state = open();
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, *state);
    ASSERT_TRUE(view);
    EXPECT_EQ(state->messageArea(), QStringLiteral("list"));
    EXPECT_EQ(state->rows().rowCount(), 10);
    // Rows run from the newest: row 0 is message 10 and row 1 is message 9, the older of the two
    // unread ones, so the divider belongs to row 1.
    EXPECT_EQ(state->unreadDividerRow(), 1);

    compose(*state);
    pump();
    window.grabWindow();
    // The sent text takes row 0 and every older row moves up by one, from 10 rows to 11.
    ASSERT_EQ(state->rows().rowCount(), 11);
    auto* sent = qobject_cast<MessageBubbleViewModel*>(state->rows().bubbleAt(0));
    ASSERT_NE(sent, nullptr);
    EXPECT_TRUE(sent->isPending());
    // What is stored keeps the mention as the member's id, while the drawn body below has the
    // name. Depending on the text the body is given as plain text or as markup, so either may hold
    // it.
    EXPECT_TRUE(sent->message().content->startsWith(QStringLiteral("@[") + testId('u', 1) + "]"));
    EXPECT_TRUE(sent->bodyPlain().contains(QStringLiteral("@Ann Lee")) || sent->bodyHtml().contains(QStringLiteral("Ann Lee")));
    // Every own row shows its delivery state.
    QStringList marks;
    // bubbleAt() gives a plain object, so the cast is tested before the row is read; rows of other
    // members are left out because only own rows carry a delivery mark.
    for (int row = 0; row < state->rows().rowCount(); ++row)
        if (auto* b = qobject_cast<MessageBubbleViewModel*>(state->rows().bubbleAt(row)); b && b->isMe()) marks << b->statusMark();
    EXPECT_TRUE(marks.contains(statusMarkName(StatusMark::send)));
    EXPECT_TRUE(marks.contains(statusMarkName(StatusMark::readDot)));
    // The view goes before the state it is bound to, and before the warnings are read, so a
    // binding that complains while the screen is taken down is counted as well.
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The colours are checked on each run; only writing the picture depends on the environment
// variable. Both passes open the same stored conversation, and each takes a fresh state, engine
// and window.
TEST_F(ChatScreenViewTest, ScreenshotsInBothThemes) {
    const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        auto state = open();
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        auto view = show(engine, window, colors, *state);
        ASSERT_TRUE(view);
        // Only the light pass sends a text. It becomes the newest row and moves message 10 from
        // row 0 to row 1, which is why the bubbles below are looked up by message id and not by
        // row.
        if (!dark) compose(*state);
        pump();
        window.grabWindow();
        pump();
        const QImage image = window.grabWindow();
        ASSERT_FALSE(image.isNull());
        // The page beside the rows, the composer's bar, and an own and another's bubble, each
        // in the theme's colour.
        auto* root = qobject_cast<QQuickItem*>(view.get());
        QQuickItem* list = findNamed(root, QStringLiteral("messageList"));
        ASSERT_NE(list, nullptr);
        // Two points in from the list's left edge there is only the page, as the bubbles keep a
        // margin there. In the same way a point four above the window's bottom lies in the
        // composer's bar and not in its field.
        EXPECT_TRUE(test::drawnInColour(image, list, QPointF(2, list->height() / 2), colors.background()));
        EXPECT_TRUE(test::drawnInColour(image, window.contentItem(), QPointF(2, window.height() - 4), colors.surface()))
            << "the composer's bar";
        const struct {
            int n;
            bool own;
        } rows[] = {{3, true}, {10, false}};
        for (const auto& r : rows) {
            const QString id = testId('m', r.n);
            MessageBubbleViewModel* bubble = nullptr;
            for (int row = 0; row < state->rows().rowCount(); ++row)
                if (auto* b = qobject_cast<MessageBubbleViewModel*>(state->rows().bubbleAt(row)); b && b->messageId() == id) {
                    bubble = b;
                }
            ASSERT_NE(bubble, nullptr);
            EXPECT_EQ(bubble->isMe(), r.own);
            QQuickItem* frame = findNamed(root, QStringLiteral("bubbleFrame_") + id);
            // Six points in and halfway down is the bubble's padding, clear of the text, so the
            // pixel is the bubble's own fill. The ternary only keeps a missing frame from being
            // read for its height.
            EXPECT_TRUE(test::drawnInColour(image, frame, QPointF(6, frame ? frame->height() / 2 : 0), bubble->background()));
        }
        // Compares with the other theme's page colour. If both themes had the same one, the checks
        // above would pass in either and would prove nothing about the theme in use.
        EXPECT_NE(colors.background(), dark ? AppTheme::light().background : AppTheme::dark().background);
        if (!out.isEmpty()) {
            QDir().mkpath(out);
            const QString file =
                QDir(out).filePath(dark ? QStringLiteral("chat-screen-dark.png") : QStringLiteral("chat-screen-light.png"));
            EXPECT_TRUE(image.save(file)) << file.toStdString();
        }
        // Torn down in this order for the next pass: the view, then the state it reads, then a
        // pump so that work queued by their going is over before the chat is opened again.
        view.reset();
        state.reset();
        pump();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// 500 hits on screen: the list builds the bubbles of the rows it draws, not all of them.
TEST_F(ChatScreenViewTest, TheSearchListBuildsOnlyTheHitsItDraws) {
    // Times from 900 down to 401 seconds ago, all later than the fixture's own messages, so the
    // order by time agrees with the order by number. None of the ten fixture texts holds "little",
    // so the search must find exactly these 500.
    for (int i = 0; i < 500; ++i) add(testId('u', 1), "a little note", "delivered", -900 + i);
    auto state = open(0);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, *state, QSize(720, 900));
    ASSERT_TRUE(view);
    InChatSearch& search = state->search();
    search.enter();
    search.setQuery(QStringLiteral("little"));
    // The search waits for a pause in the typing on the test's clock, which moves only when told
    // to. Without this step the query would never run, however long the wait below.
    clock.clock.advance(InChatSearch::kDebounceMs);
    ASSERT_TRUE(test::waitUntil([&] { return search.results().rowCount() > 0; }));
    for (int frame = 0; frame < 3; ++frame) {
        window.grabWindow();
        pump();
    }
    ChatMessageRows& rows = search.results();
    EXPECT_EQ(search.matchCount(), QStringLiteral("500 matches"));
    EXPECT_EQ(rows.rowCount(), 500);
    auto* list = view->findChild<QQuickItem*>(QStringLiteral("inChatSearchHits"));
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->isVisible());
    // The model counts the bubble objects it was asked for. A view that read a bubble for each of
    // the 500 rows would show up here even though it draws the same picture; more than 0 makes
    // sure the list was really drawn.
    const int drawn = rows.bubblesMade();
    EXPECT_GT(drawn, 0);
    EXPECT_LT(drawn, 60) << "only the rows in and near the viewport are built";
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// Every row the list makes at an opening and at a far jump is a row it keeps: a row
// measured before its columns were placed, or a screen of rows made at the list's start
// for a window the jump then places elsewhere, is made and let go in the same turn.
TEST_F(ChatScreenViewTest, TheListMakesOnlyTheRowsItKeeps) {
    for (int i = 0; i < 400; ++i) add(testId('u', 1 + i % 2), "a little note", "delivered", -900 + i);
    const int newest = sequence;
    {
        // The state, engine and window live in this inner block so that they are gone before the
        // warnings are read at the end of the test, and anything said while they go is counted.
        auto opened = open(0);
        ChatScreenState& state = *opened;
        ThemeColors colors;
        QQmlEngine engine;
        QQuickWindow window;
        // The window is shown and exposed before the screen exists, and the screen is made by hand
        // below instead of by show(): the watcher has to be in place before the first row is
        // built.
        window.resize(720, 900);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Every row the list makes is parented to its content item, watched from before the
        // screen's first rows.
        QSet<QQuickItem*> made;
        QQuickItem* content = nullptr;
        // Connects to the list's content item and notes every row that ever appears under it. Only
        // the pointers are kept and counted; they are never followed, because a row that was let
        // go may already be deleted.
        const auto watch = [&](QObject* screen) {
            QQuickItem* list = findNamed(qobject_cast<QQuickItem*>(screen), QStringLiteral("messageList"));
            ASSERT_NE(list, nullptr);
            content = list->property("contentItem").value<QQuickItem*>();
            QObject::connect(content, &QQuickItem::childrenChanged, content, [&] {
                for (QQuickItem* row : content->childItems()) made.insert(row);
            });
        };
        const auto kept = [&] {
            const QList<QQuickItem*> rows = content->childItems();
            return QSet<QQuickItem*>(rows.begin(), rows.end());
        };
        // Looks a message up by the key of its row and not by its row number, since the number of
        // a message changes when the window of loaded rows moves.
        const auto shows = [&](const QString& id) {
            for (const auto& p : state.visiblePositions())
                if (p.index >= 0 && p.index < state.rows().rowCount() &&
                    state.rows().keyAt(p.index) == QStringLiteral("display_") + id)
                    return true;
            return false;
        };
        // Inside this test the name hides the fixture's frame scheduler; the scheduler is still
        // the one that pump() uses.
        const auto frames = [&](const std::function<bool()>& done) { return framesUntil(window, done); };
        QQmlComponent component(&engine);
        component.setData(test::qmlRoomImports() + kFrame,
                          QUrl(QStringLiteral("qrc") + qmlResourceFolder() + QStringLiteral("/Frame.qml")));
        // Sized before its bindings run, as a loader sizes the screen it makes.
        const QVariantMap properties{{"model", QVariant::fromValue<QObject*>(&state)},
                                     {"colors", QVariant::fromValue<QObject*>(&colors)},
                                     {"width", 720},
                                     {"height", 900}};
        // Creation is split in two. beginCreate makes the objects with their bindings still
        // unevaluated, so the list can be found and watched and the size set; completeCreate then
        // runs the bindings, and the list makes its first rows under the watcher's eye.
        std::unique_ptr<QObject> frame(component.beginCreate(engine.rootContext()));
        ASSERT_TRUE(frame) << component.errorString().toStdString();
        component.setInitialProperties(frame.get(), properties);
        watch(frame.get());
        component.completeCreate();
        qobject_cast<QQuickItem*>(frame.get())->setParentItem(window.contentItem());
        ASSERT_TRUE(frames([&] { return shows(testId('m', newest)); }));
        // More than ten rows show that a full screen of rows was laid out. Without it the bound
        // below could be met by a list that had drawn almost nothing.
        EXPECT_GT(kept().size(), 10);
        // Compares all rows ever made with those still there. If a screen of rows were built,
        // dropped and built again, the number made would be near twice the number kept; one spare
        // row is allowed.
        EXPECT_LE(made.size(), kept().size() + 1) << "the opening made " << made.size() << " rows";

        // Far older than the window read at the opening: the rows are read around it.
        const QSet<QQuickItem*> before = made;
        const QString far = testId('m', newest - 300);
        // There are 410 messages, so the target is number 110, well outside the newest page. The
        // set taken just before the call lets the rows made by this jump be told from those of the
        // opening.
        state.scrollToMessage(far);
        ASSERT_TRUE(frames([&] { return !state.isJumpingToMessage() && shows(far); }));
        EXPECT_FALSE(state.rowsAwaitPlacing());
        EXPECT_FALSE(shows(testId('m', newest)));
        // The difference of the two sets is what the jump alone has made. Rows built first at the
        // newest end and then thrown away would be counted here beside the ones kept around the
        // target.
        const qsizetype jumped = (made - before).size();
        EXPECT_LE(jumped, kept().size() + 2) << "the far jump made " << jumped << " rows, none at the window's newest end";
        frame.reset();
        opened.reset();
        pump();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

TEST_F(ChatScreenViewTest, ALongUnreadStretchOpensWithTheDividerInView) {
    // Forty new messages, of which the last thirty are unread. That is more than one screen holds,
    // so the oldest unread one, at row 29, can be in view only if the list has left the newest
    // rows.
    for (int i = 0; i < 40; ++i) add(testId('u', 1), "a long day of messages", "delivered", -600 + i);
    auto opened = open(30);
    ChatScreenState& state = *opened;
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, state);
    ASSERT_TRUE(view);
    for (int i = 0; i < 3; ++i) {
        window.grabWindow();
        pump();
    }
    const int divider = state.unreadDividerRow();
    ASSERT_EQ(divider, 29);
    bool shown = false;
    // The divider is drawn with its row, so it is enough that the row is among the visible ones,
    // wherever on the screen it stands.
    for (const auto& p : state.visiblePositions()) shown = shown || p.index == divider;
    EXPECT_TRUE(shown) << "the list moved up to the divider";
    EXPECT_TRUE(state.showScrollToBottomButton());
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The scroll-to-bottom button from far up the conversation lands on the newest row, however
// far the rows between were only estimated when the scroll began.
// The built rows of a message list whose height is not that of the parts they show, as
// "index: height for shown".
QStringList rowsOfStaleHeight(QQuickItem* list) {
    QStringList out;
    for (QQuickItem* row : list->property("contentItem").value<QQuickItem*>()->childItems()) {
        // A row out of view (the current one the list keeps) hides its parts with it.
        if (row->property("index").toInt() < 0 || !row->isVisible()) continue;
        // Adds up the heights of the parts the row shows. A row's height must equal this sum: a
        // row of 90 whose day label of 30 was just hidden while its bubble takes 60 is reported as
        // "90 for 60". Half a point is left for rounding.
        qreal shown = 0;
        for (QQuickItem* part : row->childItems())
            if (part->isVisible()) shown += part->height();
        // Nothing shown: a row the list keeps out of view with its parts hidden.
        if (shown > 0 && std::abs(shown - row->height()) > 0.5)
            out << QStringLiteral("%1: %2 for %3").arg(row->property("index").toInt()).arg(row->height()).arg(shown);
    }
    return out;
}

// Each third text is 132 characters long and the others are one word, in a low window of 600, so
// the list cannot tell from the rows it has built how high the others are. The target of the last
// scroll is thus known only roughly when it starts.
TEST_F(ChatScreenViewTest, ScrollingToTheBottomFromFarUpReachesTheNewestRow) {
    for (int i = 0; i < 60; ++i)
        add(testId('u', 1 + i % 2), i % 3 ? QStringLiteral("short") : QString("a longer line of text ").repeated(6),
            "delivered", -600 + i);
    auto opened = open(0);
    ChatScreenState& state = *opened;
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, state, QSize(720, 600));
    ASSERT_TRUE(view);
    const auto shows = [&](int index) {
        for (const auto& p : state.visiblePositions())
            if (p.index == index) return true;
        return false;
    };
    const auto settleFrames = [&](const std::function<bool()>& done) { return framesUntil(window, done); };
    ASSERT_TRUE(settleFrames([&] { return shows(0); }));
    // The window's oldest row: older pages read in meanwhile come above it, and the list
    // stays on it.
    const int oldest = state.rows().rowCount() - 1;
    state.jumpTo(oldest, 1.0);
    // Waits for three things at once: the newest row out of view, the old row in view, and at
    // least one more row read in behind it. The height check below has no meaning before that,
    // because the day label moves only when an older row comes.
    ASSERT_TRUE(settleFrames([&] { return !shows(0) && shows(oldest) && state.rows().rowCount() > oldest + 1; }));
    // The day's label went from the window's oldest row to an older one: the row it left is
    // no taller than what it still shows.
    QQuickItem* list = findNamed(qobject_cast<QQuickItem*>(view.get()), QStringLiteral("messageList"));
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(rowsOfStaleHeight(list).isEmpty()) << rowsOfStaleHeight(list).join(", ").toStdString();

    state.scrollToBottom(true);
    EXPECT_TRUE(settleFrames([&] { return shows(0); })) << "the newest row is in view";
    view.reset();
}

// The first shown item under `item` that draws a text holding the needle.
QQuickItem* shownText(QQuickItem* item, const QString& needle) {
    // Searches depth first and drops a hidden item with everything under it. Items of zero width
    // or height do not count as drawn. For rich text the property holds markup, so a needle can
    // also be found in a link's address, as "velm-read-more:" is in the tests below.
    if (!item || !item->isVisible()) return nullptr;
    const QVariant text = item->property("text");
    if (text.typeId() == QMetaType::QString && text.toString().contains(needle) && item->width() > 0 &&
        item->height() > 0)
        return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = shownText(child, needle)) return found;
    return nullptr;
}

// A false answer does not mean that the text is absent from the tree, only that no shown item with
// a size holds it; the checks for raw JSON below rely on this meaning.
bool drawsText(QQuickItem* item, const QString& needle) { return shownText(item, needle) != nullptr; }

// Shown items under `item` of the given class or a type built on it.
QList<QQuickItem*> shownOfType(QQuickItem* item, const char* type) {
    // The class is matched through the meta-object, so types derived in QML or C++ are found too.
    // Asking for QQuickTextEdit therefore also returns the composer's text area, which is built on
    // it; callers that want bubbles filter by the text.
    QList<QQuickItem*> out;
    if (!item || !item->isVisible()) return out;
    if (item->inherits(type)) out << item;
    for (QQuickItem* child : item->childItems()) out << shownOfType(child, type);
    return out;
}


// The mini player bars float over every screen under the window's top: while one shows, the
// conversation's rows start under it instead of lying beneath it.
TEST_F(ChatScreenViewTest, TheMessageListMovesBelowTheVoiceNotesMiniPlayer) {
    // The engine is a fake that reports a length of ten seconds and plays nothing, but the note is
    // a real file with a few bytes in it, so playing has a path that exists.
    auto engines = test::FakeAudioEngine::install();
    engines->loadDuration = 10000;
    test::TempDir dir(false);
    const QString note = dir.file("note.m4a");
    {
        QFile file(note);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("voice");
    }
    auto state = open();
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, *state);
    ASSERT_TRUE(view);
    QQuickItem* list = findNamed(window.contentItem(), QStringLiteral("messageList"));
    ASSERT_NE(list, nullptr);
    // Measured anew on each call and in the window's coordinates, because the list's own position
    // is relative to its parent and may stay the same while the parent moves.
    const auto top = [&] { return list->mapToScene(QPointF(0, 0)).y(); };
    EXPECT_LT(top(), 56) << "no player: the rows right under the header";

    // Started without waiting for it to end, as the check has to run while the note is playing.
    // The list's top must go from less than 56 to at least 56 + 42 = 98; the wait allows for a bar
    // that slides in.
    core::start(chat::AudioPlayback::instance().playMessage(note, QStringLiteral("voice-1")), QStringLiteral("play"));
    EXPECT_TRUE(test::waitUntil([&] { return top() >= 56 + 42; }, 3000)) << top();

    // The playback, the voice manager and the engine factory are shared by the whole process. The
    // note is stopped and awaited, the view goes, and only then are the manager and the factory
    // put back, so that the next test starts without a player.
    test::runTask(chat::AudioPlayback::instance().stop());
    view.reset();
    chat::VoiceMessageManager::instance().resetForTests();
    chat::AudioEngine::setFactory(nullptr);
}

// A small picture on disk, as a received image's file.
QString writePicture(const QString& folder, int n, QColor color) {
    // One flat colour with a column of single white pixels at x = 10 + n * 30, so at 10, 40 and 70
    // for the three pictures. The flat colour lets a test compare the pixel in a tile's middle
    // with one near its corner.
    QImage image(320, 200, QImage::Format_RGB32);
    image.fill(color);
    for (int y = 0; y < 200; y += 20) image.setPixelColor(10 + n * 30, y, Qt::white);
    const QString path = QDir(folder).filePath(QStringLiteral("picture-%1.png").arg(n));
    image.save(path);
    return path;
}

// A conversation with one row of each special kind in place of the plain texts: a notice, a
// contact, a sticker, a run of three pictures, a reply, a very long text and a text of several
// lines.
class ChatScreenKindsViewTest : public ChatScreenViewTest {
protected:
    ChatScreenKindsViewTest() {
        // The ten messages go, but the counter stays at 10, so the nine stored here get the
        // numbers 11 to 19. The pictures are 14, 15 and 16.
        db().execute("DELETE FROM messages");
        // An offset in seconds and not a time: the rows below are stored from 900 to 540 seconds
        // before the present.
        const qint64 now = -900;
        row(testId('u', 1), "system", QStringLiteral(R"({"k":"group_member_added","by":"%1","added":["%2"]})")
                                          .arg(testId('u', 1), testId('u', 2)),
            now, [](auto& m) { m.isSystemMessage = true; });
        row(testId('u', 2), "contact", QStringLiteral(R"({"name":"Dana Levi","phones":["+972 50 123 4567"]})"), now + 60);
        row(testId('u', 3), "sticker", "sticker-pack/happy-bus", now + 120);
        const QList<QColor> colors{QColor("#4A90D9"), QColor("#E8A33D"), QColor("#5CB85C")};
        // The resolver has to know its folders before a stored media path can be looked up, so its
        // task is run to the end here, before any state is opened. The pictures are written under
        // the same application folder.
        runTask(chat::MediaPathResolver::initialize(), &clock.clock);
        const QString pictures = dirs.folders()->applicationSupport() + QStringLiteral("/cached_images");
        QDir().mkpath(pictures);
        for (int i = 0; i < 3; ++i) {
            const QString path = writePicture(pictures, i, colors[i]);
            // The three pictures are the user's own and one second apart, with nothing between
            // them, which is what makes them a single run. Their ids are kept oldest first, as the
            // run's caption and time bar are named after the first one.
            row(kOwnerA, "image", kCaptions[i], now + 180 + i, [path](auto& m) { m.mediaPath = path; });
            images << testId('m', sequence);
        }
        row(testId('u', 1), "text", "Thank you, that helps a lot!", now + 240, [](auto& m) {
            // No message with this number is stored, so the quote over the reply can only come
            // from the preview text saved with the reply itself.
            m.replyToMessageId = testId('m', 999);
            m.replyPreview = QStringLiteral("Please bring the signed forms by Thursday");
        });
        row(testId('u', 2), "text", kLongText, now + 300);
        row(kOwnerA, "text", QStringLiteral("First line of the list\nSecond line: water\nThird line: a hat"), now + 360);
        settle();
    }
    void row(const QString& sender, const char* type, const QString& content, qint64 at,
             const std::function<void(chat::MessagesCompanion&)>& more = {}) {
        // Stores a message of any type. The callback runs last, after content, number and time are
        // set, so it can add fields or replace any of them before the insert.
        ++sequence;
        auto m = chat::MessagesCompanion::insert(testId('m', sequence), kChat1, sender, type, "read", "{}", "[]", "[]");
        m.content = content;
        m.sequenceNumber = sequence;
        m.createdAt = core::DateTime::now().addSeconds(at);
        if (more) more(m);
        db().insert(m);
    }
    QStringList images;  // the run's, oldest first
    static inline const QStringList kCaptions{QStringLiteral("The bus at the gate"), QStringLiteral("Lunch in the park"),
                                              QStringLiteral("Everyone at the museum")};
    // Ninety sentences of 36 characters and a last one of 27, 3267 characters in all. The last
    // sentence appears only once and at the very end, so finding it proves that the text is shown
    // whole and not cut.
    const QString kLongText = QString(QStringLiteral("The museum trip plan, step by step. ")).repeated(90) +
                              QStringLiteral("And that is the whole plan.");
};

TEST_F(ChatScreenKindsViewTest, EveryKindOfRowIsDrawnInItsReadableForm) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        auto state = open(0);
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        // A window of 1850 is high enough for all the rows together. The checks below look through
        // the drawn items, and a list builds no items for rows far out of view.
        auto view = show(engine, window, colors, *state, QSize(720, 1850));
        ASSERT_TRUE(view);
        auto* root = qobject_cast<QQuickItem*>(view.get());
        // Nine messages are stored; the pictures 14 to 16 share one row, which leaves 9 - 2 = 7.
        EXPECT_EQ(state->rows().rowCount(), 7) << "the run of three images is one row";

        EXPECT_TRUE(drawsText(root, QStringLiteral("Ann Lee added נועה כהן"))) << "the notice's sentence";
        EXPECT_FALSE(drawsText(root, QStringLiteral("group_member_added"))) << "never the notice's JSON";
        EXPECT_TRUE(drawsText(root, QStringLiteral("Dana Levi"))) << "the contact card's name";
        EXPECT_FALSE(drawsText(root, QStringLiteral("\"phones\""))) << "never the card's JSON";
        EXPECT_FALSE(drawsText(root, QStringLiteral("sticker-pack/"))) << "never the sticker's address";
        // The sticker stands in its own 128 box, without a bubble.
        int stickers = 0;
        // A std::function and not a plain lambda, because it has to call itself for the children.
        // The width is part of the test: a sticker drawn at another size is not counted.
        std::function<void(QQuickItem*)> countStickers = [&](QQuickItem* item) {
            if (item->objectName().startsWith(QStringLiteral("sticker_")) && item->isVisible() && item->width() == 128)
                ++stickers;
            for (QQuickItem* child : item->childItems()) countStickers(child);
        };
        countStickers(root);
        EXPECT_EQ(stickers, 1);
        // The run is a grid of picture tiles; a tile draws no caption, the run draws its
        // captions under its tiles.
        QQuickItem* runCaption = findNamed(root, QStringLiteral("runCaption_") + images.front());
        ASSERT_NE(runCaption, nullptr);
        for (const QString& caption : kCaptions) {
            // shownText returns the first match in the whole screen. Its parent must be the run's
            // caption item, so a caption drawn in one of the tiles, which come as other items,
            // would be found out.
            QQuickItem* drawn = shownText(root, caption);
            ASSERT_NE(drawn, nullptr) << caption.toStdString();
            EXPECT_EQ(drawn->parentItem(), runCaption) << caption.toStdString();
        }
        int tiles = 0;
        std::function<void(QQuickItem*)> countTiles = [&](QQuickItem* item) {
            // The three tiles of 102 take 306 of the 312 that the bar above them is wide, which
            // leaves 6 for the gaps between them.
            if (item->objectName().startsWith(QStringLiteral("imageBox_")) && item->isVisible() && item->width() == 102)
                ++tiles;
            for (QQuickItem* child : item->childItems()) countTiles(child);
        };
        countTiles(root);
        EXPECT_EQ(tiles, 3) << "each image of the run shows its picture in a tile";
        // The run's time stands in a bar of its own above the tiles, 312 wide, on the own side.
        QQuickItem* bar = findNamed(root, QStringLiteral("groupTimeBar_") + images.front());
        ASSERT_NE(bar, nullptr);
        EXPECT_TRUE(bar->isVisible());
        EXPECT_EQ(bar->width(), 312);
        const QRectF barBox = bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height()));
        // Checks each picture box against the bar in scene coordinates: wholly below it and,
        // within half a point, between its left and right edges. The comparison needs scene
        // coordinates because the tiles and the bar have different parents.
        std::function<void(QQuickItem*)> tilesBelowTheBar = [&](QQuickItem* item) {
            if (item->objectName().startsWith(QStringLiteral("imageBox_")) && item->isVisible()) {
                const QRectF tile = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
                EXPECT_GE(tile.top(), barBox.bottom());
                EXPECT_GE(tile.left(), barBox.left() - 0.5);
                EXPECT_LE(tile.right(), barBox.right() + 0.5);
            }
            for (QQuickItem* child : item->childItems()) tilesBelowTheBar(child);
        };
        tilesBelowTheBar(root);
        EXPECT_TRUE(drawsText(bar, formatBubbleTimestamp(db().getMessageById(images.back())->createdAt)))
            << "the newest picture's time";
        EXPECT_TRUE(drawsText(root, QStringLiteral("Please bring the signed forms by Thursday"))) << "the quote";
        EXPECT_TRUE(drawsText(root, QStringLiteral("velm-read-more:")));
        QQuickItem* groupDisc = findNamed(root, QStringLiteral("headerGroupAvatar"));
        ASSERT_NE(groupDisc, nullptr);
        EXPECT_TRUE(groupDisc->isVisible()) << "a group's header shows the group's own disc";
        bool selectable = false;
        // The composer's field is among the items found here as well, so the text is compared too.
        // One item that holds the text and lets the mouse select is enough.
        for (QQuickItem* text : shownOfType(root, "QQuickTextEdit"))
            selectable = selectable || (text->property("text").toString().contains(QStringLiteral("Second line")) &&
                                        text->property("selectByMouse").toBool());
        EXPECT_TRUE(selectable) << "the multi-line text is drawn selectable";

        const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        pump();
        QImage image = window.grabWindow();
        if (!out.isEmpty()) image.save(QDir(out).filePath(QStringLiteral("chat-screen-kinds-%1.png").arg(theme)));
        // The run's tiles are cut to corners of 8: two pixels in from a corner the picture is
        // not drawn yet (a corner of 4 would draw it there).
        const qreal ratio = image.devicePixelRatio();
        for (const QString& id : images) {
            QQuickItem* tile = findNamed(root, QStringLiteral("imageBox_") + id);
            ASSERT_NE(tile, nullptr);
            const QRectF box = tile->mapRectToScene(QRectF(0, 0, tile->width(), tile->height()));
            const QColor middle = image.pixelColor((box.center() * ratio).toPoint());
            // Two points in from both edges lies outside a corner of radius 8: the distance to the
            // arc's centre at (8, 8) is about 8.5. With a radius of 4 the distance to (4, 4) would
            // be about 2.8, inside the picture, and the pixel would match the middle.
            const QColor corner = image.pixelColor(((box.topLeft() + QPointF(2, 2)) * ratio).toPoint());
            EXPECT_NE(corner.rgb(), middle.rgb()) << "the tile of " << id.toStdString() << " is drawn into its corner";
        }

        // A tap on "Read more", at the end of the cut text's last line, opens the whole text over the list.
        QQuickItem* preview = shownText(root, QStringLiteral("velm-read-more:"));
        ASSERT_NE(preview, nullptr);
        EXPECT_LE(preview->property("lineCount").toInt(), 20) << "the cut text keeps to twenty lines";
        // Asks the text item where a character near its end is drawn. Four back from the end falls
        // within the label, so the click hits the link itself and not the empty rest of the line.
        QRectF label;
        QMetaObject::invokeMethod(preview, "positionToRectangle", Q_RETURN_ARG(QRectF, label),
                                  Q_ARG(int, preview->property("length").toInt() - 4));
        QTest::mouseClick(&window, Qt::LeftButton, {}, preview->mapToScene(label.center()).toPoint());
        pump();
        window.grabWindow();
        QQuickItem* sheet = findNamed(root, QStringLiteral("longMessageView"));
        ASSERT_NE(sheet, nullptr);
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_TRUE(drawsText(sheet, QStringLiteral("And that is the whole plan."))) << "the text in full";
        const QList<QQuickItem*> full = shownOfType(sheet, "QQuickTextEdit");
        ASSERT_EQ(full.size(), 1);
        const QColor ink = full.front()->property("color").value<QColor>();
        const QColor paper = sheet->property("color").value<QColor>();
        // Compares the lightness of the text with that of the sheet. More than half of the scale
        // apart holds for dark on light and for light on dark, so the same check serves both
        // themes.
        EXPECT_GT(std::abs(ink.lightnessF() - paper.lightnessF()), 0.5)
            << "readable: " << ink.name().toStdString() << " on " << paper.name().toStdString();
        image = window.grabWindow();
        if (!out.isEmpty()) image.save(QDir(out).filePath(QStringLiteral("chat-screen-long-message-%1.png").arg(theme)));
        state->closeLongMessage();
        pump();
        // The sheet is hidden and not destroyed when it closes, so the pointer found above is
        // still good here.
        EXPECT_FALSE(sheet->isVisible());
        view.reset();
        state.reset();
        pump();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// Shift+Enter in the composer puts the line break at the caret, and the break is sent.
// Thousands of rows of very different heights: long texts, pictures of three shapes, notices
// and short lines.
class ChatScreenFarJumpViewTest : public ChatScreenViewTest {
protected:
    static constexpr int kRows = 3000;
    // Message n is made in the pass i = n - 1, as the counter is set back to 0. The kind follows
    // from i % 5: a text of varying length, a picture, a notice, a single "ok", and three short
    // lines. Neighbouring rows therefore differ strongly in height.
    ChatScreenFarJumpViewTest() {
        db().execute("DELETE FROM messages");
        sequence = 0;
        runTask(chat::MediaPathResolver::initialize(), &clock.clock);
        const QString folder = dirs.folders()->applicationSupport() + QStringLiteral("/cached_images");
        QDir().mkpath(folder);
        const QList<QSize> shapes{{320, 200}, {200, 640}, {900, 300}};
        QStringList pictures;
        for (int i = 0; i < int(shapes.size()); ++i) {
            QImage image(shapes[i], QImage::Format_RGB32);
            image.fill(QColor::fromHsv(i * 100, 160, 200));
            pictures << QDir(folder).filePath(QStringLiteral("shape-%1.png").arg(i));
            image.save(pictures.back());
        }
        const QString notice =
            QStringLiteral(R"({"k":"group_member_added","by":"%1","added":["%2"]})").arg(testId('u', 1), testId('u', 2));
        // All 3000 rows go in as one transaction, so there is one commit and not one for each
        // message.
        db().transaction([&] {
            for (int i = 0; i < kRows; ++i) {
                ++sequence;
                const char* type = i % 5 == 1 ? "image" : i % 5 == 2 ? "system" : "text";
                // Odd passes are the user's own and even ones are from user 1, so the sender
                // changes with every row and the pictures never stand together as a run.
                auto m = chat::MessagesCompanion::insert(testId('m', sequence), kChat1, i % 2 ? kOwnerA : testId('u', 1),
                                                         type, "read", "{}", "[]", "[]");
                m.sequenceNumber = sequence;
                // One second apart, from 3000 seconds ago to one second ago, in the same order as
                // the sequence numbers.
                m.createdAt = core::DateTime::now().addSeconds(-kRows + i);
                switch (i % 5) {
                case 0: m.content = QStringLiteral("The museum trip plan, step by step. ").repeated(2 + i * 7 % 60); break;
                case 1:
                    m.content = QStringLiteral("A picture");
                    // Takes the three shapes in turn: the passes 1, 6, 11 and 16 get the pictures
                    // 0, 1, 2 and 0.
                    m.mediaPath = pictures[i / 5 % pictures.size()];
                    break;
                case 2:
                    m.content = notice;
                    m.isSystemMessage = true;
                    break;
                case 3: m.content = QStringLiteral("ok"); break;
                default: m.content = QStringLiteral("First line\nSecond line\nThird line");
                }
                db().insert(m);
            }
        });
        settle();
    }
    // Answers -1 when the message is not among the loaded rows. After a far jump the loaded window
    // is another one, so the number must be asked for again after each frame and never kept.
    static int rowOfMessage(ChatScreenState& state, int sequenceNumber) {
        const QString key = QStringLiteral("display_") + testId('m', sequenceNumber);
        for (int row = 0; row < state.rows().rowCount(); ++row)
            if (state.rows().keyAt(row) == key) return row;
        return -1;
    }
    // The screen drawn in the fixture's window; answers its message list.
    QQuickItem* showList(ChatScreenState& state) {
        view = show(engine, window, colors, state, QSize(720, 900));
        return view ? findNamed(qobject_cast<QQuickItem*>(view.get()), QStringLiteral("messageList")) : nullptr;
    }
    // These are members and not locals so that they go in reverse order on any way out of a test:
    // the view, the state, the window, the engine, the colours. All of them go before the base
    // fixture's destructor clears the scheduler.
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<ChatScreenState> opened;
    std::unique_ptr<QObject> view;  // goes before the state it draws
    // The rows the list holds built now.
    static int builtRows(QQuickItem* list) {
        int built = 0;
        // The content item also holds children that are no rows; only items made for a row have an
        // index property.
        for (QQuickItem* item : list->property("contentItem").value<QQuickItem*>()->childItems())
            if (item->property("index").isValid()) ++built;
        return built;
    }
};

// Jumps back and forth to rows far outside the built window land on their row with the list
// holding about a screen of rows: placing a row while the list laid itself out again made it
// build rows without end and the window froze.
TEST_F(ChatScreenFarJumpViewTest, FarJumpsOverRowsOfMixedHeightsLandWithABoundedListOfRows) {
    // The monitor measures real time, so it gets the system's clock; the fixture's own clock
    // stands still between the steps of a test and would show no stall at all.
    core::SystemClock wall;
    StallMonitor monitor(wall);
    opened = open(0);
    ChatScreenState& state = *opened;
    QQuickItem* list = showList(state);
    ASSERT_NE(list, nullptr);
    // A runaway never hands the loop back: counted as the rows come and go, it ends the run
    // instead of holding it until the suite's time-out.
    QQuickItem* content = list->property("contentItem").value<QQuickItem*>();
    int changesThisJump = 0;
    QObject::connect(content, &QQuickItem::childrenChanged, content, [&] {
        // The limit is 4 * 3000 = 12000 changes in one jump. A runaway goes on inside a single
        // layout, so neither a failed check nor a time limit in the test would ever get its turn;
        // the process is ended here, and the output is flushed first because _Exit does not do it.
        if (++changesThisJump < 4 * kRows) return;
        ADD_FAILURE() << "one jump changed the built rows " << changesThisJump << " times";
        std::fflush(nullptr);
        std::_Exit(1);
    });
    const auto shows = [&](int index) {
        for (const auto& p : state.visiblePositions())
            if (p.index == index) return true;
        return false;
    };
    // Oldest, newest and between, each far from the one before; pictures, notices and texts.
    const int targets[] = {3, kRows - 40, 1201, 2602, 304, 1800, 10, kRows - 2, 905, 2000};
    for (const int target : targets) {
        SCOPED_TRACE(target);
        changesThisJump = 0;
        monitor.reset();
        state.scrollToMessage(testId('m', target));
        int row = -1;
        // Landing means that the message's row is loaded, the jump is over and the row is in view,
        // all in the same frame. The row number is read again each time because the loaded window
        // changes during the jump.
        const bool landed = test::waitUntil(
            [&] {
                window.grabWindow();
                pump();
                row = rowOfMessage(state, target);
                return row >= 0 && !state.isJumpingToMessage() && shows(row);
            },
            20000);
        // A few frames more: the rows around it settle and the list stays on it.
        for (int frame = 0; frame < 8; ++frame) {
            window.grabWindow();
            pump();
        }
        // A reference to the state's current list, read for the failure text before the assertion
        // can leave the test.
        const auto& shown = state.visiblePositions();
        ASSERT_TRUE(landed) << "row " << row << " of " << state.rows().rowCount() << ", jumping "
                            << state.isJumpingToMessage() << ", showing rows "
                            << (shown.empty() ? -1 : shown.front().index) << " to "
                            << (shown.empty() ? -1 : shown.back().index) << ", " << builtRows(list) << " built";
        EXPECT_TRUE(shows(row)) << "the list stays on the row";
        // Counts the rows that exist and not those in view. A list that built its way through the
        // 3000 rows to reach the target would also show the right row, and only this number would
        // tell.
        EXPECT_LT(builtRows(list), 120) << "about a screen of rows and the list's cache";
        // Only a lower bound on what held the window, for the log.
        std::cout << "jump to " << target << ": longest stall " << monitor.longestStallMs() << " ms, " << changesThisJump
                  << " row changes\n";
    }
    view.reset();
}

// Reopened where the user left it, 1,800 rows up: the first frame drawn shows the remembered
// row, never the newest rows the list would then leave.
TEST_F(ChatScreenFarJumpViewTest, AReopenedChatIsFirstDrawnAtItsRememberedRow) {
    // Written before the opening, since the place is read as the state is made. With 3000 messages
    // stored, number 1200 has 1800 newer ones below it.
    scroll_anchor::write(kChat1, testId('m', 1200));
    opened = open(0);
    ChatScreenState& state = *opened;
    QQuickItem* list = showList(state);
    ASSERT_NE(list, nullptr);
    int drawn = 0;
    // Frames in which the list is hidden or fully transparent do not count as drawn. The loop ends
    // after four frames that show the list, or after 200 in all, so a list that never appears
    // fails the last check instead of hanging.
    for (int frame = 0; frame < 200 && drawn < 4; ++frame) {
        window.grabWindow();
        pump();
        if (!list->isVisible() || list->opacity() == 0) continue;
        ++drawn;
        // Looked up in each frame: older or newer pages may be read in between and give the
        // message another row number.
        const int row = rowOfMessage(state, 1200);
        bool shown = false;
        for (const auto& p : state.visiblePositions()) shown = shown || p.index == row;
        const auto& at = state.visiblePositions();
        EXPECT_TRUE(shown) << "frame " << frame << " drew rows " << (at.empty() ? -1 : at.front().index) << " to "
                           << (at.empty() ? -1 : at.back().index) << ", the remembered one is row " << row;
    }
    EXPECT_EQ(drawn, 4) << "the list is shown once its row is placed";
    view.reset();
}

TEST_F(ChatScreenViewTest, ShiftEnterBreaksTheLineAtTheCaret) {
    std::vector<QString> sentTexts;
    // Replaced before open(), which hands the services to the state. The vector is declared before
    // the state, so it is still there for any send the state makes.
    services.sendText = [&sentTexts](QString content, QString, chat::MessageService::SendOptions) {
        sentTexts.push_back(content);
        return accepted();
    };
    auto state = open(0);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, *state);
    ASSERT_TRUE(view);
    const QList<QQuickItem*> fields = shownOfType(qobject_cast<QQuickItem*>(view.get()), "QQuickTextArea");
    ASSERT_EQ(fields.size(), 1);
    fields.front()->forceActiveFocus();
    // Goes over a std::string and not the bare literal, whose array ends in a zero character that
    // would be typed as a key.
    for (const char key : std::string("abc")) QTest::keyClick(&window, key);
    QTest::keyClick(&window, Qt::Key_Return, Qt::ShiftModifier);
    // Lets the field's change reach the composer's model and come back before more keys are typed.
    // A break put at the end of the text, or a caret that jumped after the round trip, would show
    // in the text compared below.
    pump();
    for (const char key : std::string("def")) QTest::keyClick(&window, key);
    pump();
    EXPECT_EQ(state->composer().text(), QStringLiteral("abc\ndef"));
    // Both sides are compared, as the model and the field each hold the text and must agree on it
    // before it is sent.
    EXPECT_EQ(fields.front()->property("text").toString(), QStringLiteral("abc\ndef"));
    QTest::keyClick(&window, Qt::Key_Return);
    pump();
    ASSERT_EQ(sentTexts.size(), 1u);
    EXPECT_EQ(sentTexts.front(), QStringLiteral("abc\ndef"));
    view.reset();
}

// A drag from one bubble's text into another's selects across the bubbles between, and the
// copy shortcut takes it all in reading order.
TEST_F(ChatScreenViewTest, TextIsSelectedAcrossBubblesAndCopiedInReadingOrder) {
    auto state = open(0);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, *state);
    ASSERT_TRUE(view);
    auto* root = qobject_cast<QQuickItem*>(view.get());
    // Returns the shown text item that holds the words, or null. The three texts are messages 8, 9
    // and 10, which follow each other in the list, so the middle one lies wholly inside the drag.
    auto textOf = [&](const QString& words) -> QQuickItem* {
        for (QQuickItem* text : shownOfType(root, "QQuickTextEdit"))
            if (text->property("text").toString().contains(words)) return text;
        return nullptr;
    };
    QQuickItem* first = textOf(QStringLiteral("I can drive two more kids"));
    QQuickItem* middle = textOf(QStringLiteral("Lovely, thank you!"));
    QQuickItem* last = textOf(QStringLiteral("Who can bring snacks?"));
    ASSERT_TRUE(first && middle && last);
    QQuickItem* region = findNamed(root, QStringLiteral("textSelection"));
    ASSERT_NE(region, nullptr);
    // From the middle of "drive" to just after "Who".
    auto pointIn = [](QQuickItem* text, int position) {
        QRectF box;
        QMetaObject::invokeMethod(text, "positionToRectangle", Q_RETURN_ARG(QRectF, box), Q_ARG(int, position));
        return text->mapToScene(QPointF(box.left() + 0.5, box.center().y())).toPoint();
    };
    const QPoint from = pointIn(first, 6);
    const QPoint to = pointIn(last, 3);
    QTest::mousePress(&window, Qt::LeftButton, {}, from);
    // A drag is made of moves, not of a single jump. The eight steps run in a straight line from
    // press to release and pass over the middle bubble; the last one is exactly the end point.
    for (int step = 1; step <= 8; ++step) QTest::mouseMove(&window, from + (to - from) * step / 8);
    QTest::mouseRelease(&window, Qt::LeftButton, {}, to);
    pump();
    EXPECT_EQ(first->property("selectedText").toString(), QStringLiteral("drive two more kids if needed"));
    EXPECT_EQ(middle->property("selectedText").toString(), QStringLiteral("Lovely, thank you!"));
    EXPECT_EQ(last->property("selectedText").toString(), QStringLiteral("Who"));
    // Emptied first, so that a text left by something else cannot pass for the copy.
    QGuiApplication::clipboard()->clear();
    QTest::keySequence(&window, QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("drive two more kids if needed\nLovely, thank you!\nWho"));

    // A new press clears what the drag selected.
    QTest::mouseClick(&window, Qt::LeftButton, {}, pointIn(middle, 2), 1000);
    pump();
    for (QQuickItem* text : {first, middle, last}) EXPECT_TRUE(text->property("selectedText").toString().isEmpty());
    view.reset();
}

// A message with replies carries its thread chip beside its bubble, on the side facing the
// middle: its tooltip counts the replies and a tap opens the thread.
TEST_F(ChatScreenViewTest, AMessageWithRepliesHasItsThreadChipBesideItsBubble) {
    const QString annsQuestion = testId('m', 1);
    const QString ownAnswer = testId('m', 2);
    const struct {
        int n;
        QString quoted;
    } replies[] = {{1, ownAnswer}, {2, annsQuestion}, {3, annsQuestion}};
    // Stores the numbers 61 to 63, clear of the fixture's 1 to 10. Number 61 answers the user's
    // own message and the other two the question, which gives the counts of 1 and 2 expected
    // below.
    for (const auto& r : replies) {
        auto m = chat::MessagesCompanion::insert(testId('m', 60 + r.n), kChat1, testId('u', r.n), "text", "read", "{}",
                                                 "[]", "[]");
        m.content = QStringLiteral("a reply");
        m.replyToMessageId = r.quoted;
        m.sequenceNumber = 60 + r.n;
        m.createdAt = core::DateTime::now().addSeconds(-700 + r.n);
        db().insert(m);
    }
    settle();
    auto state = open(0);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, *state, QSize(720, 1700));
    ASSERT_TRUE(view);
    auto* root = qobject_cast<QQuickItem*>(view.get());
    // An own bubble stands at the right, so its chip lies to its left; another member's bubble
    // stands at the left and has the chip to its right.
    const struct {
        QString id;
        const char* tooltip;
        bool chipLeftOfBubble;
    } cases[] = {{ownAnswer, "1 reply", true}, {annsQuestion, "2 replies", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tooltip);
        QQuickItem* chip = findNamed(root, QStringLiteral("threadChip_") + c.id);
        QQuickItem* frame = findNamed(root, QStringLiteral("bubbleFrame_") + c.id);
        ASSERT_NE(chip, nullptr);
        ASSERT_NE(frame, nullptr);
        EXPECT_TRUE(chip->isVisible());
        const QRectF chipBox = chip->mapRectToScene(QRectF(0, 0, chip->width(), chip->height()));
        const QRectF bubbleBox = frame->mapRectToScene(QRectF(0, 0, frame->width(), frame->height()));
        if (c.chipLeftOfBubble) EXPECT_LE(chipBox.right(), bubbleBox.left() + 0.5);
        else EXPECT_GE(chipBox.left(), bubbleBox.right() - 0.5);
        // With the test of the sides above, these two make sure that the chip and the bubble share
        // some height, so the chip stands beside the bubble and not above or below it.
        EXPECT_GT(chipBox.bottom(), bubbleBox.top());
        EXPECT_LT(chipBox.top(), bubbleBox.bottom());
        for (int row = 0; row < state->rows().rowCount(); ++row)
            if (auto* b = qobject_cast<MessageBubbleViewModel*>(state->rows().bubbleAt(row)); b && b->messageId() == c.id) {
                EXPECT_EQ(b->threadTooltip(), QString::fromLatin1(c.tooltip));
            }
    }
    // Either is accepted: a chip that was never made, or one that is there but hidden.
    QQuickItem* none = findNamed(root, QStringLiteral("threadChip_") + testId('m', 3));
    EXPECT_TRUE(!none || !none->isVisible()) << "no chip without replies";

    QQuickItem* chip = findNamed(root, QStringLiteral("threadChip_") + annsQuestion);
    QTest::mouseClick(&window, Qt::LeftButton, {}, chip->mapToScene(QPointF(chip->width() / 2, chip->height() / 2)).toPoint());
    pump();
    EXPECT_TRUE(state->replyThread().isOpen());
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// A mention picked in the composer is drawn styled over the field's plain text: the text,
// the caret and what is sent stay as they are; an edit inside the mention turns it plain.
TEST_F(ChatScreenViewTest, AMentionInTheFieldIsDrawnStyledOverItsPlainText) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        auto state = open(0);
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        auto view = show(engine, window, colors, *state);
        ASSERT_TRUE(view);
        const QList<QQuickItem*> fields = shownOfType(qobject_cast<QQuickItem*>(view.get()), "QQuickTextArea");
        ASSERT_EQ(fields.size(), 1);
        QQuickItem* field = fields.front();
        MessageInputViewModel& input = state->composer();
        // The caret stands behind the fourth character, the "@". Picking the first member turns
        // "hi @" into "hi @Ann Lee ", which is 4 + 7 + 1 = 12 characters, and the caret goes to
        // the end.
        input.fieldEdited(QStringLiteral("hi @"), 4);
        input.selectMention(0);
        pump();
        ASSERT_EQ(field->property("text").toString(), QStringLiteral("hi @Ann Lee "));
        EXPECT_EQ(field->property("cursorPosition").toInt(), 12);
        auto* document = field->property("textDocument").value<QQuickTextDocument*>();
        ASSERT_NE(document, nullptr);
        // Reads the formats laid over the text's layout, which change how it is drawn and not the
        // document. Only the italic ones are taken, as italics mark a mention here. The first
        // block is enough, because the text has one line.
        const auto styled = [&]() {
            QList<QTextLayout::FormatRange> out;
            for (const QTextLayout::FormatRange& r : document->textDocument()->firstBlock().layout()->formats())
                if (r.format.fontItalic()) out << r;
            return out;
        };
        const QList<QTextLayout::FormatRange> ranges = styled();
        ASSERT_EQ(ranges.size(), 1);
        // The "@" is at position 3, and "@Ann Lee" is 8 characters long, so the styled part covers
        // the positions 3 to 10 and ends before the space.
        EXPECT_EQ(ranges[0].start, 3);
        EXPECT_EQ(ranges[0].length, 8) << "\"@Ann Lee\", not the space after it";
        EXPECT_EQ(ranges[0].format.fontWeight(), 600);
        EXPECT_EQ(ranges[0].format.foreground().color(), colors.primary());
        QColor tint = colors.primary();
        tint.setAlphaF(0.15f);
        EXPECT_EQ(ranges[0].format.background().color(), tint);
        EXPECT_EQ(document->textDocument()->toPlainText(), QStringLiteral("hi @Ann Lee ")) << "the text is not changed";
        // The field holds the name, but what would be sent holds the member's id. The two are kept
        // apart, and the styling must not change either.
        EXPECT_EQ(input.wireText(), QStringLiteral("hi @[") + testId('u', 1) + QStringLiteral("] "));

        // A letter typed into the name: plain text again.
        input.fieldEdited(QStringLiteral("hi @Annx Lee "), 8);
        pump();
        EXPECT_TRUE(styled().isEmpty());
        view.reset();
        state.reset();
        pump();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// As a run of one sender's texts grows, the row that was last of it becomes a middle row,
// and its frame is painted with the middle row's small corner.
TEST_F(ChatScreenViewTest, ABubbleFrameFollowsItsPlaceAsTheRunGrows) {
    db().execute("DELETE FROM messages");
    add(kOwnerA, "first of the run", "read", -300);
    add(kOwnerA, "second of the run", "read", -200);
    auto state = open(0);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, *state);
    ASSERT_TRUE(view);
    auto* root = qobject_cast<QQuickItem*>(view.get());
    // The second message is followed by its id throughout: it is row 0 at first and becomes row 1
    // once the third one arrives.
    const QString second = testId('m', sequence);
    // Finds the frame again on every call, since the row may have been rebuilt, and answers
    // nothing when there is none. The pixel is taken at the bottom right, the side where an own
    // bubble has its small corners.
    auto cornerPixel = [&]() -> std::optional<QColor> {
        QQuickItem* frame = findNamed(root, QStringLiteral("bubbleFrame_") + second);
        if (!frame) return std::nullopt;
        const QImage image = window.grabWindow();
        // Four points in from both edges: inside a small corner's fill (past its outline),
        // outside a round corner.
        const QPointF corner = frame->mapToScene(QPointF(frame->width() - 4, frame->height() - 4));
        const qreal dpr = image.devicePixelRatio();
        return image.pixelColor(int(corner.x() * dpr), int(corner.y() * dpr));
    };
    // The fill is read from row 0 before the third text arrives, so it is the second message's own
    // colour.
    const auto fill = qobject_cast<MessageBubbleViewModel*>(state->rows().bubbleAt(0))->background();
    const std::optional<QColor> before = cornerPixel();
    ASSERT_TRUE(before);
    EXPECT_NE(before->rgb(), fill.rgb()) << "the last row of a run has a round bottom corner";

    add(kOwnerA, "third of the run", "read", -100);
    pump();
    window.grabWindow();
    pump();
    const std::optional<QColor> after = cornerPixel();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->rgb(), fill.rgb()) << "a middle row's bottom corner is small: painted";
    view.reset();
}

// Voice notes of one sender in a run take the run's shape, as the menu's hole does: the
// middle note's corners on the tail side are small, a lone note is round all round.
TEST_F(ChatScreenViewTest, VoiceNotesInARunTakeTheRunsCorners) {
    db().execute("DELETE FROM messages");
    for (int i = 0; i < 3; ++i) {
        auto m = arrival(kOwnerA, "voice");
        m.mediaPath = QStringLiteral("voice_messages/note-%1.m4a").arg(i);
        m.mediaDuration = 4000;
        // Replaces the time that arrival() gave: the notes lie ten seconds apart, at 300, 290 and
        // 280 seconds ago, and so form one run.
        m.createdAt = core::DateTime::now().addSeconds(-300 + i * 10);
        db().insert(m);
    }
    auto state = open(0);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, *state);
    ASSERT_TRUE(view);
    auto* root = qobject_cast<QQuickItem*>(view.get());
    // The notes are the last three messages, so n = 0 is number sequence - 2, the oldest. The
    // radii come in the order top left, top right, bottom left, bottom right; an empty list means
    // that the shape was not found and fails the comparison without a crash.
    const auto corners = [&](int n) -> QList<qreal> {
        QQuickItem* box = findNamed(root, QStringLiteral("voiceBubble_") + testId('m', sequence - 2 + n));
        QQuickItem* shape = box ? findNamed(box, QStringLiteral("voiceBubbleShape")) : nullptr;
        if (!shape) return {};
        return {shape->property("radiusTopLeft").toReal(), shape->property("radiusTopRight").toReal(),
                shape->property("radiusBottomLeft").toReal(), shape->property("radiusBottomRight").toReal()};
    };
    // Own rows: the tail on the right.
    EXPECT_EQ(corners(0), (QList<qreal>{18, 18, 18, 4})) << "first of the run";
    // A small corner marks a side where the run goes on: the first note has it only at the bottom,
    // the last only at the top, and the one between at both ends of its right side.
    EXPECT_EQ(corners(1), (QList<qreal>{18, 4, 18, 4})) << "middle of the run";
    EXPECT_EQ(corners(2), (QList<qreal>{18, 4, 18, 18})) << "last of the run";
    test::saveScreenshot(window, QStringLiteral("voice-run"), false);
    view.reset();
}

// Shown items under `item` with that object name.
QList<QQuickItem*> shownNamed(QQuickItem* item, const QString& name) {
    // Returns all matches and not just the first, since the same part has the same name in every
    // row, such as each bubble's time. A hidden item hides its children, so the search stops
    // there.
    QList<QQuickItem*> out;
    if (!item || !item->isVisible()) return out;
    if (item->objectName() == name) out << item;
    for (QQuickItem* child : item->childItems()) out << shownNamed(child, name);
    return out;
}

// Shown items under `item` whose object name begins with `prefix`.
QList<QQuickItem*> shownNamedFrom(QQuickItem* item, const QString& prefix) {
    QList<QQuickItem*> out;
    if (!item || !item->isVisible()) return out;
    if (item->objectName().startsWith(prefix)) out << item;
    for (QQuickItem* child : item->childItems()) out << shownNamedFrom(child, prefix);
    return out;
}

// Items under `item` holding an object of that name (a popup, which is no item of the tree).
int holdersOf(QQuickItem* item, const QString& name) {
    // Looks only at an item's direct children among the objects. A deeper search would count one
    // popup again at every item above it.
    int n = item->findChild<QObject*>(name, Qt::FindDirectChildrenOnly) ? 1 : 0;
    for (QQuickItem* child : item->childItems()) n += holdersOf(child, name);
    return n;
}

// Items with different parents can only be compared in the window's coordinates, which is what the
// tests about covering and alignment do.
QRectF sceneRect(QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

// The title carries the clock of the auto-delete rule over the chat with its period: amber
// for the chat's own rule, the primary colour for the default one, nothing for "off". A
// text in the last hour before a "clear" rule takes it shows a clock before its time. A
// rule saved while the chat is open redraws both.
TEST_F(ChatScreenViewTest, TheTitleAndAnExpiringTextShowTheAutoDeleteRuleLive) {
    // Thirty minutes short of seven days old. A rule of 7 days takes it in half an hour, so it is
    // marked; under a rule of 3 days its time is long past. The message with the number before it
    // is about 18 minutes old and must never be marked.
    add(testId('u', 1), "Remember the permission slips", "delivered", -(7 * 24 * 3600 - 30 * 60));
    const QString expiring = testId('m', sequence);
    const QString fresh = testId('m', sequence - 1);
    auto state = open(0);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, *state);
    ASSERT_TRUE(view);
    const auto redraw = [&] {
        pump();
        window.grabWindow();
        pump();
    };
    // Asked for anew each time, because the indicator comes and goes with the rule; null means
    // that no clock is shown in the title.
    const auto title = [&]() -> QQuickItem* {
        const QList<QQuickItem*> shown = shownNamed(window.contentItem(), QStringLiteral("retentionIndicator"));
        return shown.isEmpty() ? nullptr : shown.first();
    };
    const auto period = [&] {
        QQuickItem* label = title() ? findNamed(title(), QStringLiteral("retentionDuration")) : nullptr;
        return label ? label->property("text").toString() : QString();
    };
    const auto marked = [&](const QString& id) {
        for (int r = 0; r < state->rows().rowCount(); ++r) {
            auto* b = qobject_cast<MessageBubbleViewModel*>(state->rows().bubbleAt(r));
            // The object behind the mark may be missing for a row, so it is tested before its
            // property is read.
            if (b && b->messageId() == id) return b->expiringSoon() && b->expiringSoon()->property("expiring").toBool();
        }
        return false;
    };
    const auto clocks = [&] { return shownNamed(window.contentItem(), QStringLiteral("expiringSoonClock")).size(); };
    const QColor amber(0xFF, 0xB3, 0x00);
    EXPECT_EQ(title(), nullptr);
    EXPECT_EQ(clocks(), 0);

    struct Step {
        const char* name;
        std::function<void()> store;
        std::optional<QColor> tint;  // none: no clock in the title
        QString period;
        bool expiring;
    };
    // The steps build on one another. The default rule of the first step stays stored to the end,
    // and each later step replaces the chat's own rule; the last one is worth testing only because
    // the default rule is still there to be beaten.
    const QList<Step> steps{
        {"default clear of 7 days", [&] { db().upsertGlobalRetentionRule(QStringLiteral("clear"), 7, std::nullopt, std::nullopt); },
         colors.primary(), QStringLiteral("7d"), true},
        {"own clear of 3 days: the text is overdue, not expiring",
         [&] { db().upsertChatRetentionRule(kChat1, QStringLiteral("clear"), 3); }, amber, QStringLiteral("3d"), false},
        {"own delete of 7 days never marks a text",
         [&] { db().upsertChatRetentionRule(kChat1, QStringLiteral("delete"), 7); }, amber, QStringLiteral("7d"), false},
        {"own clear of 7 days", [&] { db().upsertChatRetentionRule(kChat1, QStringLiteral("clear"), 7); }, amber,
         QStringLiteral("7d"), true},
        {"off beats the default rule", [&] { db().upsertChatRetentionRule(kChat1, QStringLiteral("off"), 0); },
         std::nullopt, QString(), false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.store();
        redraw();
        // An assertion and not an expectation: the next lines read the indicator through its
        // pointer, which is null when no clock is shown.
        ASSERT_EQ(title() != nullptr, step.tint.has_value());
        if (step.tint) {
            EXPECT_EQ(title()->property("tint").value<QColor>(), *step.tint);
        }
        QQuickItem* name = findNamed(window.contentItem(), QStringLiteral("chatTitle"));
        ASSERT_NE(name, nullptr);
        EXPECT_FALSE(name->property("truncated").toBool()) << "the clock takes no room the name needs";
        EXPECT_EQ(period(), step.period);
        EXPECT_EQ(marked(expiring), step.expiring);
        EXPECT_FALSE(marked(fresh));
        // Counts the clocks that are drawn, while the check on the row above reads the model; a
        // clock on any other row would make the number wrong.
        EXPECT_EQ(clocks(), step.expiring ? 1 : 0);
    }
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// What arrives while the newest row is in view, whole or only partly, is shown whole: a
// group notice as a text.
TEST_F(ChatScreenViewTest, AnArrivalAtTheBottomIsScrolledIntoView) {
    struct Case {
        const char* name;
        bool notice;
        qreal scrolledUp;  // of the newest row's height
    };
    const QList<Case> cases{{"a notice at the bottom", true, 0},
                            {"a notice with the newest row partly shown", true, 0.4},
                            {"a text with the newest row partly shown", false, 0.4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has to open at the newest row, whatever reading place the one before may have
        // left for this chat.
        scroll_anchor::forgetAll();
        auto state = open(0);
        ThemeColors colors;
        QQmlEngine engine;
        QQuickWindow window;
        auto view = show(engine, window, colors, *state, QSize(520, 700));
        ASSERT_TRUE(view);
        QQuickItem* list = findNamed(qobject_cast<QQuickItem*>(view.get()), QStringLiteral("messageList"));
        ASSERT_NE(list, nullptr);
        // Row 0 is another message once something arrives, so the item is asked for again and
        // never kept. The list answers null for a row it has not built.
        auto newest = [&]() -> QQuickItem* {
            QQuickItem* item = nullptr;
            QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, 0));
            return item;
        };
        ASSERT_NE(newest(), nullptr);
        // A smaller contentY shows older rows. With a newest row of 60 and a share of 0.4 the view
        // moves up by 24, so the row's lower part is out of sight; with 0 the list stays at the
        // bottom.
        list->setProperty("contentY", list->property("contentY").toReal() - newest()->height() * c.scrolledUp);
        for (int frame = 0; frame < 3; ++frame) {
            window.grabWindow();
            pump();
        }
        auto m = arrival(testId('u', 1), c.notice ? "system" : "text");
        m.content = c.notice ? QStringLiteral(R"({"v":1,"k":"group_name_changed","by":"%1","to":"Museum trip"})")
                                   .arg(testId('u', 1))
                             : QStringLiteral("The bus is here");
        m.isSystemMessage = c.notice;
        db().insert(m);
        for (int frame = 0; frame < 4; ++frame) {
            pump();
            window.grabWindow();
        }
        QQuickItem* row = newest();
        ASSERT_NE(row, nullptr);
        // Confirms that row 0 is the message that just came. The edges below would otherwise be
        // measured on the row that was the newest before.
        EXPECT_EQ(qobject_cast<MessageBubbleViewModel*>(state->rows().bubbleAt(0))->messageId(), testId('m', sequence));
        EXPECT_LE(sceneRect(row).bottom(), sceneRect(list).bottom() + 0.5) << "the arrival's bottom edge is in view";
        EXPECT_GE(sceneRect(row).top(), sceneRect(list).top());
        view.reset();
        state.reset();
        pump();
    }
}

// Arrivals while the chat is open build their own row and the row they join, never the
// whole window again, and never reset the list: a chat hundreds of rows long keeps up with
// a feed of texts and of pictures that grow one run.
TEST_F(ChatScreenViewTest, ArrivalsWhileOpenBuildOnlyTheRowsTheyChange) {
    struct Case {
        const char* name;
        const char* type;
        bool oneSender;
    };
    const QList<Case> cases{{"texts of two senders", "text", false}, {"pictures of one run", "image", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own 200 lines. They alternate between two members and end with
        // user 2, so the pictures of user 1 begin a run of their own.
        db().execute("DELETE FROM messages");
        for (int i = 0; i < 200; ++i) add(testId('u', 1 + i % 2), "an earlier line", "read", -4000 + i);
        scroll_anchor::forgetAll();
        auto state = open(0);
        ThemeColors colors;
        QQmlEngine engine;
        QQuickWindow window;
        auto view = show(engine, window, colors, *state, QSize(720, 900));
        ASSERT_TRUE(view);
        ChatMessageRows& rows = state->rows();
        // The number of rows loaded at the opening, which may be fewer than the 200 stored.
        // Everything below is counted from here.
        const int window0 = rows.rowCount();
        ASSERT_GE(window0, 50);
        int resets = 0;
        int inserted = 0;
        // A reset would make the view throw away its rows and lose its place even though the same
        // rows come back, so none is allowed; the inserted rows are counted from the ranges, both
        // ends included.
        QObject::connect(&rows, &QAbstractItemModel::modelReset, [&] { ++resets; });
        QObject::connect(&rows, &QAbstractItemModel::rowsInserted,
                         [&](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
        const int builtBefore = state->rowsBuilt();
        constexpr int kArrivals = 20;
        for (int n = 0; n < kArrivals; ++n) {
            auto m = arrival(c.oneSender ? testId('u', 1) : testId('u', 1 + n % 2), c.type);
            if (QLatin1String(c.type) == QLatin1String("text")) m.content = QStringLiteral("arrival %1").arg(n);
            db().insert(m);
            // Each arrival is taken in and drawn before the next one is stored. Stored together
            // they could be handled as one change, and the number of rows built would say nothing
            // about a single arrival.
            pump();
            window.grabWindow();
        }
        pump();
        EXPECT_EQ(resets, 0);
        const int grown = rows.rowCount() - window0;
        // The growth in rows must all come from inserts. Twenty texts add twenty rows, while
        // twenty pictures of one sender add a single row that grows.
        EXPECT_EQ(inserted, grown);
        EXPECT_EQ(grown, c.oneSender ? 1 : kArrivals) << "a run of pictures is one row";
        // Each arrival builds its row and the one it joins or stands beside.
        EXPECT_LE(state->rowsBuilt() - builtBefore, 2 * kArrivals);
        // The row of a run goes by its first picture, which is 19 numbers before the newest; a
        // text row goes by its own message.
        EXPECT_EQ(qobject_cast<MessageBubbleViewModel*>(rows.bubbleAt(0))->messageId(),
                  c.oneSender ? testId('m', sequence - kArrivals + 1) : testId('m', sequence));
        view.reset();
        state.reset();
        pump();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// What a scroll up through the list saw of an overlay: how often it was wanted, shown, and
// shown while one of the named bubble parts lay under it.
struct OverlayScroll {
    // Places where the model gave the overlay a text to show, whether or not it was drawn there.
    int wanted = 0;
    int shown = 0;
    // Places where the overlay was wanted while a named part lay under it. This must not stay 0,
    // or the scroll never tried the case under test.
    int partUnderIt = 0;
    // Places where the overlay was drawn over a part. This is the number that must be 0.
    int covering = 0;
};

// Scrolled up through days of texts of every length, a floating overlay (the date header,
// the sender pill) never stands over a bubble's time or text: wherever one lies under its
// place, it steps aside, and it is back once the list moves on. With VELM_SCREENSHOT_DIR set
// the first place where the sender pill shows is written as sender-pill-light.png and
// sender-pill-dark.png.
class ChatScreenOverlayTest : public ChatScreenViewTest {
protected:
    void scrollUp(bool dark);
};

TEST_F(ChatScreenOverlayTest, FloatingOverlaysNeverCoverABubblesTimeOrTextLight) { scrollUp(false); }
TEST_F(ChatScreenOverlayTest, FloatingOverlaysNeverCoverABubblesTimeOrTextDark) { scrollUp(true); }

void ChatScreenOverlayTest::scrollUp(bool dark) {
    struct Case {
        const char* overlay;
        QStringList parts;
        const char* model;  // the screen's property that asks for the overlay
    };
    const QList<Case> cases{{"floatingDateHeader", {QStringLiteral("bubbleTime")}, "floatingHeader"},
                            {"senderPill", {QStringLiteral("bubbleText"), QStringLiteral("bubbleTime")}, "senderPillName"}};
    const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
    db().execute("DELETE FROM messages");
    // The sixty texts are a twentieth of a day apart, which is 72 minutes, so they cover three
    // days. Each twentieth is the user's own, and the 19 between are one member's run; the lengths
    // go from 1 to 23 words.
    const qint64 day = 24 * 3600;
    // Long runs of one member: the sender pill names the run whose top is above the view.
    for (int i = 0; i < 60; ++i)
        add(i % 20 == 0 ? kOwnerA : testId('u', 1), QString(QStringLiteral("word ")).repeated(1 + (i * 7) % 23), "read",
            -3 * day + i * (day / 20));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.overlay) + (dark ? " dark" : " light"));
        scroll_anchor::forgetAll();
        auto state = open(0);
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        auto view = show(engine, window, colors, *state, QSize(520, 700));
        ASSERT_TRUE(view);
        auto* root = qobject_cast<QQuickItem*>(view.get());
        QQuickItem* list = findNamed(root, QStringLiteral("messageList"));
        QQuickItem* overlay = findNamed(root, QString::fromLatin1(c.overlay));
        ASSERT_NE(list, nullptr);
        ASSERT_NE(overlay, nullptr);
        OverlayScroll seen;
        // Nine points a step is small against the parts looked for, so a text or a time passes
        // under the overlay's place over several steps. The loop ends at the oldest row or after
        // 200 steps.
        for (int step = 0; step < 200; ++step) {
            const qreal before = list->property("contentY").toReal();
            list->setProperty("contentY", before - 9);
            pump();
            // As the program draws a frame after a scroll: the rows it brought in are laid
            // out only then.
            window.grabWindow();
            // Taken whether or not the overlay is visible: an overlay that stepped aside still has
            // its place, and what lies there is the reason why it stepped aside.
            const QRectF place = sceneRect(overlay);
            const QRectF inView = sceneRect(list);
            bool under = false;
            for (const QString& part : c.parts)
                for (QQuickItem* item : shownNamed(list, part)) {
                    const QRectF r = sceneRect(item);
                    // The part has to lie in the visible area as well. The list also keeps rows
                    // built beyond its edges, and their parts cannot be covered on the screen.
                    under = under || (r.intersects(place) && inView.intersects(r));
                }
            const bool wanted = !state->property(c.model).toString().isEmpty();
            seen.wanted += wanted;
            seen.partUnderIt += wanted && under;
            seen.shown += overlay->isVisible();
            seen.covering += under && overlay->isVisible();
            // The count is 1 and the pill is visible only at the first place where it shows, since
            // the next such place makes it 2; so the picture is written once for each theme.
            if (!out.isEmpty() && seen.shown == 1 && overlay->isVisible() && QLatin1String(c.overlay) == u"senderPill") {
                QDir().mkpath(out);
                const QString file = QDir(out).filePath(dark ? QStringLiteral("sender-pill-dark.png")
                                                               : QStringLiteral("sender-pill-light.png"));
                EXPECT_TRUE(window.grabWindow().save(file)) << file.toStdString();
            }
            if (list->property("atYBeginning").toBool()) break;
        }
        // These two keep the check after them from passing for nothing: an overlay that never
        // showed, or a scroll with nothing under it, would cover nothing either.
        EXPECT_GT(seen.partUnderIt, 0) << "the scroll passed bubble parts under the overlay's place";
        EXPECT_GT(seen.shown, 0) << "the overlay shows while nothing is under it";
        EXPECT_EQ(seen.covering, 0) << "of " << seen.partUnderIt << " places with a part under it, " << seen.wanted
                                    << " places where it was wanted";
        view.reset();
        state.reset();
        pump();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// A group conversation with the bubbles beyond plain text: a run of notices, a contact card,
// reaction chips on two texts, a reply with its quote and a shared user, and the message
// menu of an own text over its veil.
class ChatScreenMessageMenuViewTest : public ChatScreenViewTest {
protected:
    ChatScreenMessageMenuViewTest() {
        db().execute("DELETE FROM messages");
        const QString u1 = testId('u', 1), u2 = testId('u', 2), u3 = testId('u', 3);
        // Sent 47 h ago: an hour of its edit window is left.
        ownId = row(kOwnerA, "text", "Who has the signed forms for the museum?", -(47 * 3600 - 59), "sent");
        row(u1, "system", QStringLiteral(R"({"k":"group_member_joined","v":1,"by":"%1"})").arg(u1), -(47 * 3600 - 120));
        row(u1, "system", QStringLiteral(R"({"k":"group_name_changed","v":1,"by":"%1","to":"Museum trip"})").arg(u1),
            -(47 * 3600 - 180));
        row(u1, "system", QStringLiteral(R"({"k":"group_member_added","v":1,"by":"%1","added":["%2","%3"]})").arg(u1, u2, u3),
            -(47 * 3600 - 200));
        row(u2, "contact", QStringLiteral(R"({"name":"Dana Levi","phones":["+972 50 123 4567","+972 3 765 4321"]})"),
            -600);
        row(u1, "text", "I have mine, and two spare copies", -500, "delivered",
            QStringLiteral(R"({"❤️":["%1","%2"],"👍":["%3"]})").arg(u2, kOwnerA, u3));
        // The callback reads ownId, which was set by the first row above, so that row has to be
        // stored first. The reply therefore quotes a message that exists and can be jumped to.
        replyId = row(u3, "text", "Thanks! I'll print one tonight", -400, "delivered", QString(), [this](auto& m) {
            m.replyToMessageId = ownId;
            m.replyPreview = QStringLiteral("Who has the signed forms for the museum?");
            m.replyMessageType = QStringLiteral("text");
        });
        row(u2, "text", "velm user: Dana Levi (@dana_levi)", -300);
        row(kOwnerA, "text", "Great, see you all on Friday!", -200, "read", QStringLiteral(R"({"😂":["%1"]})").arg(kOwnerA));
        settle();
        // Writes down each call as the message id, a space and the emoji, with " to " and the
        // recipient when there is one. A test can so compare the whole call with one text, which
        // also shows that no recipient was given.
        services.messageActions.toggleReaction = [this](QString id, QString emoji, std::optional<QString> recipient) {
            toggled << id + QLatin1Char(' ') + emoji + (recipient ? QStringLiteral(" to ") + *recipient : QString());
            return accepted();
        };
        services.messageActions.copyText = [this](const QString& text) { copied << text; };
    }
    QString row(const QString& sender, const char* type, const QString& content, qint64 at, const char* status = "read",
                const QString& reactions = QString(), const std::function<void(chat::MessagesCompanion&)>& more = {}) {
        // Returns the new message's id. Empty reactions are stored as an empty JSON object, the
        // type "system" also sets the notice flag, and the callback comes last so that it can
        // change any of this.
        ++sequence;
        const QString id = testId('m', sequence);
        auto m = chat::MessagesCompanion::insert(id, kChat1, sender, type, status,
                                                 reactions.isEmpty() ? QStringLiteral("{}") : reactions, "[]", "[]");
        m.content = content;
        m.sequenceNumber = sequence;
        m.createdAt = core::DateTime::now().addSeconds(at);
        if (QLatin1String(type) == QLatin1String("system")) m.isSystemMessage = true;
        if (more) more(m);
        db().insert(m);
        return id;
    }
    MessageBubbleViewModel* bubbleOf(ChatScreenState& state, const QString& id) {
        for (int r = 0; r < state.rows().rowCount(); ++r)
            if (auto* b = qobject_cast<MessageBubbleViewModel*>(state.rows().bubbleAt(r)); b && b->messageId() == id) return b;
        return nullptr;
    }
    void save(QQuickWindow& window, const QString& name, bool dark) {
        const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
        if (out.isEmpty()) return;
        QDir().mkpath(out);
        const QString file = QDir(out).filePath(name + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png")));
        EXPECT_TRUE(window.grabWindow().save(file)) << file.toStdString();
    }

    QString ownId;
    QString replyId;
    QStringList toggled;
    QStringList copied;
};

TEST_F(ChatScreenMessageMenuViewTest, ChipsCardsNoticesAndQuotesAreDrawnAndTheMenuReactsFromItsQuickRow) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Emptied for each theme, because the list is compared whole below. The copied texts are
        // not emptied, so only the last one is looked at.
        toggled.clear();
        auto state = open(0);
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        auto view = show(engine, window, colors, *state, QSize(720, 1300));
        ASSERT_TRUE(view);
        auto* root = qobject_cast<QQuickItem*>(view.get());

        EXPECT_TRUE(drawsText(root, QStringLiteral("Ann Lee joined the group")));
        EXPECT_TRUE(drawsText(root, QStringLiteral("Ann Lee renamed the group to 'Museum trip'")));
        EXPECT_TRUE(drawsText(root, QStringLiteral("Ann Lee added נועה כהן and عمر خالد")));
        EXPECT_TRUE(drawsText(root, QStringLiteral("Dana Levi")));
        EXPECT_TRUE(drawsText(root, QStringLiteral("+972 3 765 4321")));
        EXPECT_TRUE(drawsText(root, QStringLiteral("Add to Contacts")));
        EXPECT_TRUE(drawsText(root, QStringLiteral("Start chat")));
        EXPECT_TRUE(findNamed(root, QStringLiteral("reactionChip_👍")));
        // Only the two rows with reactions make a reaction bar, and so its picker.
        EXPECT_EQ(holdersOf(root, QStringLiteral("reactionPicker")), 2);
        EXPECT_TRUE(drawsText(root, QStringLiteral("Who has the signed forms for the museum?"))) << "the quote";
        save(window, QStringLiteral("chat-bubble-extras"), dark);

        // A right click on the own text opens its menu over the veil.
        QQuickItem* frame = findNamed(root, QStringLiteral("bubbleFrame_") + ownId);
        ASSERT_NE(frame, nullptr);
        // On the frame's padding, beside the text.
        const QPoint at = frame->mapToScene(QPointF(6, frame->height() / 2)).toPoint();
        QTest::mouseClick(&window, Qt::RightButton, {}, at);
        pump();
        auto* menu = qobject_cast<MessageContextMenu*>(state->property("messageMenu").value<QObject*>());
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(menu->isOpen());
        QStringList keys;
        for (const QVariant& item : menu->items()) keys << item.toMap().value("key").toString();
        EXPECT_EQ(keys, (QStringList{"reply", "select", "copy", "forward", "delete_for_everyone", "delete"}));
        EXPECT_TRUE(menu->showEdit());
        // The text was stored 59 seconds short of 47 hours old, so slightly more than an hour is
        // left and the hint still says one hour after the time this test takes.
        EXPECT_EQ(menu->editHint(), QStringLiteral("1h left"));
        EXPECT_TRUE(drawsText(window.contentItem(), QStringLiteral("· 1h left")));
        EXPECT_TRUE(drawsText(window.contentItem(), QStringLiteral("Delete for everyone")));
        const BubbleCorners hole = menu->holeCorners();
        EXPECT_EQ(std::min({hole.topLeft, hole.topRight, hole.bottomLeft, hole.bottomRight}), 4)
            << "the hole keeps the text bubble's small tail corner";
        window.grabWindow();
        pump();
        save(window, QStringLiteral("chat-message-menu"), dark);

        menu->react(QStringLiteral("🔥"));
        pump();
        EXPECT_FALSE(menu->isOpen());
        // A single entry without a recipient: picking from the quick row reacts once, and the menu
        // has closed by itself.
        EXPECT_EQ(toggled, QStringList{ownId + QStringLiteral(" 🔥")});

        // Another member's row: no delete for everyone, no edit pill; "Report" instead.
        QQuickItem* other = findNamed(root, QStringLiteral("bubbleFrame_") + replyId);
        ASSERT_NE(other, nullptr);
        // The same menu object is used again for the second message, so its items are read afresh;
        // a member's text offers "report" where the own one had "delete_for_everyone".
        QTest::mouseClick(&window, Qt::RightButton, {}, other->mapToScene(QPointF(6, other->height() / 2)).toPoint());
        pump();
        ASSERT_TRUE(menu->isOpen());
        keys.clear();
        for (const QVariant& item : menu->items()) keys << item.toMap().value("key").toString();
        EXPECT_EQ(keys, (QStringList{"reply", "select", "copy", "forward", "report", "delete"}));
        EXPECT_FALSE(menu->showEdit());
        menu->choose(QStringLiteral("copy"));
        EXPECT_FALSE(menu->isOpen());
        EXPECT_EQ(copied.last(), QStringLiteral("Thanks! I'll print one tonight"));
        EXPECT_EQ(snacks.shown().last(), QStringLiteral("Message copied"));
        view.reset();
        state.reset();
        pump();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The menu's "+" opens the full emoji sheet over the conversation, whose pick reacts; a chip
// that more than the user is on opens the sheet of who reacted, with each person's name.
TEST_F(ChatScreenMessageMenuViewTest, ThePlusOpensTheFullEmojiSheetAndAChipListsWhoReacted) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        toggled.clear();
        auto state = open(0);
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        auto view = show(engine, window, colors, *state, QSize(720, 1300));
        ASSERT_TRUE(view);
        auto* root = qobject_cast<QQuickItem*>(view.get());

        // Two people are on this chip, user 2 and the user, so a click lists who reacted. Together
        // with the one thumbs up on the same message that makes the "All: 3" expected below.
        QQuickItem* chip = findNamed(root, QStringLiteral("reactionChip_❤️"));
        ASSERT_NE(chip, nullptr);
        QTest::mouseClick(&window, Qt::LeftButton, {}, chip->mapToScene(QPointF(chip->width() / 2, 10)).toPoint());
        pump();
        window.grabWindow();
        pump();
        EXPECT_TRUE(state->messageActions().reactors().isOpen());
        EXPECT_TRUE(drawsText(window.contentItem(), QStringLiteral("All: 3")));
        EXPECT_TRUE(drawsText(window.contentItem(), QStringLiteral("נועה כהן")));
        // The user's own line in the list carries this hint, as the user is one of the two on the
        // chip.
        EXPECT_TRUE(drawsText(window.contentItem(), QStringLiteral("tap to remove")));
        save(window, QStringLiteral("reactions-reactors-sheet"), dark);
        state->messageActions().reactors().dismiss();
        pump();
        // A fresh view: the closing sheet holds the input while it slides away.
        view.reset();
        pump();
        QQuickWindow second;
        view = show(engine, second, colors, *state, QSize(720, 1300));
        ASSERT_TRUE(view);
        root = qobject_cast<QQuickItem*>(view.get());
        QQuickItem* other = findNamed(root, QStringLiteral("bubbleFrame_") + replyId);
        ASSERT_NE(other, nullptr);
        QTest::mouseClick(&second, Qt::RightButton, {}, other->mapToScene(QPointF(6, other->height() / 2)).toPoint());
        pump();
        QQuickItem* plus = findNamed(root, QStringLiteral("moreReactions"));
        ASSERT_NE(plus, nullptr);
        ASSERT_TRUE(plus->isVisible());
        QTest::mouseClick(&second, Qt::LeftButton, {}, plus->mapToScene(QPointF(16, 16)).toPoint());
        pump();
        second.grabWindow();
        pump();
        // The state gives the sheet out as a plain object property, so it is cast and checked
        // before it is used to pick an emoji as a tap in the panel would.
        auto* sheet = qobject_cast<ReactionEmojiSheet*>(state->property("reactionEmojiSheet").value<QObject*>());
        ASSERT_NE(sheet, nullptr);
        EXPECT_TRUE(sheet->isOpen());
        EXPECT_FALSE(state->messageActions().menu().isOpen());
        EXPECT_TRUE(drawsText(second.contentItem(), QStringLiteral("No recents yet"))) << "the emoji panel is drawn";
        save(second, QStringLiteral("reactions-full-emoji-sheet"), dark);
        sheet->emoji().pick(QStringLiteral("🦒"));
        pump();
        EXPECT_FALSE(sheet->isOpen());
        // Shows that the sheet remembers which message its menu was opened for, though the menu
        // itself has been closed since.
        EXPECT_EQ(toggled, QStringList{replyId + QStringLiteral(" 🦒")});

        view.reset();
        state.reset();
        pump();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// Whatever the window's size and wherever the pressed bubble stands, the message menu's
// quick reactions lie wholly inside the window and the conversation; and a bubble's chips,
// however many and however long their text (a peer's reaction is any text it sealed), stay
// inside its column of the list, under the bubble.
TEST_F(ChatScreenMessageMenuViewTest, TheQuickReactionsAndTheChipsStayInsideTheWindowAndTheColumn) {
    // Builds a JSON object of 14 emoji with two users each, the same for an own and another's
    // message. The texts are as short as "Ok", so the chips are far wider than their bubble and
    // have to wrap within the column.
    QString ownMany = QStringLiteral("{"), otherMany = QStringLiteral("{");
    const QStringList emoji{"❤️", "👍", "👎", "😂", "😮", "😢", "🙏", "🔥", "🎉", "💯", "😍", "🤔", "👏", "😡"};
    for (int i = 0; i < emoji.size(); ++i) {
        const QString users = QStringLiteral(R"(["%1","%2"])").arg(testId('u', 1), testId('u', 2));
        const QString item = QStringLiteral(R"("%1":%2)").arg(emoji[i], users);
        ownMany += (i ? QStringLiteral(",") : QString()) + item;
        otherMany += (i ? QStringLiteral(",") : QString()) + item;
    }
    ownMany += QLatin1Char('}');
    otherMany += QLatin1Char('}');
    const QString ownReacted = row(kOwnerA, "text", "Ok", -150, "read", ownMany);
    const QString otherReacted = row(testId('u', 1), "text", "Yes", -100, "read", otherMany);
    // Two reactions that are no single emoji: one of 30 emoji in a row and one of 80 characters of
    // text. Chips like these would run out of a narrow column if their text were not held back.
    const QString longReacted =
        row(testId('u', 2), "text", "Sure", -90, "read",
            QStringLiteral(R"({"%1":["%2"],"%3":["%4","%5"]})")
                .arg(QStringLiteral("🎉").repeated(30), testId('u', 1), QStringLiteral("so proud of you all ").repeated(4),
                     testId('u', 3), kOwnerA));
    settle();
    struct Case {
        QSize window;
        const char* what;
        bool dark = false;
    };
    // The low windows leave little room above and below a bubble, and the narrow ones little
    // beside it. The smallest is short of both.
    const QList<Case> cases{{QSize(720, 1300), "tall"}, {QSize(720, 360), "short"}, {QSize(360, 640), "narrow"},
                            {QSize(360, 640), "narrow, dark", true}, {QSize(300, 330), "small"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto state = open(0);
        ThemeColors colors;
        colors.setDark(c.dark);
        QQmlEngine engine;
        QQuickWindow window;
        auto view = show(engine, window, colors, *state, c.window);
        ASSERT_TRUE(view);
        auto* root = qobject_cast<QQuickItem*>(view.get());
        QQuickItem* list = findNamed(root, QStringLiteral("messageList"));
        ASSERT_NE(list, nullptr);
        const QRectF inWindow(0, 0, c.window.width(), c.window.height());
        const QRectF listRect = sceneRect(list);

        for (const QString& id : {ownReacted, otherReacted, longReacted}) {
            SCOPED_TRACE(id == ownReacted ? "own chips" : id == otherReacted ? "others' chips" : "long chips");
            QQuickItem* frame = findNamed(root, QStringLiteral("bubbleFrame_") + id);
            ASSERT_NE(frame, nullptr);
            // The bubble's column: the bubble's row of the list, less its side margins.
            QQuickItem* column = frame->parentItem() ? frame->parentItem()->parentItem() : nullptr;
            ASSERT_NE(column, nullptr);
            const QRectF columnRect = sceneRect(column);
            const QRectF bubble = sceneRect(frame);
            // Counted so that a row without any chip fails, instead of passing because there was
            // nothing to measure.
            int chips = 0;
            for (QQuickItem* chip : shownNamedFrom(column, QStringLiteral("reactionChip_"))) {
                ++chips;
                const QRectF r = sceneRect(chip);
                EXPECT_GE(r.left(), columnRect.left() - 0.5) << chip->objectName().toStdString();
                EXPECT_LE(r.right(), columnRect.right() + 0.5);
                EXPECT_GE(r.left(), listRect.left());
                EXPECT_LE(r.right(), listRect.right());
                // A chip may reach up into its bubble by at most 6.5 points. Together with the
                // bound on the column's bottom this keeps the chips of one row from lying over its
                // text or over the next row.
                EXPECT_GE(r.top(), bubble.bottom() - 6.5) << "a chip overlaps only the bubble's lower edge";
                EXPECT_LE(r.bottom(), columnRect.bottom() + 0.5) << "the row makes room for its chips";
            }
            EXPECT_GT(chips, 0);
        }
        if (c.window.width() == 360) save(window, QStringLiteral("reaction-chips-narrow"), c.dark);

        for (const QString& id : {ownId, replyId, ownReacted}) {
            SCOPED_TRACE(QStringLiteral("menu of %1").arg(id).toStdString());
            MessageBubbleViewModel* bubble = bubbleOf(*state, id);
            ASSERT_NE(bubble, nullptr);
            // The pressed bubble at the window's top, then at its bottom edge.
            for (const qreal at : {qreal(-20), qreal(c.window.height() - 40)}) {
                // Opens the menu for a made-up bubble of 200 by 60 whose right edge is 8 from the
                // window's. At -20 a third of it is above the window, and at height - 40 its last
                // 20 points are below, so the menu has to find room by itself.
                bubble->openMenu(c.window.width() - 208, at, 200, 60, c.window.width(), c.window.height());
                pump();
                auto* menu = qobject_cast<MessageContextMenu*>(state->property("messageMenu").value<QObject*>());
                ASSERT_TRUE(menu && menu->isOpen());
                // The menu's panel and quick row get their places only when they are laid out, so
                // a frame is drawn before they are measured.
                window.grabWindow();
                pump();
                QQuickItem* quick = findNamed(window.contentItem(), QStringLiteral("quickReactionRow"));
                QQuickItem* panel = findNamed(window.contentItem(), QStringLiteral("messageMenuPanel"));
                ASSERT_NE(quick, nullptr);
                ASSERT_NE(panel, nullptr);
                ASSERT_TRUE(quick->isVisible());
                const QRectF r = sceneRect(quick);
                EXPECT_TRUE(inWindow.contains(r)) << "quick row at " << r.x() << "," << r.y() << " " << r.width() << "x"
                                                  << r.height() << " bubble top " << at;
                EXPECT_TRUE(inWindow.contains(sceneRect(panel))) << "the panel, bubble top " << at;
                menu->dismiss();
                pump();
            }
        }
        view.reset();
        state.reset();
        pump();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// A long list of who reacted stands at most 40 % of the window high and scrolls.
TEST_F(ChatScreenMessageMenuViewTest, TheReactorsListStopsAtFortyPercentOfTheWindow) {
    // Sixteen ids from user 41 to user 56, none of whom has a stored name. The list must show them
    // all the same, as more lines than 40 % of the window can hold.
    QStringList many;
    for (int n = 1; n <= 16; ++n) many << QLatin1Char('"') + testId('u', 40 + n) + QLatin1Char('"');
    db().execute(QStringLiteral("UPDATE messages SET reactions = ? WHERE content = ?"),
                 {QStringLiteral("{\"👏\":[%1]}").arg(many.join(',')), QStringLiteral("I have mine, and two spare copies")});
    settle();
    auto state = open(0);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, *state, QSize(720, 1000));
    ASSERT_TRUE(view);
    auto* root = qobject_cast<QQuickItem*>(view.get());
    QQuickItem* chip = findNamed(root, QStringLiteral("reactionChip_👏"));
    ASSERT_NE(chip, nullptr);
    QTest::mouseClick(&window, Qt::LeftButton, {}, chip->mapToScene(QPointF(chip->width() / 2, 10)).toPoint());
    pump();
    window.grabWindow();
    pump();
    ASSERT_TRUE(state->messageActions().reactors().isOpen());
    QQuickItem* list = findNamed(window.contentItem(), QStringLiteral("reactorsList"));
    ASSERT_NE(list, nullptr);
    // The window is 1000 high, so the list may take 400, with half a point for rounding. That its
    // content is higher shows that the limit was really reached.
    EXPECT_LE(list->height(), 1000 * 0.4 + 0.5);
    EXPECT_GT(list->property("contentHeight").toReal(), list->height()) << "the rest scrolls";
    state->messageActions().reactors().dismiss();
    view.reset();
    state.reset();
    pump();
}

// Beside the list the conversation's header offers a close control in place of Back; it,
// and the screen's own close, ask the split view to close the conversation.
TEST_F(ChatScreenMessageMenuViewTest, TheSplitViewsConversationHasACloseControl) {
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split view" : "own page");
        auto state = open(0, split);
        ThemeColors colors;
        QQmlEngine engine;
        QQuickWindow window;
        auto view = show(engine, window, colors, *state);
        ASSERT_TRUE(view);
        auto* root = qobject_cast<QQuickItem*>(view.get());
        QQuickItem* close = findNamed(root, QStringLiteral("closeConversation"));
        ASSERT_NE(close, nullptr);
        // The control is part of the header in both cases and only its visibility differs, so it
        // must be found even on a page of its own.
        EXPECT_EQ(close->isVisible(), split);
        if (split) {
            QQuickItem* screen = root->childItems().value(0);
            ASSERT_NE(screen, nullptr);
            // The signal belongs to the QML screen, the frame's first child, and has no C++
            // declaration to point to; it is named by text, and isValid() tells whether it was
            // found.
            QSignalSpy asked(screen, SIGNAL(closeRequested()));
            ASSERT_TRUE(asked.isValid());
            QTest::mouseClick(&window, Qt::LeftButton, {}, close->mapToScene(QPointF(close->width() / 2, close->height() / 2)).toPoint());
            pump();
            EXPECT_EQ(asked.count(), 1);
            // A chat deleted from the screen (a block's "Delete entire chat") closes the same way.
            Q_EMIT state->closeRequested();
            pump();
            EXPECT_EQ(asked.count(), 2);
        }
        view.reset();
        state.reset();
        pump();
    }
}

// Choosing Edit in the own text's menu puts the text into the composer and the keyboard
// focus into its field, so the user types on at once.
// Edit and Reply chosen from the menu are typed into at once.
TEST_F(ChatScreenMessageMenuViewTest, ChoosingEditOrReplyMovesTheFocusIntoTheComposer) {
    for (const char* choice : {"edit", "reply"}) {
        SCOPED_TRACE(choice);
        auto state = open(0);
        ThemeColors colors;
        QQmlEngine engine;
        QQuickWindow window;
        auto view = show(engine, window, colors, *state, QSize(720, 1300));
        ASSERT_TRUE(view);
        // An item can have the active focus only in an active window, so the checks on the
        // composer's field need the window to be active first.
        window.requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        auto* root = qobject_cast<QQuickItem*>(view.get());
        const QList<QQuickItem*> fields = shownOfType(root, "QQuickTextArea");
        ASSERT_EQ(fields.size(), 1);
        EXPECT_TRUE(fields.front()->hasActiveFocus()) << "a conversation opens ready for typing";
        // The field has the focus from the opening. It is taken away here, so that finding it
        // there at the end can only come from the menu's choice.
        fields.front()->setFocus(false);
        ASSERT_FALSE(fields.front()->hasActiveFocus());

        QQuickItem* frame = findNamed(root, QStringLiteral("bubbleFrame_") + ownId);
        ASSERT_NE(frame, nullptr);
        QTest::mouseClick(&window, Qt::RightButton, {}, frame->mapToScene(QPointF(6, frame->height() / 2)).toPoint());
        pump();
        auto* menu = qobject_cast<MessageContextMenu*>(state->property("messageMenu").value<QObject*>());
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(menu->isOpen());
        // Edit is a control of its own beside the list of items, so it has its own call, while
        // reply is chosen by its key.
        if (QByteArray(choice) == "edit") menu->edit();
        else menu->choose(QStringLiteral("reply"));
        for (int frame = 0; frame < 3; ++frame) {
            // The focus moves only after the menu has closed and the composer has changed, so a
            // few frames are drawn before it is checked.
            window.grabWindow();
            pump();
        }
        EXPECT_TRUE(QByteArray(choice) == "edit" ? state->composer().isEditing() : state->composer().replyBannerVisible());
        EXPECT_TRUE(fields.front()->hasActiveFocus());
        view.reset();
        state.reset();
        pump();
    }
}

// The jump lasts while its own scrolling runs (pages read meanwhile would move the row it
// scrolls to); the highlight outlives it.
TEST_F(ChatScreenMessageMenuViewTest, AQuoteJumpsToTheQuotedMessageAndMakesItBlink) {
    // From here animations move only when the test advances them. The jump can so be looked at
    // while its scroll is still running, however fast the machine is.
    velm::test::SteppedAnimations animations;
    auto state = open(0);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, *state, QSize(720, 1300));
    ASSERT_TRUE(view);
    QQuickItem* list = findNamed(qobject_cast<QQuickItem*>(view.get()), QStringLiteral("messageList"));
    ASSERT_NE(list, nullptr);
    const qreal before = list->property("contentY").toReal();
    std::vector<int> jumps;
    std::vector<bool> animated;
    // Records what the state asks of the view: which row, and whether to scroll or to jump there.
    // Both lists are declared before the connection and are read after the tap.
    QObject::connect(state.get(), &ChatScreenState::jumpRequested, [&](int index, double, bool animate) {
        jumps.push_back(index);
        animated.push_back(animate);
    });
    MessageBubbleViewModel* reply = bubbleOf(*state, replyId);
    ASSERT_NE(reply, nullptr);
    ASSERT_TRUE(reply->quoteTappable());
    reply->quoteTapped();
    pump();
    ASSERT_EQ(jumps.size(), 1u);
    // The quoted message is the first one the fixture stores, so it has the highest row number.
    EXPECT_EQ(jumps.front(), state->rows().rowCount() - 1) << "the oldest row";
    ASSERT_TRUE(animated.front()) << "a near row is scrolled to";
    EXPECT_TRUE(state->isJumpingToMessage()) << "the jump lasts while its scroll runs";
    // A little more than the scroll's length, so that it ends in this one step. The test's clock
    // has not moved, and so the highlight, which runs on that clock, is still on.
    animations.advance(ChatScreenJump::kAnimationMs + 100);
    pump();
    EXPECT_FALSE(state->isJumpingToMessage()) << "the jump ends with its scroll";
    EXPECT_GT(std::abs(list->property("contentY").toReal() - before), 5.0) << "the list moved to the quote";
    MessageBubbleViewModel* quoted = bubbleOf(*state, ownId);
    ASSERT_NE(quoted, nullptr);
    EXPECT_TRUE(quoted->isHighlighted());
    clock.clock.advance(ChatScreenMessageActions::kHighlightMs + 10);
    pump();
    // The bubble is looked up again, since the row may have been built anew when the highlight
    // ended.
    EXPECT_FALSE(bubbleOf(*state, ownId)->isHighlighted()) << "the blink ends";
    view.reset();
}

TEST_F(ChatScreenMessageMenuViewTest, DeletingOnesOwnAnnouncementKeepsTheLocalDeleteWhenTheDismissalFails) {
    const QString announcement = row(kOwnerA, "text", "Bus leaves at 8:15", -100, "sent", QString(),
                                     [](auto& m) { m.isAnnouncement = true; });
    settle();
    QStringList deleted;
    QStringList dismissed;
    for (const bool dismissal : {false, true}) {
        // The answer is captured by value because it changes with each pass; the lists are
        // captured by reference and collect the calls of both passes.
        services.messageActions.dismissAnnouncement = [&dismissed, dismissal](QString id) {
            dismissed << id;
            return answeredWith(dismissal);
        };
        services.messageActions.deleteLocally = [&deleted](QString id) {
            deleted << id;
            return done();
        };
        Navigator pages;
        DialogService dialogs(pages);
        // Answers each dialog with its last action, which the check below names as "Dismiss &
        // delete". The pass thus goes through the confirmation without a view.
        dialogs.setScript([](const DialogRequest& r) { return std::optional<QString>(r.actions.last()); });
        db().execute("UPDATE chats SET unread_count = 0");
        ChatScreenConfig c;
        c.contactName = QStringLiteral("Class 3B parents");
        c.chatId = kChat1;
        c.groupId = kChat1;
        c.isGroup = true;
        snacks.hide();
        // The snack bars are kept in one growing list for the whole fixture, so the pass notes its
        // length and later reads only what came after.
        const int shownBefore = int(snacks.shown().size());
        auto state = std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames, &dialogs}, c,
                                                       services);
        pump();
        const auto rows = db().selectRows<chat::Message>(QStringLiteral("SELECT * FROM messages WHERE id = ?"), {announcement});
        ASSERT_EQ(rows.size(), 1u);
        const chat::Message m = rows.front();
        // Opens the menu straight on the state, with a made-up bubble box and window size; no
        // screen is drawn in this test.
        state->messageActions().openMenu(m, true, QRectF(400, 300, 200, 60), QSizeF(720, 1100));
        state->messageActions().menu().choose(QStringLiteral("delete"));
        pump();
        ASSERT_FALSE(dialogs.asked().empty());
        EXPECT_EQ(dialogs.asked().back().title, QStringLiteral("Delete announcement?"));
        EXPECT_EQ(dialogs.asked().back().actions.last(), QStringLiteral("Dismiss & delete"));
        // After the first pass both lists hold one id and after the second two. The first pass
        // answers the dismissal with false, so a delete that waited for success would be missing
        // there.
        EXPECT_EQ(deleted.size(), dismissed.size()) << "deleted here whatever the dismissal answered";
        const QStringList told = snacks.shown().mid(shownBefore);
        if (dismissal) {
            EXPECT_TRUE(told.isEmpty()) << told.join("; ").toStdString();
        } else {
            EXPECT_EQ(told, QStringList{"Deleted from this device, but the announcement could not be dismissed for everyone"});
        }
        state.reset();
        pump();
    }
    EXPECT_EQ(deleted, (QStringList{announcement, announcement}));
}

}  // namespace

namespace {

// A group conversation with a long text that ends in a link and a short thread whose reply
// mentions a member.
class ChatScreenSheetsViewTest : public ChatScreenViewTest {
protected:
    ChatScreenSheetsViewTest() {
        db().execute("DELETE FROM messages");
        sequence = 0;
        // Message 1, as the counter starts from 0 again: 45 lines of 39 characters and a last one
        // of 29, which is 1784 in all and so below the 2000 at which links stop being tappable.
        add(testId('u', 1), kLongText, "read", -900);
        add(testId('u', 1), "Who brings the tent?", "read", -800);
        // Stored without add(), under the number 50, so the counter stays at 2. The reply quotes
        // message 2 and mentions the member who asked.
        auto reply = chat::MessagesCompanion::insert(testId('m', 50), kChat1, kOwnerA, "text", "read", "{}", "[]", "[]");
        reply.content = QStringLiteral("@[") + testId('u', 1) + QStringLiteral("] does");
        reply.replyToMessageId = testId('m', 2);
        reply.sequenceNumber = 50;
        reply.createdAt = core::DateTime::now().addSeconds(-700);
        db().insert(reply);
        settle();
    }
    MessageBubbleViewModel* rowOf(ChatScreenState& state, const QString& id) {
        for (int row = 0; row < state.rows().rowCount(); ++row)
            if (auto* b = qobject_cast<MessageBubbleViewModel*>(state.rows().bubbleAt(row)); b && b->messageId() == id)
                return b;
        return nullptr;
    }
    // Pumps after every move, because the sheet follows the pointer and changes its height during
    // the drag. Moves sent all at once would be measured against a sheet that had not followed
    // yet.
    void drag(QQuickWindow& window, QPoint from, QPoint to) {
        QTest::mousePress(&window, Qt::LeftButton, {}, from);
        for (int step = 1; step <= 10; ++step) {
            QTest::mouseMove(&window, from + (to - from) * step / 10);
            pump();
        }
        QTest::mouseRelease(&window, Qt::LeftButton, {}, to);
        pump();
    }
    // Under the 2000 units up to which links are tappable, and taller than the sheet.
    const QString kLongText = QString(QStringLiteral("The museum trip plan, step by step.   \n")).repeated(45) +
                              QStringLiteral("Details: www.example.org/plan");
};

}  // namespace

// "Read more" opens the whole text in its bubble's colours without a title bar; its link
// opens through the link path, and a selection dragged past the bottom edge scrolls it.
TEST_F(ChatScreenSheetsViewTest, TheLongMessageSheetOpensItsLinksAndScrollsADraggedSelection) {
    DialogService asking(navigator);
    // Agrees only to the question about opening a link and leaves any other dialog without an
    // answer, so an unexpected question cannot lead to an opened address.
    asking.setScript([](const DialogRequest& r) -> std::optional<QString> {
        if (r.title == QLatin1String("Open Link")) return QStringLiteral("Open Link");
        return std::nullopt;
    });
    // Set before open(), which passes the pointer on. The service is declared before the state, so
    // it is still there when the state goes.
    dialogs = &asking;
    auto state = open(0);
    ThemeColors colors;
    colors.setDark(true);
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, *state, QSize(720, 700));
    ASSERT_TRUE(view);
    auto* root = qobject_cast<QQuickItem*>(view.get());
    MessageBubbleViewModel* longRow = rowOf(*state, testId('m', 1));
    ASSERT_NE(longRow, nullptr);
    longRow->readMore();
    pump();
    window.grabWindow();
    QQuickItem* sheet = findNamed(root, QStringLiteral("longMessageView"));
    ASSERT_TRUE(sheet && sheet->isVisible());
    EXPECT_EQ(sheet->property("color").value<QColor>(), longRow->background());
    EXPECT_FALSE(drawsText(sheet, QStringLiteral("Message"))) << "no title bar of its own";
    QQuickItem* text = findNamed(sheet, QStringLiteral("longMessageText"));
    QQuickItem* scroll = findNamed(sheet, QStringLiteral("longMessageScroll"));
    ASSERT_TRUE(text && scroll);
    EXPECT_EQ(text->property("color").value<QColor>(), longRow->foreground());
    // The link in the drawn markup carries a "link:" prefix and the address as typed. The prefix
    // leads a tap back into the program, where the question is asked and the address completed.
    EXPECT_TRUE(text->property("text").toString().contains(QStringLiteral("href=\"link:www.example.org/plan\"")));
    ASSERT_GT(text->height(), scroll->height()) << "the text scrolls";

    // A selection pressed near the top and dragged past the bottom edge: the text scrolls.
    // The edge scroller's frames run only when the test steps them, however slow the machine.
    velm::test::SteppedAnimations stepped;
    const QPoint top = text->mapToScene(QPointF(40, 10)).toPoint();
    // Thirty points below the visible part of the text. The pointer has to be past the edge and
    // still pressed for the text to scroll under it.
    const QPoint below = scroll->mapToScene(QPointF(40, scroll->height() + 30)).toPoint();
    QTest::mousePress(&window, Qt::LeftButton, {}, top);
    for (int step = 1; step <= 10; ++step) {
        QTest::mouseMove(&window, top + (below - top) * step / 10);
        pump();
    }
    const qreal before = scroll->property("contentY").toReal();
    const int selectedBefore = text->property("selectedText").toString().size();
    ASSERT_GT(selectedBefore, 0);
    // The scroller must know where the pointer is even outside its own area, since the step below
    // works from that value.
    ASSERT_GT(scroll->property("pointerY").toReal(), scroll->height()) << "the drag is seen past the edge";
    // One step of the edge scroller, as a frame runs it.
    QVariant moved;
    // The function is declared in QML with untyped parameters, so its arguments and its result all
    // go through QVariant. It is called while the button is still down; the positions are compared
    // after the release.
    QMetaObject::invokeMethod(scroll, "autoScrollStep", Q_RETURN_ARG(QVariant, moved), Q_ARG(QVariant, 40.0),
                              Q_ARG(QVariant, scroll->property("pointerY")), Q_ARG(QVariant, 0.2));
    EXPECT_GT(moved.toReal(), 0);
    QTest::mouseRelease(&window, Qt::LeftButton, {}, below);
    pump();
    EXPECT_GT(scroll->property("contentY").toReal(), before);
    EXPECT_GT(text->property("selectedText").toString().size(), selectedBefore) << "the selection follows";

    // The link at the end of the text opens through the link path.
    scroll->setProperty("contentY", text->height() - scroll->height() + 8);
    pump();
    window.grabWindow();
    // The address begins 45 * 39 + 9 = 1764 characters into the text, and three more lead to the
    // end of "www". The same number is used as a position in the drawn text, so this needs each
    // space and line break to be kept there.
    const int at = int(kLongText.indexOf(QStringLiteral("www.")));
    QRectF caret;
    QMetaObject::invokeMethod(text, "positionToRectangle", Q_RETURN_ARG(QRectF, caret), Q_ARG(int, at + 3));
    test::UrlOpenRecorder launcher;
    QTest::mouseClick(&window, Qt::LeftButton, {}, text->mapToScene(caret.center()).toPoint());
    pump();
    // One address, given in full with https in front though the text has only www: the link went
    // through the program's own path and was opened once.
    EXPECT_EQ(launcher.opened, QList<QUrl>{QUrl(QStringLiteral("https://www.example.org/plan"))});
    state->closeLongMessage();
    pump();
    view.reset();
    state.reset();
    pump();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// Escape in the split view closes what is open over the conversation first (the long
// message sheet, the search, a selection, the media gallery), and only then the conversation.
TEST_F(ChatScreenSheetsViewTest, EscapeClosesWhatIsOpenOverTheChatBeforeTheChatInTheSplitView) {
    auto state = open(0, true);
    // The split view asks the registry for its conversation screen, and each case gets the one
    // state of this test. The registry only borrows it; the unique_ptr keeps the ownership.
    ScreenRegistry::define(QStringLiteral("ChatScreen"), [&state](const ScreenRequest&, QObject*) {
        return ScreenInstance{QUrl(QStringLiteral("qrc:/velm/qml/chat/ChatScreen.qml")), state.get()};
    });
    struct Case {
        const char* name;
        std::function<void(QQuickItem*)> open;
        std::function<bool(QQuickItem*)> isOpen;
    };
    test::TempDir pictures(false);
    // Each case says how to open something over the chat and how to tell that it is open. All are
    // closed by the same key, so a new overlay is tested by adding a line here.
    const std::vector<Case> cases = {
        {"the long message sheet",
         [&](QQuickItem*) {
             MessageBubbleViewModel* longRow = rowOf(*state, testId('m', 1));
             ASSERT_NE(longRow, nullptr);
             longRow->readMore();
         },
         [&](QQuickItem* root) {
             QQuickItem* sheet = findNamed(root, QStringLiteral("longMessageView"));
             return (sheet && sheet->isVisible()) || !state->longMessageText().isEmpty();
         }},
        {"the search", [&](QQuickItem*) { state->search().enter(); }, [&](QQuickItem*) { return state->search().active(); }},
        {"a selection",
         [&](QQuickItem*) { state->selection().enter(testId('m', 2)); },
         [&](QQuickItem*) { return state->selection().active(); }},
        // Its focus in a button of its page, as after a click on it.
        {"the media gallery",
         [&](QQuickItem* root) {
             MediaItem first, second;
             first.messageId = testId('m', 2);
             first.path = pictures.file("first.png");
             second.messageId = testId('m', 3);
             second.path = pictures.file("second.png");
             for (const MediaItem* item : {&first, &second}) {
                 QImage picture(40, 30, QImage::Format_RGB32);
                 picture.fill(Qt::darkCyan);
                 ASSERT_TRUE(picture.save(item->path));
             }
             state->gallery().showItems({first, second}, 0, {});
             // The gallery's page is made only when the queued events run; its button could not be
             // found before that.
             QCoreApplication::processEvents();
             QQuickItem* save = findNamed(root, QStringLiteral("mediaGallerySave"));
             ASSERT_NE(save, nullptr);
             save->forceActiveFocus();
         },
         [&](QQuickItem*) { return state->gallery().state() != QLatin1String("closed"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopLayout layout(nullptr);
        ThemeColors colors;
        QQmlEngine engine;
        QQuickWindow window;
        auto view = test::showThemedScreen(engine, window, test::themedScreenFrame("DesktopLayout", "model"),
                                           {{"model", QVariant::fromValue<QObject*>(&layout)},
                                            {"colors", QVariant::fromValue<QObject*>(&colors)}},
                                           QSize(1280, 800));
        ASSERT_TRUE(view);
        // Choosing the chat in the layout makes it ask the registry for the screen, as a click in
        // the chat list does. The last argument says that it is a group.
        layout.onChatSelected(kChat1, QString(), QStringLiteral("Class 3B parents"), true);
        // The split view makes the conversation between frames.
        ASSERT_TRUE(framesUntil(window, [&] {
            QQuickItem* list = findNamed(window.contentItem(), QStringLiteral("messageList"));
            return list && list->isVisible() && list->property("count").toInt() > 0;
        }));
        // Key events go to the item with the active focus, which needs an active window; without
        // it Escape would reach nothing.
        window.requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        c.open(window.contentItem());
        pump();
        ASSERT_TRUE(c.isOpen(window.contentItem()));
        QTest::keyClick(&window, Qt::Key_Escape);
        pump();
        EXPECT_FALSE(c.isOpen(window.contentItem())) << "it closed";
        // The first Escape must be used up by what lies on top. If it also reached the layout, the
        // chat would be gone already and the second key would prove nothing.
        ASSERT_TRUE(layout.hasSelection()) << "the chat stays open";
        QTest::keyClick(&window, Qt::Key_Escape);
        pump();
        EXPECT_FALSE(layout.hasSelection()) << "then Escape closes the chat";
        view.reset();
    }
    // The registered function refers to the local state, so it is taken out before the state goes
    // and before any other test can ask for that screen.
    ScreenRegistry::undefine(QStringLiteral("ChatScreen"));
    state.reset();
    pump();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The thread sheet names each member in the colour the conversation gives that member, in
// both themes.
TEST_F(ChatScreenSheetsViewTest, TheThreadSheetNamesEachMemberInTheConversationsColour) {
    auto answer = chat::MessagesCompanion::insert(testId('m', 51), kChat1, testId('u', 2), "text", "read", "{}", "[]", "[]");
    answer.content = QStringLiteral("אני מביאה את האוהל השני");
    answer.replyToMessageId = testId('m', 2);
    answer.sequenceNumber = 51;
    answer.createdAt = core::DateTime::now().addSeconds(-600);
    db().insert(answer);
    settle();
    // Compares the whole text and not a part of it, so that only the sender's label matches and
    // not a message or a mention that contains the name.
    const std::function<QQuickItem*(QQuickItem*, const QString&)> exactText = [&](QQuickItem* item,
                                                                                  const QString& text) -> QQuickItem* {
        if (!item || !item->isVisible()) return nullptr;
        if (item->property("text").toString() == text) return item;
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = exactText(child, text)) return found;
        return nullptr;
    };
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        auto state = open(0);
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        auto view = show(engine, window, colors, *state, QSize(720, 1000));
        ASSERT_TRUE(view);
        state->openReplyThread(testId('m', 2));
        pump();
        window.grabWindow();
        pump();
        QQuickItem* list = findNamed(window.contentItem(), QStringLiteral("replyThreadList"));
        ASSERT_NE(list, nullptr);
        QSet<QRgb> seen;
        for (const auto& [n, name] : {std::pair{2, QStringLiteral("Ann Lee")}, std::pair{51, QStringLiteral("נועה כהן")}}) {
            SCOPED_TRACE(name.toStdString());
            MessageBubbleViewModel* inChat = rowOf(*state, testId('m', n));
            ASSERT_NE(inChat, nullptr);
            // The thread keeps bubble models of its own for the same messages, so the one with
            // this id is looked for among them and then compared with the conversation's.
            QObject* inThread = nullptr;
            for (QObject* b : state->replyThread().bubbles())
                if (qobject_cast<MessageBubbleViewModel*>(b)->messageId() == testId('m', n)) inThread = b;
            ASSERT_NE(inThread, nullptr);
            EXPECT_EQ(qobject_cast<MessageBubbleViewModel*>(inThread)->senderColor(), inChat->senderColor());
            QQuickItem* drawn = exactText(list, name);
            ASSERT_NE(drawn, nullptr) << "the sender's name over the bubble";
            // The model's colour was compared above; this is the colour the label is really drawn
            // in, the transparency included.
            EXPECT_EQ(drawn->property("color").value<QColor>().rgba(), inChat->senderColor().rgba());
            seen.insert(inChat->senderColor().rgb());
        }
        // The set would hold one colour if both members had the same, and the comparisons above
        // would still pass; two entries show that the colours tell them apart.
        EXPECT_EQ(seen.size(), 2) << "each member a colour of their own";
        test::saveScreenshot(window, QStringLiteral("chat-thread-sheet-colours"), dark);
        state->replyThread().dismiss();
        view.reset();
        state.reset();
        pump();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The thread sheet draws the conversation's bubbles with the member's name for a mention,
// opens at 0.7 of the window and drags between 0.4 and 0.95 of it.
TEST_F(ChatScreenSheetsViewTest, TheThreadSheetDrawsBubblesAndDragsBetweenItsHeights) {
    auto state = open(0);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    // With a height of 1000 the shares are easy to follow: the sheet opens at 700, goes up to 950
    // at most and down to 400 at least.
    const QSize size(720, 1000);
    auto view = show(engine, window, colors, *state, size);
    ASSERT_TRUE(view);
    state->openReplyThread(testId('m', 2));
    pump();
    window.grabWindow();
    pump();
    // The sheet is a popup and not an item in the tree, so it is looked for among the view's
    // objects; its contents are found as items through the window.
    QObject* popup = view->findChild<QObject*>(QStringLiteral("replyThreadSheet"));
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(popup->property("visible").toBool());
    QQuickItem* overlay = window.contentItem();
    EXPECT_TRUE(findNamed(overlay, QStringLiteral("bubbleFrame_") + testId('m', 50))) << "a bubble of the conversation";
    EXPECT_TRUE(drawsText(findNamed(overlay, QStringLiteral("replyThreadList")), QStringLiteral("@Ann Lee")))
        << "the mention by the member's name";
    EXPECT_NEAR(popup->property("height").toReal(), size.height() * 0.7, 1);

    QQuickItem* header = findNamed(overlay, QStringLiteral("replyThreadHeader"));
    ASSERT_NE(header, nullptr);
    const QPoint grip = header->mapToScene(QPointF(header->width() / 2, 12)).toPoint();
    // 280 up from 700 would be 980, which is more than the limit, so the height must stop at 950.
    drag(window, grip, grip - QPoint(0, 280));
    EXPECT_NEAR(popup->property("height").toReal(), size.height() * 0.95, 1) << "no higher than 0.95";
    header = findNamed(overlay, QStringLiteral("replyThreadHeader"));
    const QPoint high = header->mapToScene(QPointF(header->width() / 2, 12)).toPoint();
    // 150 down from 950 gives 800. The header is found again and its point measured anew before
    // each drag, because it has moved with the sheet's top edge.
    drag(window, high, high + QPoint(0, 150));
    EXPECT_NEAR(popup->property("height").toReal(), size.height() * 0.95 - 150, 2) << "it follows the drag";
    header = findNamed(overlay, QStringLiteral("replyThreadHeader"));
    const QPoint mid = header->mapToScene(QPointF(header->width() / 2, 12)).toPoint();
    const QPoint bottom(mid.x(), size.height() - 5);
    QTest::mousePress(&window, Qt::LeftButton, {}, mid);
    for (int step = 1; step <= 10; ++step) {
        QTest::mouseMove(&window, mid + (bottom - mid) * step / 10);
        pump();
    }
    // Checked before the button is released: the pointer is near the window's bottom, far below
    // where 400 ends, yet the sheet keeps that height while held. Only the release makes it close.
    EXPECT_NEAR(popup->property("height").toReal(), size.height() * 0.4, 1) << "no lower than 0.4";
    QTest::mouseRelease(&window, Qt::LeftButton, {}, bottom);
    pump();
    EXPECT_FALSE(state->replyThread().isOpen()) << "dragged on down past its smallest height, it goes";
    view.reset();
    state.reset();
    pump();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}
