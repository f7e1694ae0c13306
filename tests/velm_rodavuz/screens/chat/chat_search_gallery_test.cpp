// The conversation's search mode (its bar's texts, the debounce, the filters, its sender
// picker, opening a hit) and the gallery a tapped image opens, over scripted services and
// over a real session database.
#include "velm_rodavuz/screens/chat/chat_screen_state.h"

#include "tests/velm_rodavuz/support/fake_gallery_player.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/screens/chat/bubbles/bubble_timestamp.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/chat_message_rows.h"
#include "velm_rodavuz/screens/chat/in_chat_search.h"
#include "core/completer.h"
#include "velm_rodavuz/screens/chat/media_gallery.h"
#include "velm_rodavuz/screens/chat/reply_thread_sheet.h"
#include "velm_rodavuz/screens/chat/search_sender_picker.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include "tests/support/event_wait.h"
#include "tests/velm_chat/providers/provider_fixture.h"
#include "velm_chat/database/media_window_query.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/services/data/database_service.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>

using namespace velm;
using namespace velm::app;
using test::ChatDbFixture;
using test::kChat1;
using test::kChat2;
using test::kOwnerA;
using test::kOwnerB;
using test::testId;

namespace {

// Completes without suspending, so code awaiting it gets the value at once and no event loop turn
// is needed.
QCoro::Task<bool> searchAnswered(bool value) { co_return value; }

// The rows are taken by value so that the coroutine frame owns them; a test may then reassign
// `answer` without touching a run that was already answered.
QCoro::Task<std::vector<chat::Message>> rowsOf(std::vector<chat::Message> rows) { co_return rows; }
// The throw happens inside a coroutine, so it is stored in the task and surfaces where the search
// awaits the answer, not where it calls the service. The co_return after it is never reached, but
// its presence is what makes this function a coroutine; without it the exception would leave the
// call itself.
QCoro::Task<std::vector<chat::Message>> failing() {
    throw std::runtime_error("disk I/O error");
    co_return std::vector<chat::Message>{};
}

// One number gives the id, the text and the sequence number, so the order expected of hits can be
// read off their ids: hit(9) ranks above hit(3). No creation time is set; tests that depend on
// time set their own.
chat::Message hit(int n, const QString& chat = kChat1, const QString& sender = kOwnerB) {
    chat::Message m;
    m.id = testId('m', n);
    m.conversationId = chat;
    m.senderId = sender;
    m.type = QStringLiteral("text");
    m.content = QStringLiteral("hit %1").arg(n);
    m.sequenceNumber = n;
    return m;
}

// The shared pointer is passed by value, so the suspended coroutine holds its own share of the
// completer and can still be resumed after other owners let go.
QCoro::Task<std::vector<chat::Message>> heldAnswer(
    std::shared_ptr<core::Completer<std::vector<chat::Message>>> answer) {
    std::vector<chat::Message> rows = co_await answer->wait();
    co_return rows;
}

// The count rises only once the inner search has delivered its rows. A search that throws leaves
// it unchanged, so a waiter on the count would not see a failed run as an answer. The pointer must
// outlive the task; here it points into the fixture.
QCoro::Task<std::vector<chat::Message>> counted(int* done, QCoro::Task<std::vector<chat::Message>> search) {
    std::vector<chat::Message> rows = co_await std::move(search);
    ++*done;
    co_return rows;
}

// Keeps the order of the rows, so comparing two id lists checks the sorting as well as the
// content.
QStringList idsOf(const std::vector<chat::Message>& rows) {
    QStringList out;
    for (const auto& m : rows) out << m.id;
    return out;
}

// The search alone, with its reads scripted: each search call is recorded and answered
// from `answer` (or by a failure).
class SearchModeTest : public ::testing::Test {
protected:
    SearchModeTest() {
        InChatSearch::Context c;
        // The lambdas read the fixture's members at the time of each call, so a test can drop the
        // conversation or rename a sender in the middle of a search and the next call sees it.
        c.chatId = [this] { return chatId; };
        c.ownId = [] { return std::optional<QString>(kOwnerA); };
        c.senderNames = [this] { return names; };
        c.isGroup = [] { return true; };
        c.contactName = QStringLiteral("Ben");
        c.reset = [this] { ++resets; };
        c.jumpTo = [this](const QString& id) { jumped << id; };
        c.frames = &frames;
        InChatSearchServices s;
        s.search = [this](std::optional<QString> query, chat::MessageSearch filters) {
            // Recorded before the kind of answer is chosen, so failed and held runs count as calls
            // too. A set `fail` wins over `holdAnswers`.
            calls.push_back({query, filters});
            if (fail) return failing();
            if (holdAnswers) {
                held.push_back(std::make_shared<core::Completer<std::vector<chat::Message>>>());
                return heldAnswer(held.back());
            }
            return rowsOf(answer);
        };
        // Ben comes first and the account's owner second; the picker test relies on this order
        // when it reads rows by index.
        s.senderIds = [](const QString&) { return QStringList{kOwnerB, kOwnerA}; };
        search = std::make_unique<InChatSearch>(std::move(c), std::move(s));
    }
    // With the default of zero no time passes, which is enough for a run that does not wait for
    // the debounce. A run that does wait needs the full delay passed in.
    void settle(qint64 ms = 0) { clock.clock.advance(ms); }

    struct Call {
        std::optional<QString> query;
        chat::MessageSearch filters;
    };
    test::FakeClockScope clock;
    FrameScheduler frames;
    std::optional<QString> chatId = kChat1;
    QHash<QString, QString> names{{kOwnerB, QStringLiteral("Ben Ott")}};
    std::vector<chat::Message> answer;
    bool fail = false;
    // Each run waits for its own answer, given through `held` in any order.
    bool holdAnswers = false;
    // Indexed by held run, oldest first. Calls made while `holdAnswers` is off add no entry, so
    // the index equals that in `calls` only when answers are held from the start.
    std::vector<std::shared_ptr<core::Completer<std::vector<chat::Message>>>> held;
    std::vector<Call> calls;
    int resets = 0;
    QStringList jumped;
    // Declared last so that it is destroyed first, while the clock, the scheduler and the members
    // its callbacks read still exist.
    std::unique_ptr<InChatSearch> search;
};

TEST_F(SearchModeTest, ThePillNamesTheFiltersInTheOrderChosen) {
    search->enter();
    // Each case covers one rule of the label. Up to two kinds are named and three become a count.
    // "Alexandra Smith" has 15 characters and is cut to "Alexandra Smi" plus an ellipsis, 14 in
    // all, while "Alexandra Smit" is 14 already and stays whole.
    struct Case {
        const char* what;
        bool starred;
        QString senderLabel;
        QStringList types;
        std::optional<QDate> day;
        QString pill;
    } cases[] = {
        {"two kinds in the order chosen", false, {}, {"image", "text"}, {}, "Photo · Text"},
        {"three kinds are counted", false, {}, {"text", "image", "video"}, {}, "3 types"},
        {"starred, a sender and a day", true, "Ben Ott", {}, QDate(2025, 3, 5), "Starred · Ben Ott · Mar 5, 2025"},
        {"a label of 15 is cut to 13 and an ellipsis", false, "Alexandra Smith", {}, {}, "Alexandra Smi…"},
        {"a label of 14 stays whole", false, "Alexandra Smit", {}, {}, "Alexandra Smit"},
    };
    for (const Case& c : cases) {
        // Every case starts without filters, as one left over from the case before would add its
        // own part to the pill.
        search->clearFilters();
        // The sender filter holds an id and the label is looked up in this map, so the name has to
        // be in place before the pill is read.
        names[kOwnerB] = c.senderLabel.isEmpty() ? QStringLiteral("Ben Ott") : c.senderLabel;
        search->setStarredOnly(c.starred);
        if (!c.senderLabel.isEmpty()) search->setSender(kOwnerB);
        for (const QString& t : c.types) search->setType(t, true);
        if (c.day) search->setDay(*c.day);
        EXPECT_TRUE(search->filtersActive()) << c.what;
        EXPECT_EQ(search->pillLabel(), c.pill) << c.what;
    }
    search->clearFilters();
    EXPECT_FALSE(search->filtersActive());
    EXPECT_EQ(search->senderSubtitle(), QStringLiteral("Anyone"));
    // The account's own id is shown as "You" although `names` has no entry for it.
    search->setSender(kOwnerA);
    EXPECT_EQ(search->senderSubtitle(), QStringLiteral("You"));
    names.clear();
    search->setSender(kOwnerB);
    EXPECT_EQ(search->senderSubtitle(), QStringLiteral("Ben")) << "no group name: the chat's name";
    // A kind with no label of its own falls back to its raw type name instead of an empty chip.
    EXPECT_EQ(InChatSearch::chipLabel(QStringLiteral("sticker")), QStringLiteral("sticker"));
}

TEST_F(SearchModeTest, KindsExpandToTheirStoredTypesAndTheCalendarSpansTwelveYears) {
    search->enter();
    // One chosen kind can stand for several stored types: "voice" expands to voice and audio.
    // Choosing it a second time adds nothing and leaves it in its first place, so "text" still
    // comes last.
    search->setType(QStringLiteral("voice"), true);
    search->setType(QStringLiteral("text"), true);
    search->setType(QStringLiteral("voice"), true);  // chosen once
    EXPECT_EQ(search->expandedTypes(), (QStringList{"voice", "audio", "text"}));
    settle();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().filters.types, (QStringList{"voice", "audio", "text"}));

    // The fake clock stands in 2025.
    EXPECT_EQ(search->calendarFirst(), QDate(2015, 1, 1));
    EXPECT_EQ(search->calendarLast(), QDate(2026, 12, 31));
    EXPECT_EQ(search->calendarStart().year(), 2025);
    // The year 2001 lies before the first selectable day, so the calendar's opening date is
    // clamped to January 1, 2015.
    search->pickDay(2001, 6, 1);
    EXPECT_EQ(search->calendarStart(), QDate(2015, 1, 1)) << "an old day opens the calendar at its start";
}

TEST_F(SearchModeTest, TextWaitsForTheDebounceWhileFiltersAloneRunAtOnce) {
    search->enter();
    EXPECT_EQ(resets, 1) << "entering leaves selection mode";
    // Only spaces, no filter: no run, the normal list, an empty count.
    search->setQuery(QStringLiteral("   "));
    // Far longer than the debounce, so a run that was merely delayed would show up in `calls` too.
    settle(1000);
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(search->hasWork());
    EXPECT_EQ(search->matchCount(), QString());

    // Starred alone runs at once, with no text.
    answer = {hit(3), hit(9)};
    // Clears the spaces first, so the coming run has no text at all and its query arrives as an
    // empty optional.
    search->setQuery(QString());
    search->setStarredOnly(true);
    settle();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].query);
    EXPECT_EQ(calls[0].filters.chatId, kChat1);
    EXPECT_TRUE(calls[0].filters.starredOnly);
    EXPECT_EQ(search->matchCount(), QStringLiteral("2 matches"));
    // The scripted answer lists 3 before 9, so the order seen here comes from the search's own
    // sorting and not from the service.
    EXPECT_EQ(idsOf(search->rows()), (QStringList{testId('m', 9), testId('m', 3)})) << "highest sequence first";

    // With text present a filter change waits 300 ms too; only the last change runs.
    answer = {hit(4)};
    // The text starts a wait of 300 ms, and the filter change 200 ms later starts it afresh. After
    // 299 ms more, 499 ms since the text, nothing has run; one further millisecond completes the
    // 300 counted from the filter change, and a single run carries both changes.
    search->setQuery(QStringLiteral(" trip"));
    clock.clock.advance(200);
    search->setType(QStringLiteral("text"), true);
    clock.clock.advance(299);
    EXPECT_EQ(calls.size(), 1u);
    clock.clock.advance(1);
    ASSERT_EQ(calls.size(), 2u);
    // The query is sent without its leading space, while the field keeps the text as typed; the
    // check after clearing the filters still reads " trip".
    EXPECT_EQ(calls[1].query, QStringLiteral("trip"));
    EXPECT_EQ(search->matchCount(), QStringLiteral("1 match"));
    EXPECT_EQ(search->highlightQuery(), QStringLiteral("trip"));
    ASSERT_EQ(search->results().rowCount(), 1);
    EXPECT_EQ(qobject_cast<MessageBubbleViewModel*>(search->results().bubbleAt(0))->senderName(), QStringLiteral("Ben Ott"));

    // Clearing the filters keeps the text; none found says so.
    answer = {};
    search->clearFilters();
    // Text is still present, so even dropping the filters goes through the debounce before the new
    // answer arrives.
    settle(300);
    EXPECT_EQ(search->query(), QStringLiteral(" trip"));
    EXPECT_EQ(search->matchCount(), QStringLiteral("0 matches"));
    EXPECT_EQ(search->emptyText(), QStringLiteral("No matching messages"));

    // Without a conversation the search never runs.
    chatId.reset();
    // Taken after the conversation is dropped, so the comparison shows that the new text adds no
    // call however long the clock runs.
    const size_t before = calls.size();
    search->setQuery(QStringLiteral("trip again"));
    settle(1000);
    EXPECT_EQ(calls.size(), before);
    EXPECT_EQ(search->matchCount(), QString());
}

TEST_F(SearchModeTest, APictureFoundByItsCaptionMarksTheWordsInTheCaption) {
    search->enter();
    chat::Message picture = hit(7);
    picture.type = QStringLiteral("image");
    picture.content = QStringLiteral("Our trip to the lake");
    answer = {picture};
    search->setQuery(QStringLiteral("trip"));
    settle(300);
    ASSERT_EQ(search->results().rowCount(), 1);
    auto* bubble = qobject_cast<MessageBubbleViewModel*>(search->results().bubbleAt(0));
    ASSERT_NE(bubble, nullptr);
    ASSERT_EQ(bubble->mediaBubbles().size(), 1);
    // Media bubbles carry their own caption markup, apart from the text of a plain message, so the
    // highlighting has to be checked on the media bubble's property.
    const QString caption = bubble->mediaBubbles()[0]->property("captionHtml").toString();
    // The angle brackets show that the word sits directly between two tags, without tying the test
    // to the tag used. The second check makes sure the rest of the caption survives the marking.
    EXPECT_TRUE(caption.contains(QStringLiteral(">trip<"))) << caption.toStdString();
    EXPECT_TRUE(caption.contains(QStringLiteral("lake"))) << caption.toStdString();
}

TEST_F(SearchModeTest, AFailureKeepsTheShownHitsAndOnlyTheOpenChatsRowsAreShown) {
    search->enter();
    // A row of another conversation in the answer is never a hit.
    answer = {hit(1), hit(2, kChat2)};
    search->setStarredOnly(true);
    settle();
    EXPECT_EQ(idsOf(search->rows()), QStringList{testId('m', 1)});
    fail = true;
    // This second run fails, and the hit of the first must stay; emptying the rows before the
    // answer is known would break this.
    search->setType(QStringLiteral("image"), true);
    settle();
    EXPECT_EQ(idsOf(search->rows()), QStringList{testId('m', 1)});

    // An answer of a run overtaken by a newer one is dropped; leaving resets everything.
    fail = false;
    search->exit();
    EXPECT_FALSE(search->active());
    EXPECT_FALSE(search->starredOnly());
    EXPECT_TRUE(search->rows().empty());
    EXPECT_TRUE(search->chosenTypes().isEmpty());
}

// Two runs at once: the older one's answer, landing after the newer one's, never replaces
// it; nor does an answer landing after the search was left.
TEST_F(SearchModeTest, AnOverlappedRunsLateAnswerIsDropped) {
    holdAnswers = true;
    search->enter();
    search->setQuery(QStringLiteral("trip"));
    // A full debounce passes after each text, so each starts a run of its own; a shorter step
    // would merge the two into one and leave a single held answer.
    settle(InChatSearch::kDebounceMs);
    search->setQuery(QStringLiteral("trips"));
    settle(InChatSearch::kDebounceMs);
    ASSERT_EQ(held.size(), 2u);
    // The rows are checked straight after this with no pumping, so the test relies on the waiting
    // run being resumed within complete().
    held[1]->complete({hit(2)});
    EXPECT_EQ(idsOf(search->rows()), QStringList{testId('m', 2)});
    held[0]->complete({hit(1)});
    EXPECT_EQ(idsOf(search->rows()), QStringList{testId('m', 2)}) << "the older answer came late";

    search->setQuery(QStringLiteral("tripod"));
    settle(InChatSearch::kDebounceMs);
    ASSERT_EQ(held.size(), 3u);
    search->exit();
    // The run began while the search was active, so leaving must also invalidate runs still in
    // flight, otherwise hit 3 would fill the rows of a closed search.
    held[2]->complete({hit(3)});
    EXPECT_TRUE(search->rows().empty());
}

TEST_F(SearchModeTest, HitsAreRowsWhoseBubblesAreBuiltWhenDrawnAndARunOfPicturesSharesOne) {
    search->enter();
    // Watches the model through every change of rows and aborts at the first broken rule of the
    // item model contract, such as a row count that changes without its signals.
    QAbstractItemModelTester tester(&search->results(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // Two pictures of Ben a second apart, a text between older ones.
    auto picture = [](int n, qint64 second) {
        chat::Message m = hit(n);
        m.type = QStringLiteral("image");
        m.content = QStringLiteral("trip photo");
        // Seconds 10 and 11 put the two pictures one second apart, close enough to share a bubble.
        m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + second * 1000, true);
        return m;
    };
    answer = {hit(1), picture(3, 10), picture(4, 11), hit(2)};
    // The loop adds 495 hits to the four above, which makes 499 messages. Pictures 3 and 4 share a
    // row, so there are 498 rows.
    for (int n = 5; n < 500; ++n) answer.push_back(hit(n));
    search->setQuery(QStringLiteral("trip"));
    settle(300);
    ChatMessageRows& rows = search->results();
    EXPECT_EQ(search->matchCount(), QStringLiteral("499 matches")) << "the count is of messages, not rows";
    ASSERT_EQ(rows.rowCount(), 498);
    EXPECT_EQ(rows.bubblesMade(), 0) << "nothing is built before the list asks";
    EXPECT_EQ(rows.keyAt(0), "sf_" + testId('m', 499));
    // With the highest sequence first, hit n stands at row 499 - n down to hit 5 at row 494. The
    // run of pictures 4 and 3 follows at row 495, then hits 2 and 1 at 496 and 497.
    EXPECT_EQ(rows.keyAt(495), "sf_" + testId('m', 3)) << "a run is keyed by its oldest picture";
    // Asking for the bubble is what builds it, and the counter then reads one although the model
    // has 498 rows.
    auto* run = qobject_cast<MessageBubbleViewModel*>(rows.bubbleAt(495));
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->mediaBubbles().size(), 2);
    EXPECT_TRUE(run->groupTimeBar()) << "a run found has its time bar, as in the conversation";
    EXPECT_EQ(run->groupBarTime(), formatBubbleTimestamp(picture(4, 11).createdAt)) << "the newest picture's time";
    EXPECT_EQ(rows.bubblesMade(), 1);

    // A new answer drops the built bubbles; leaving empties the rows.
    search->setQuery(QStringLiteral("trips"));
    settle(300);
    EXPECT_EQ(rows.bubblesMade(), 0);
    search->exit();
    EXPECT_EQ(rows.rowCount(), 0);
}

TEST_F(SearchModeTest, AHitLeavesSearchModeThenJumpsAfterTheNextFrame) {
    search->enter();
    answer = {hit(5)};
    search->setStarredOnly(true);
    settle();
    // An empty id, or no conversation yet, opens nothing and keeps the search as it was.
    search->openHit(QString());
    chatId.reset();
    search->openHit(testId('m', 5));
    chatId = kChat1;
    // Gives a wrongly scheduled jump its chance to run, so the empty `jumped` shows that both
    // calls were refused and not merely postponed.
    frames.frameDrawn();
    EXPECT_TRUE(search->active());
    EXPECT_TRUE(search->starredOnly());
    EXPECT_TRUE(jumped.isEmpty());
    // The search closes within this call while the jump waits for the frame, so the two checks of
    // `jumped` on either side of frameDrawn() pin the order.
    search->openHit(testId('m', 5));
    EXPECT_FALSE(search->active());
    EXPECT_FALSE(search->starredOnly());
    EXPECT_TRUE(jumped.isEmpty());
    frames.frameDrawn();
    EXPECT_EQ(jumped, QStringList{testId('m', 5)});
}

TEST_F(SearchModeTest, TheSenderPickerFiltersByNameAndAPickSearchesAgain) {
    search->enter();
    search->openSenderPicker();
    SearchSenderPicker& picker = search->senderPicker();
    ASSERT_TRUE(picker.isOpen());
    ASSERT_EQ(picker.rows().size(), 2);
    EXPECT_EQ(picker.rows()[1].toMap().value("label").toString(), QStringLiteral("You"));
    EXPECT_TRUE(picker.anyoneSelected());
    EXPECT_EQ(picker.searchTip(), QStringLiteral("Search members"));

    // The same toggle opens and closes the name search, and closing also clears its text; a filter
    // left behind would hide members with no field showing why.
    picker.toggleSearch();
    EXPECT_EQ(picker.searchTip(), QStringLiteral("Close search"));
    picker.setNameQuery(QStringLiteral("zz"));
    EXPECT_TRUE(picker.rows().isEmpty());
    EXPECT_EQ(picker.emptyText(), QStringLiteral("No members match your search"));
    picker.toggleSearch();
    EXPECT_EQ(picker.nameQuery(), QString()) << "closing the name search clears it";
    EXPECT_EQ(picker.rows().size(), 2);

    picker.pick(kOwnerB);
    EXPECT_FALSE(picker.isOpen());
    EXPECT_EQ(search->senderId(), kOwnerB);
    // The pick changes a filter with no text present, so the run needs no debounce time.
    settle();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().filters.senderId, kOwnerB);

    // A dismiss keeps the filter; "Anyone" drops it.
    search->openSenderPicker();
    EXPECT_EQ(picker.rows()[0].toMap().value("selected").toBool(), true);
    picker.dismiss();
    EXPECT_EQ(search->senderId(), kOwnerB);
    search->openSenderPicker();
    // An empty id stands for "Anyone" and turns the filter off. Dismissing leaves the earlier
    // choice alone, so the two ways of closing the picker must stay distinct.
    picker.pick(QString());
    EXPECT_FALSE(search->senderId());
}

TEST(SearchSenderPicker, TheNameSearchKeepsEveryLabelContainingTheText) {
    SearchSenderPicker picker;
    const QHash<QString, QString> labels{{"a", "Anna"}, {"b", "Bob"}, {"j", "Jonathan"}};
    picker.show({"a", "b", "j"}, std::nullopt, [&](const QString& id) { return labels.value(id); }, {});
    picker.toggleSearch();
    // The text is trimmed and compared without regard to case, so " AN " becomes "an". It is found
    // at the start of "Anna" and inside "Jonathan", but not in "Bob".
    picker.setNameQuery(QStringLiteral(" AN "));
    QStringList kept;
    for (const QVariant& r : picker.rows()) kept << r.toMap().value("label").toString();
    EXPECT_EQ(kept, (QStringList{"Anna", "Jonathan"}));
    SearchSenderPicker empty;
    // No label function is given, which works here because there are no ids to label.
    empty.show({}, std::nullopt, {}, {});
    EXPECT_TRUE(empty.rows().isEmpty());
    EXPECT_TRUE(empty.emptyText().isEmpty()) << "only \"Anyone\" is offered";
}

// The screen over a real database of account A with Ben's direct chat (and a second chat).
class SearchGalleryScreenTest : public test::ProviderTest {
protected:
    SearchGalleryScreenTest() {
        FrameScheduler::install(&frames);
        DraftService::instance().init(chat::AccountId(kOwnerA));
        db().upsertUser(chat::UsersCompanion::insert(kOwnerB, "ben", "Ben", "system"));
        db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
        db().createChat(ChatDbFixture::direct(kChat2, testId('u', 7)));
        // Messages store relative media paths; the resolver has to be ready before the gallery
        // turns them into the absolute ones the tests check.
        run(chat::MediaPathResolver::initialize());
        // The services are filled in here because open() hands them to the screen when it builds
        // it.
        services.gallery.video = player.seam();
        services.markConversationAsRead = [](QString) { return searchAnswered(true); };
        // The store's own search on its worker, counted as it answers.
        services.search.search = [this](std::optional<QString> query, chat::MessageSearch filters) {
            return counted(&searchesDone, chat::DatabaseService::instance().searchMessages(query, filters));
        };
        // The answer is read when a dialog is asked, so a test can change it between two attempts.
        // An empty optional plays the user dismissing the dialog.
        dialogs.setScript([this](const DialogRequest& r) -> std::optional<QString> {
            asked << r.title;
            return dialogAnswer;
        });
    }
    ~SearchGalleryScreenTest() override {
        // The screen goes first, and the pump lets work it left behind finish while the scheduler
        // is still installed. Uninstalling comes last but must not be skipped: `frames` dies with
        // the fixture and the installed pointer would dangle.
        screen.reset();
        pump();
        DraftService::instance().init(std::nullopt);
        FrameScheduler::install(nullptr);
    }
    chat::MessagesCompanion row(int n, const QString& type = QStringLiteral("text"), const QString& chat = kChat1,
                                const QString& sender = kOwnerB) {
        auto m = ChatDbFixture::message(n, chat, sender);
        m.type = type;
        // Each message is one second newer than the one before it, so the order in time agrees
        // with the order of the numbers unless a test sets another date.
        m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(1700000000000LL + n * 1000LL, true);
        return m;
    }
    chat::MessagesCompanion media(int n, const QString& type = QStringLiteral("image")) {
        auto m = row(n, type);
        m.mediaPath = QStringLiteral("image_messages/%1.jpg").arg(n);
        // A null text means no caption, which lets a test tell a captioned picture from a plain
        // one.
        m.content = QString();
        return m;
    }
    void open() {
        ChatScreenConfig c;
        c.contactName = QStringLiteral("Ben");
        c.chatId = kChat1;
        c.contactId = kOwnerB;
        screen = std::make_unique<ChatScreenState>(ChatScreenState::Host{scope, navigator, snacks, frames, &dialogs}, c,
                                                   services);
        pump();
        // Tells the screen that its message list is on show; passing false later plays the view
        // going away while the screen object lives on.
        screen->listAttached(true);
    }
    void pump(int rounds = 6) {
        // A drawn frame can start work whose result arrives as an event, which may in turn ask for
        // another frame, so one pass is not enough to come to rest.
        for (int i = 0; i < rounds; ++i) {
            settle();
            frames.frameDrawn();
            test::drainEvents(2);
        }
    }
    // Until the search's worker has answered once more.
    void searchSettles() {
        // The target is relative to the answers counted so far, so this must be called before the
        // expected answer is delivered, directly after advancing the clock; called later it would
        // wait for one more. The count rises just before the rows reach the search, hence the pump
        // after the wait.
        const int target = searchesDone + 1;
        test::waitUntil([&] { return searchesDone >= target; });
        pump(2);
    }
    // The gallery opened on the message, once its read on the worker has answered.
    void openGallery(const QString& messageId, const QString& chatId) {
        screen->openMediaGallery(messageId, chatId);
        // Waits for any state other than loading, so a refused picture, which ends in "closed",
        // finishes the wait as well as one that opens.
        EXPECT_TRUE(test::waitUntil([&] { return screen->gallery().state() != QLatin1String("loading"); }));
    }
    QStringList galleryIds() {
        QStringList out;
        for (const MediaItem& i : screen->gallery().items()) out << i.messageId;
        return out;
    }

    FrameScheduler frames;
    Navigator navigator;
    SnackBarHost snacks;
    // Built from the navigator, which therefore has to be declared above it.
    DialogService dialogs{navigator};
    std::optional<QString> dialogAnswer = QStringLiteral("Delete");
    QStringList asked;
    test::FakeGalleryPlayer player;
    ChatScreenServices services;
    int searchesDone = 0;
    std::unique_ptr<ChatScreenState> screen;
};

TEST_F(SearchGalleryScreenTest, TheSearchFindsThisChatsHitsByTextFileNameKindSenderStarAndDay) {
    db().transaction([&] {
        auto a = row(1);
        a.content = QStringLiteral("The school trip is on Friday");
        db().insert(a);
        auto b = row(2, "document", kChat1, kOwnerA);
        // Without text the document can match only by its file name, which shows that the query
        // covers both fields.
        b.content = QString();
        b.originalFilename = QStringLiteral("trip-permission.pdf");
        db().insert(b);
        auto voice = row(3, "voice");
        voice.isStarred = true;
        db().insert(voice);
        db().insert(row(4, "audio"));
        // A hostile chat's row that matches: never a hit here.
        auto foreign = row(5, "text", kChat2, testId('u', 7));
        foreign.content = QStringLiteral("trip");
        db().insert(foreign);
        auto later = row(6);
        later.content = QStringLiteral("another trip");
        // Noon local time keeps the message well inside May 20 whatever the machine's time zone,
        // and apart from the other rows, which are dated November 2023.
        later.createdAt = core::DateTime::local(2024, 5, 20, 12, 0);
        db().insert(later);
    });
    open();
    InChatSearch& search = screen->search();
    search.enter();
    // Upper case on purpose: the stored texts and the file name have "trip" in lower case and must
    // still match.
    search.setQuery(QStringLiteral("TRIP"));
    clock.clock.advance(300);
    searchSettles();
    EXPECT_EQ(idsOf(search.rows()), (QStringList{testId('m', 6), testId('m', 2), testId('m', 1)}));

    struct Case {
        const char* what;
        std::function<void()> set;
        QStringList expected;
    } cases[] = {
        {"mine only", [&] { search.setSender(kOwnerA); }, {testId('m', 2)}},
        {"on one day", [&] { search.setDay(QDate(2024, 5, 20)); }, {testId('m', 6)}},
        {"voice notes and audio files, no text", [&] { search.setType("voice", true); }, {testId('m', 4), testId('m', 3)}},
        {"starred only, no text", [&] { search.setStarredOnly(true); }, {testId('m', 3)}},
    };
    for (const Case& c : cases) {
        search.clearFilters();
        // The description steers the test: a case ending in "no text" empties the query. It stays
        // empty from then on, so the cases that need the text have to come first.
        if (QString(c.what).endsWith("no text")) search.setQuery(QString());
        c.set();
        // Covers both kinds of case: those with text wait the full debounce, and those without
        // have already started their run.
        clock.clock.advance(300);
        searchSettles();
        EXPECT_EQ(idsOf(search.rows()), c.expected) << c.what;
    }

    // Back leaves the search first, then the screen.
    EXPECT_TRUE(screen->back());
    EXPECT_FALSE(search.active());
}

TEST_F(SearchGalleryScreenTest, AThreadOfAnotherChatsMessageStaysEmptyInThisChat) {
    db().insert(row(1));
    // Another chat holds a thread; a hostile reply here names its root.
    db().insert(row(20, "text", kChat2, testId('u', 7)));
    auto foreignReply = row(21, "text", kChat2, testId('u', 7));
    foreignReply.replyToMessageId = testId('m', 20);
    db().insert(foreignReply);
    auto hostile = row(2);
    hostile.replyToMessageId = testId('m', 20);
    db().insert(hostile);
    open();
    // The root exists in the database, yet it belongs to the other chat, so the thread shows the
    // same notice as for a message that is gone.
    screen->openReplyThread(testId('m', 20));
    EXPECT_TRUE(screen->replyThread().rows().isEmpty());
    EXPECT_EQ(screen->replyThread().emptyText(), QStringLiteral("This message is no longer available."));
    screen->replyThread().dismiss();
    screen->openReplyThread(testId('m', 2));
    // The reply itself belongs to this chat and is shown alone; its link to message 20 is not
    // followed, so nothing of the other chat appears beside it.
    ASSERT_EQ(screen->replyThread().rows().size(), 1);
    EXPECT_FALSE(screen->replyThread().canSwitch()) << "the chain ends at the hostile link";
}

TEST_F(SearchGalleryScreenTest, TheGalleryOpensOnTheTappedImageAmongTheShownRows) {
    db().transaction([&] {
        db().insert(media(1));
        auto failed = media(2);
        failed.downloadStatus = QStringLiteral("failed");
        db().insert(failed);
        auto mineFailed = media(3);
        mineFailed.senderId = kOwnerA;
        // The same status hides message 2 but not this one: a failed download matters only for
        // received media, and this message is the account's own.
        mineFailed.downloadStatus = QStringLiteral("failed");
        db().insert(mineFailed);
        db().insert(media(4, "video"));
        auto noPath = media(5);
        noPath.mediaPath = QString();
        db().insert(noPath);
        auto captioned = media(6);
        captioned.content = QStringLiteral("the lake");
        captioned.downloadStatus = QStringLiteral("completed");
        db().insert(captioned);
        // A path that climbs out of the program's folders is never read.
        auto climbing = media(7);
        climbing.mediaPath = QStringLiteral("../../secret.jpg");
        db().insert(climbing);
        // Received view-once media is seen in its bubble only; one's own is listed.
        auto viewOnce = media(8, "video");
        viewOnce.content = QString(QChar(0xE000));
        db().insert(viewOnce);
        auto ownViewOnce = media(9);
        ownViewOnce.senderId = kOwnerA;
        ownViewOnce.content = QStringLiteral("mine") + QChar(0xE000);
        db().insert(ownViewOnce);
    });
    open();
    MediaGallery& gallery = screen->gallery();
    openGallery(testId('m', 4), kChat1);
    EXPECT_EQ(gallery.state(), QStringLiteral("viewer"));
    // Of the nine rows, 2, 5, 7 and 8 are left out. Message 4 is then the third of five, hence
    // index 2 and the counter "3 of 5".
    EXPECT_EQ(galleryIds(),
              (QStringList{testId('m', 1), testId('m', 3), testId('m', 4), testId('m', 6), testId('m', 9)}));
    EXPECT_EQ(gallery.index(), 2);
    EXPECT_TRUE(gallery.items()[2].isVideo);
    EXPECT_EQ(gallery.items()[3].caption, QStringLiteral("the lake"));
    EXPECT_FALSE(gallery.items()[0].caption);
    EXPECT_TRUE(QFileInfo(gallery.items()[0].path).isAbsolute());
    EXPECT_EQ(gallery.counter(), QStringLiteral("3 of 5"));

    // A received image whose download failed, one without a path, one whose path climbs out,
    // one of another chat: the page closes.
    for (const QString& id : {testId('m', 2), testId('m', 5), testId('m', 7), testId('m', 8)}) {
        // These ids are the very ones missing from the list above, message 8 being the received
        // view-once video. Opening one closes the gallery instead of showing a neighbour in its
        // place.
        openGallery(id, kChat1);
        EXPECT_EQ(gallery.state(), QStringLiteral("closed")) << id.toStdString();
    }
    // Message 1 opens fine in its own chat, so the refusal comes only from the chat id passed with
    // it.
    openGallery(testId('m', 1), kChat2);
    EXPECT_EQ(gallery.state(), QStringLiteral("closed"));
}

// A picture thousands of pictures deep opens at once on itself and its neighbours, read
// on a worker (the UI thread reads no media row); swiping on reads the next page at either
// end, past stretches whose rows are all hidden, until the list holds every shown picture
// of the chat once, oldest first.
TEST_F(SearchGalleryScreenTest, APictureThousandsDeepOpensOnItselfAndPagesOnAtBothEndsOffTheUIThread) {
    // Hides every seventh row and the whole stretch from 1500 to 1749. As 1750 is a multiple of
    // seven, 251 rows in a row are hidden there, between 1499 and 1751.
    const auto hidden = [](int n) { return (n >= 1500 && n < 1750) || n % 7 == 0; };
    QStringList shown;
    db().transaction([&] {
        for (int n = 1; n <= 6000; ++n) {
            auto m = media(n, n % 3 ? "image" : "video");
            if (hidden(n)) m.downloadStatus = QStringLiteral("failed");
            else shown << testId('m', n);
            db().insert(m);
        }
    });
    open();
    MediaGallery& gallery = screen->gallery();
    // Taken before the gallery opens and compared at the very end, so it covers the opening as
    // well as all the paging.
    const qint64 readHere = chat::mediaWindowRowsRead();
    const QString deep = testId('m', 3001);
    screen->openMediaGallery(deep, kChat1);
    // Checked before events are processed again, so a read done within the call would already show
    // another state here.
    EXPECT_EQ(gallery.state(), QStringLiteral("loading")) << "its read is on a worker";
    ASSERT_TRUE(test::waitUntil([&] { return gallery.state() != QLatin1String("loading"); }));
    ASSERT_EQ(gallery.state(), QStringLiteral("viewer"));
    EXPECT_EQ(gallery.items()[size_t(gallery.index())].messageId, deep);
    const int around = MediaGallery::kPageSize;
    const qsizetype at = shown.indexOf(deep);
    QStringList near;
    // The page size counts stored rows and not shown ones: hidden rows inside the window, such as
    // 3003, use up their place, so fewer than twice the page size of neighbours appear.
    for (int n = 3001 - around; n <= 3001 + around; ++n)
        if (!hidden(n)) near << testId('m', n);
    EXPECT_EQ(galleryIds(), near) << "the picture and the rows on either side";

    // At each end the pager asks for the page past it as the user nears it.
    const auto swipeToEnd = [&](bool newer) {
        const auto end = [&] { return gallery.items()[newer ? gallery.items().size() - 1 : 0].messageId; };
        const QString last = newer ? shown.back() : shown.front();
        while (end() != last) {
            const QString before = end();
            // Standing on the outermost item is what makes the gallery fetch the page beyond it.
            gallery.setIndex(newer ? int(gallery.items().size()) - 1 : 0);
            // A failed assertion leaves only this lambda, which also ends the loop; the test goes
            // on and its list comparison then fails as well.
            ASSERT_TRUE(test::waitUntil([&] { return end() != before; })) << before.toStdString();
            // Older rows are put in front of the list and shift every position, so the index has
            // to move along with them for the same picture to stay in view.
            EXPECT_EQ(gallery.items()[size_t(gallery.index())].messageId, before) << "the page shown stays on its item";
        }
    };
    gallery.setIndex(gallery.index() - 1);
    EXPECT_EQ(gallery.items()[size_t(gallery.index())].messageId, shown[at - 1]);
    swipeToEnd(false);
    // Only the older end has been paged so far, so the list still stops at the newest picture of
    // the first window.
    EXPECT_EQ(galleryIds(), shown.mid(0, shown.indexOf(near.back()) + 1)) << "past the hidden stretch to the oldest";
    swipeToEnd(true);
    EXPECT_EQ(galleryIds(), shown) << "every shown picture once, oldest first";
    gallery.setIndex(int(shown.size()) - 1);
    // One argument fills both places. Of 6000 rows, 857 are multiples of seven and another 215
    // fall in the hidden stretch, which leaves 4928 and the text "4928 of 4928".
    EXPECT_EQ(gallery.counter(), QStringLiteral("%1 of %1").arg(shown.size()));
    EXPECT_EQ(chat::mediaWindowRowsRead(), readHere) << "no media row was read on the UI thread";
}

// The split view keeps a chat's state while another chat shows: its gallery closes as its
// view goes, so the chat opens again on its messages, not on the gallery.
TEST_F(SearchGalleryScreenTest, AChatShownAgainOpensWithoutTheGalleryItLeftOpen) {
    db().insert(media(1));
    open();
    openGallery(testId('m', 1), kChat1);
    ASSERT_EQ(screen->gallery().state(), QStringLiteral("viewer"));
    // The screen object survives this, so the gallery has to close and drop its items here;
    // nothing else would reset it before the chat is shown again.
    screen->listAttached(false);
    EXPECT_EQ(screen->gallery().state(), QStringLiteral("closed"));
    EXPECT_TRUE(screen->gallery().items().empty());
    screen->listAttached(true);
    EXPECT_EQ(screen->gallery().state(), QStringLiteral("closed"));
}

TEST_F(SearchGalleryScreenTest, ADeleteInTheGalleryRemovesTheRowAfterItsConfirmation) {
    db().insert(media(1));
    db().insert(media(2));
    open();
    MediaGallery& gallery = screen->gallery();
    openGallery(testId('m', 2), kChat1);
    // An empty answer is a dismissed dialog, which must leave both the open gallery and the stored
    // row untouched.
    dialogAnswer.reset();
    gallery.deleteCurrent();
    pump();
    EXPECT_EQ(gallery.state(), QStringLiteral("viewer")) << "dismissed: nothing happens";
    EXPECT_TRUE(db().getMessageById(testId('m', 2)));

    dialogAnswer = QStringLiteral("Delete");
    gallery.deleteCurrent();
    // More rounds than usual, since the confirmation, the deletion and the message that follows it
    // each need their turn.
    pump(20);
    EXPECT_EQ(asked.last(), QStringLiteral("Delete Message"));
    EXPECT_EQ(dialogs.asked().back().message,
              QStringLiteral("This message will be permanently deleted from your device. This action cannot be undone."));
    EXPECT_EQ(dialogs.asked().back().destructiveAction, QStringLiteral("Delete"));
    // The gallery closes although picture 1 is still there to be shown; it does not move on to the
    // next item.
    EXPECT_EQ(gallery.state(), QStringLiteral("closed"));
    EXPECT_FALSE(db().getMessageById(testId('m', 2)));
    EXPECT_EQ(snacks.text(), QStringLiteral("Message deleted"));
    EXPECT_EQ(snacks.tone(), SnackTone::Success);
    const auto page = scope.read(chat::paginatedMessagesProvider(kChat1))->state().messages;
    // The conversation's loaded page has lost the row too, so the list behind the gallery agrees
    // with the database.
    EXPECT_EQ(page->size(), 1u);
}

}  // namespace
