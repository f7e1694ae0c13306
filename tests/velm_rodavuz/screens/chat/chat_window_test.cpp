// The pieces of the conversation's message window: the merged render model, the rows the
// list draws (checked by QAbstractItemModelTester), day labels, the unread divider, the
// reading position from the layout and the serial send queue.
#include "velm_rodavuz/screens/chat/chat_message_rows.h"
#include "velm_rodavuz/screens/chat/chat_render_model.h"
#include "velm_rodavuz/screens/chat/chat_screen_config.h"
#include "velm_rodavuz/screens/chat/day_separator.h"
#include "velm_rodavuz/screens/chat/reply_quote.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/screens/chat/send_queue.h"
#include "velm_rodavuz/screens/chat/unread_divider.h"

#include "core/completer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "velm_chat/utils/view_once_marker.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QAbstractItemModelTester>

#include <algorithm>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace {

// Ids stay fixed across the tests. kMe plays the signed-in user and kAnn the other party, and
// kOther exists to prove that rows of a second conversation are kept out.
const QString kChat = QStringLiteral("c0000000-0000-4000-8000-000000000001");
const QString kOther = QStringLiteral("c0000000-0000-4000-8000-000000000002");
const QString kMe = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kAnn = QStringLiteral("22222222-2222-4222-8222-222222222222");
const core::DateTime kBase = core::DateTime::utc(2026, 12, 14, 9, 0, 0);

// Builds a sent message from one number, which sets its id, text, sequence number and default
// time. Two calls with the same seq give the same id, so a test can write msg(2).id to point at a
// row it built elsewhere. By default rows lie a minute apart: msg(3) is created at 09:03:00 UTC.
chat::Message msg(int seq, const QString& sender = kAnn, const QString& type = QStringLiteral("text"),
                  qint64 secondsAfterBase = -1, const QString& chat = kChat) {
    chat::Message m;
    // The number is padded with zeros to twelve digits, so seq 7 ends in 000000000007 and the id
    // keeps the shape of a UUID.
    m.id = QStringLiteral("00000000-0000-4000-9000-%1").arg(seq, 12, 10, QLatin1Char('0'));
    m.conversationId = chat;
    m.senderId = sender;
    m.type = type;
    m.content = QStringLiteral("message %1").arg(seq);
    m.status = QStringLiteral("sent");
    m.sequenceNumber = seq;
    // Only a negative offset selects the default of seq minutes; zero is a real offset and means
    // kBase itself.
    m.createdAt = kBase.addSeconds(secondsAfterBase >= 0 ? secondsAfterBase : seq * 60);
    return m;
}

// Gives sequence numbers in list order, so one comparison checks both which rows are present and
// how they are ordered.
QStringList ids(const std::vector<chat::Message>& list) {
    QStringList out;
    for (const auto& m : list) out << QString::number(m.sequenceNumber);
    return out;
}

TEST(ChatRenderModel, MergesThisConversationsPendingCopiesOnlyAndDropsReactions) {
    // Lists are passed newest first. The reaction sits between two texts, so its removal must
    // close the gap without disturbing the order of 3 and 1.
    const std::vector<chat::Message> stored{msg(3), msg(2, kAnn, "reaction"), msg(1)};
    chat::Message mine = msg(4, kMe);
    mine.status = QStringLiteral("sending");
    chat::Message elsewhere = msg(5, kMe, "text", -1, kOther);  // typed in another open chat
    // The foreign copy carries the highest number and the latest time. If the conversation filter
    // let it through, it would show up in the list and fail the comparison below.
    const ChatRenderModel model = buildChatRenderModel(stored, {elsewhere, mine}, kChat, std::nullopt);
    EXPECT_EQ(ids(model.messages), (QStringList{"4", "3", "1"}));
    EXPECT_EQ(model.indexById.value(mine.id), 0);
    EXPECT_FALSE(model.storedById.contains(mine.id)) << "optimistic copies are not stored rows";
    // The reaction is gone from the drawn list but can still be looked up by id: storedById covers
    // the stored rows before the filter for display.
    EXPECT_TRUE(model.storedById.contains(msg(2).id));

    // Before the conversation exists a media copy under this peer's temporary id belongs here.
    chat::Message early = msg(6, kMe, "image");
    // The temporary id embeds the peer's user id between a prefix and a number. With no
    // conversation id to compare, that embedded id decides: the same copy is accepted for kAnn and
    // refused for kMe.
    early.conversationId = QStringLiteral("temp_") + kAnn + QStringLiteral("_1700000000000");
    EXPECT_EQ(buildChatRenderModel({}, {early}, std::nullopt, kAnn, std::nullopt).messages.size(), 1u);
    EXPECT_TRUE(buildChatRenderModel({}, {early}, std::nullopt, kMe, std::nullopt).messages.empty());
}

TEST(ChatRenderModel, AFrozenWindowKeepsItsRowsCurrentAndHidesArrivals) {
    std::vector<chat::Message> before{msg(2), msg(1)};
    const std::vector<chat::Message> snapshot = before;
    std::vector<chat::Message> now{msg(3), msg(2), msg(1)};
    now[1].status = QStringLiteral("read");
    // The last argument is the list as it stood when the window froze. It decides which rows
    // appear, while the current list supplies their content: 3 is hidden, and 2 shows its new read
    // status.
    const ChatRenderModel model = buildChatRenderModel(now, {}, kChat, std::nullopt, snapshot);
    EXPECT_EQ(ids(model.messages), (QStringList{"2", "1"}));
    EXPECT_EQ(model.messages[0].status, QStringLiteral("read"));
}

// The user reads further up while something arrives, then deletes a message for everyone:
// its bubble goes at once, while a row only paged out of the window stays where it was.
TEST(ChatRenderModel, AFrozenWindowDropsADeletedRowButKeepsOnePagedOut) {
    // Both kinds of loss look alike, as a row of the snapshot that the current list lacks. What
    // tells them apart is the place: 3 is missing between 4 and 2, so it was deleted, while 1 lies
    // past the oldest current row, so it was only paged out.
    const std::vector<chat::Message> snapshot{msg(4, kMe), msg(3, kMe), msg(2), msg(1)};
    const std::vector<chat::Message> now{msg(5), msg(4, kMe), msg(2)};  // 3 deleted, 1 paged out
    EXPECT_EQ(ids(buildChatRenderModel(now, {}, kChat, std::nullopt, snapshot).messages), (QStringList{"4", "2", "1"}));
    // Here the newest frozen row is the missing one. The arrival 5 is newer than 4, so 4 still
    // falls inside the range the current list covers and counts as deleted, although 5 itself
    // stays hidden.
    const std::vector<chat::Message> newestGone{msg(5), msg(3, kMe), msg(2), msg(1)};
    EXPECT_EQ(ids(buildChatRenderModel(newestGone, {}, kChat, std::nullopt, snapshot).messages),
              (QStringList{"3", "2", "1"}));
}

TEST(ChatRenderModel, RunsOfOneSendersPicturesShareARow) {
    // Newest first: three images of Ann 2 s apart, a view-once image, then a text.
    chat::Message once = msg(2, kAnn, "image", 100);
    once.content = QStringLiteral("photo") + QChar(chat::view_once_marker::kViewOnceMarker);
    // The middle row of the run is a video, so pictures and videos mix in one run. The expected
    // rows are 5, 4 and 3 together, then the view-once picture, then the text.
    const std::vector<chat::Message> list{msg(5, kAnn, "image", 104), msg(4, kAnn, "video", 102),
                                          msg(3, kAnn, "image", 100), once, msg(1, kAnn, "text", 99)};
    const auto items = buildDisplayItems(list);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(items[0].grouped);
    EXPECT_EQ(items[0].messages.size(), 3u);
    EXPECT_EQ(items[0].primaryMessage().sequenceNumber, 3) << "a run's primary message is its oldest";
    EXPECT_FALSE(items[1].grouped);
    const auto far = buildDisplayItems({msg(2, kAnn, "image", 110), msg(1, kAnn, "image", 100)});
    EXPECT_EQ(far.size(), 2u) << "ten seconds apart are two rows";
}

TEST(ChatRenderModel, APicturesGapCountsInWholeSecondsCutTowardZero) {
    struct Case {
        qint64 gapMicros;
        bool together;
    };
    // The gap is cut to whole seconds and five is the most that still joins: 5,999,999 us counts
    // as 5, while 6,000,000 us counts as 6 and splits. The negative cases pin the direction of the
    // cut: -5.9 s becomes -5 and joins, where rounding down would give -6 and split.
    for (const Case c : {Case{5'900'000, true}, Case{5'999'999, true}, Case{6'000'000, false}, Case{-5'900'000, true},
                         Case{-6'000'000, false}}) {
        chat::Message older = msg(1, kAnn, "image", 100);
        chat::Message newer = msg(2, kAnn, "image", 100);
        // Both rows start at the same second and only this one is shifted by the gap. A negative
        // gap therefore puts the head row earlier in time than the row after it.
        newer.createdAt = core::DateTime::fromMicrosecondsSinceEpoch(older.createdAt.microsecondsSinceEpoch() + c.gapMicros, true);
        const auto items = buildDisplayItems({newer, older});
        EXPECT_EQ(items.size(), c.together ? 1u : 2u) << c.gapMicros << " us apart";
    }
}

// Where each message stands in its run agrees with the rows: the newest of a run is first,
// its oldest last; a view-once picture, another kind or another sender stands alone and
// splits the run; ten pictures 4 s apart chain into one run although 36 s lie between ends.
TEST(ChatRenderModel, AMessagesPlaceInItsRunAgreesWithTheRows) {
    chat::Message once = msg(4, kAnn, "image", 106);
    once.content = QStringLiteral("look") + QChar(chat::view_once_marker::kViewOnceMarker);
    chat::Message captioned = msg(2, kAnn, "image", 102);
    captioned.content = QStringLiteral("the sea");
    using P = MediaGroupPosition;
    // Each case lists the expected position for every message in list order, with nullopt for a
    // message that stands alone. In the last case the head row is 4 s older than the next one, yet
    // it is still first: order in the list decides the ends of a run, not the clock.
    const struct {
        const char* name;
        std::vector<chat::Message> list;  // newest first
        std::vector<std::optional<P>> positions;
    } cases[] = {
        {"empty", {}, {}},
        {"image, video, image", {msg(3, kAnn, "image", 104), msg(2, kAnn, "video", 102), msg(1, kAnn, "image", 100)},
         {P::first, P::middle, P::last}},
        {"a caption joins, view-once splits",
         {msg(6, kAnn, "image", 110), msg(5, kAnn, "image", 108), once, msg(3, kAnn, "image", 104), captioned,
          msg(1, kAnn, "image", 100)},
         {P::first, P::last, std::nullopt, P::first, P::middle, P::last}},
        {"a text or a document splits",
         {msg(4, kAnn, "image", 106), msg(3, kAnn, "text", 104), msg(2, kAnn, "document", 102), msg(1, kAnn, "image", 100)},
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {"alternating senders", {msg(3, kAnn, "image", 104), msg(2, kMe, "image", 102), msg(1, kAnn, "image", 100)},
         {std::nullopt, std::nullopt, std::nullopt}},
        {"times out of order", {msg(2, kAnn, "image", 100), msg(1, kAnn, "image", 104)}, {P::first, P::last}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::optional<P>> got;
        // The position is worked out from a message, its index and the whole list, without the
        // grouped rows. That makes two separate answers to the same question, which the loop below
        // holds against each other.
        for (size_t i = 0; i < c.list.size(); ++i) got.push_back(getMediaGroupPosition(c.list[i], int(i), c.list));
        EXPECT_EQ(got, c.positions);
        // Each run of the rows holds exactly the messages the positions put together.
        for (const DisplayItem& item : buildDisplayItems(c.list)) {
            EXPECT_EQ(item.grouped, item.messages.size() > 1);
            for (size_t k = 0; k < item.messages.size(); ++k) {
                // A row holds messages but not their places in the source list, so the index is
                // found again by id before the position is asked for.
                const auto at = std::find_if(c.list.begin(), c.list.end(),
                                             [&](const chat::Message& m) { return m.id == item.messages[k].id; });
                const std::optional<P> position = getMediaGroupPosition(*at, int(at - c.list.begin()), c.list);
                // Within a row, messages keep the newest-first order of the list. Index 0 must
                // therefore be first and the final index last, which fits the oldest message being
                // the row's primary one.
                if (!item.grouped) EXPECT_EQ(position, std::nullopt);
                else EXPECT_EQ(position, k == 0 ? P::first : k + 1 == item.messages.size() ? P::last : P::middle);
            }
        }
    }
    std::vector<chat::Message> ten;
    // Times run from 140 s for the newest down to 104 s for the oldest. Each message is compared
    // with its neighbour, so every gap is 4 s and the run has no limit on its total span.
    for (int n = 10; n >= 1; --n) ten.push_back(msg(n, kAnn, "image", 100 + 4 * n));
    const auto items = buildDisplayItems(ten);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].messages.size(), 10u);
    EXPECT_EQ(getMediaGroupPosition(ten[5], 5, ten), P::middle);
}

// The captions of optimistic pictures and videos stand by for a stored row whose caption is
// still blank; a blank caption, another kind or no content gives none.
TEST(ChatRenderModel, OptimisticPicturesAndVideosLendTheirCaptions) {
    chat::Message photo = msg(1, kMe, "image");
    // The spaces around this caption must survive into the result: blankness is tested on the
    // trimmed text, but the caption is handed on as it was typed.
    photo.content = QStringLiteral(" the sea ");
    chat::Message clip = msg(2, kMe, "video");
    chat::Message blank = msg(3, kMe, "image");
    blank.content = QStringLiteral("   ");
    chat::Message none = msg(4, kMe, "video");
    // Content is optional, and a missing value must be handled apart from the whitespace-only one
    // above. The clip keeps the default text from msg(), which counts as its caption.
    none.content.reset();
    const chat::Message text = msg(5, kMe);
    const QHash<QString, QString> captions = pendingMediaCaptions({photo, clip, blank, none, text});
    EXPECT_EQ(captions, (QHash<QString, QString>{{photo.id, QStringLiteral(" the sea ")}, {clip.id, QStringLiteral("message 2")}}));
}

TEST(DaySeparator, LabelsByLocalCalendarDay) {
    // This day is a Tuesday. The 9th is six days back and still gets a weekday name; the 8th is
    // seven days back and would read Tuesday like today, so it gets a full date. 23:59 on the 14th
    // is only about ten hours earlier but belongs to the day before. A date two days ahead also
    // gets its weekday.
    const core::DateTime now = core::DateTime::local(2026, 12, 15, 10, 0, 0);
    const struct {
        core::DateTime date;
        const char* label;
    } cases[] = {
        {core::DateTime::local(2026, 12, 15, 0, 1, 0), "Today"},
        {core::DateTime::local(2026, 12, 14, 23, 59, 0), "Yesterday"},
        {core::DateTime::local(2026, 12, 9, 12, 0, 0), "Wednesday"},
        {core::DateTime::local(2026, 12, 8, 12, 0, 0), "8/12/2026"},
        {core::DateTime::local(2026, 12, 17, 12, 0, 0), "Thursday"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDateSeparator(c.date, now), QString::fromUtf8(c.label)) << c.label;
}

// The quote of a reply: the quoted row's writer, type and picture when it is known, else
// what the replying row stored (in a direct chat the peer's reply quotes the user).
TEST(ReplyQuote, NamesTheQuotedWriterAndTakesItsPictureWhenTheRowIsKnown) {
    // Only Ann is in the name table. Cem is left out on purpose, so that a known row from an
    // unnamed member falls back to the general label.
    const QHash<QString, QString> names{{kAnn, QStringLiteral("Ann Lee")}};
    const QString kCem = QStringLiteral("33333333-3333-4333-8333-333333333333");
    // Every reply points at msg(1) and stores its own type and picture path. Quoted rows use paths
    // under /media and the stored copy uses /stored, so an expected path shows which source was
    // used.
    auto replyFrom = [](const QString& sender) {
        chat::Message r = msg(9, sender);
        r.replyToMessageId = msg(1).id;
        r.replyMessageType = QStringLiteral("text");
        r.replyMediaPath = QStringLiteral("/stored/reply.jpg");
        return r;
    };
    chat::Message photo = msg(1, kMe, "image");
    photo.mediaPath = QStringLiteral("/media/photo.jpg");
    chat::Message clip = msg(1, kAnn, "video");
    clip.mediaPath = QStringLiteral("/media/clip.mp4");
    // For a video the quote must show the still image, so this path is expected in place of the
    // mp4 path.
    clip.videoThumbnailPath = QStringLiteral("/media/clip.jpg");
    chat::Message gif = msg(1, kAnn, "gif");
    // A GIF keeps its addresses as JSON in the content. The preview is preferred, then the url;
    // content that does not parse gives no picture, and the quote keeps its writer and type.
    gif.content = QStringLiteral(R"({"url":"https://gif.example/a.gif","preview":"https://gif.example/a.webp"})");
    chat::Message gifWithoutPreview = gif;
    gifWithoutPreview.content = QStringLiteral(R"({"url":"https://gif.example/a.gif"})");
    chat::Message brokenGif = gif;
    brokenGif.content = QStringLiteral("not json");
    chat::Message cems = msg(1, kCem);
    // A row of another conversation that carries the quoted id.
    chat::Message elsewhere = msg(1, kMe, "image", -1, kOther);
    elsewhere.mediaPath = QStringLiteral("/media/elsewhere.jpg");
    // An empty quoted value stands for a row that is not known. In a direct chat the peer is named
    // by the context, so Ann's video is credited to Ben, while a group looks her up in the table.
    // With the row unknown, a direct chat can infer the writer as the other side of the replier; a
    // group cannot, hence Member.
    const struct {
        const char* what;
        chat::Message replying;
        std::optional<chat::Message> quoted;
        bool group;
        ReplyQuote quote;
    } cases[] = {
        {"the peer quotes the user's picture", replyFrom(kAnn), photo, false,
         {"You", QStringLiteral("/media/photo.jpg"), QStringLiteral("image")}},
        {"the user quotes the peer's video", replyFrom(kMe), clip, false,
         {"Ben", QStringLiteral("/media/clip.jpg"), QStringLiteral("video")}},
        {"a GIF's preview", replyFrom(kMe), gif, true,
         {"Ann Lee", QStringLiteral("https://gif.example/a.webp"), QStringLiteral("gif")}},
        {"a GIF's address", replyFrom(kMe), gifWithoutPreview, true,
         {"Ann Lee", QStringLiteral("https://gif.example/a.gif"), QStringLiteral("gif")}},
        {"a GIF that is no JSON", replyFrom(kMe), brokenGif, true, {"Ann Lee", std::nullopt, QStringLiteral("gif")}},
        {"a member without a name", replyFrom(kAnn), cems, true, {"Member", std::nullopt, QStringLiteral("text")}},
        {"unknown: the peer's reply quotes the user", replyFrom(kAnn), std::nullopt, false,
         {"You", QStringLiteral("/stored/reply.jpg"), QStringLiteral("text")}},
        {"unknown: the user's reply quotes the peer", replyFrom(kMe), std::nullopt, false,
         {"Ben", QStringLiteral("/stored/reply.jpg"), QStringLiteral("text")}},
        {"unknown in a group", replyFrom(kMe), std::nullopt, true,
         {"Member", QStringLiteral("/stored/reply.jpg"), QStringLiteral("text")}},
        {"another conversation's row is no quote", replyFrom(kAnn), elsewhere, false,
         {"You", QStringLiteral("/stored/reply.jpg"), QStringLiteral("text")}},
        {"nor in a group", replyFrom(kMe), elsewhere, true,
         {"Member", QStringLiteral("/stored/reply.jpg"), QStringLiteral("text")}},
    };
    for (const auto& c : cases) {
        // The context holds a pointer to the name table, so the table has to live at least as long
        // as the context that refers to it.
        const ReplyQuoteContext context{kMe, c.group, &names, QStringLiteral("Ben")};
        EXPECT_EQ(replyQuote(c.replying, c.quoted ? &*c.quoted : nullptr, context), c.quote) << c.what;
    }
}

TEST(ReplyParentCache, ReadsEachQuotedRowOnceAtTheEndOfTheFrameAndKeepsTheNewest256) {
    test::LogCapture logs;
    FrameScheduler frames;
    QStringList reads;
    int redraws = 0;
    // The cache takes a reader, the frame scheduler that says when to read, and a callback for
    // rows that were found. The lambdas refer to locals declared above it, which therefore outlive
    // the cache.
    ReplyParentCache cache(
        [&](const QString& id) -> std::optional<chat::Message> {
            reads << id;
            if (id == u"gone") return std::nullopt;
            // The exception must not leave frameDrawn(). The cache logs it and remembers the id
            // like a row that was not found, so a failing read does not repeat on every frame.
            if (id == u"broken") throw std::runtime_error("disk I/O error");
            chat::Message m;
            m.id = id;
            return m;
        },
        frames, [&]() { ++redraws; });
    // The first find() gives nullptr and notes the id for later. Asking for a twice before the
    // frame ends must still lead to one read, in the order of first asking.
    for (const char* id : {"a", "b", "gone", "broken", "a"}) EXPECT_EQ(cache.find(QString::fromLatin1(id)), nullptr);
    EXPECT_TRUE(reads.isEmpty()) << "read after the frame, not while the rows are built";
    frames.frameDrawn();
    EXPECT_EQ(reads, (QStringList{"a", "b", "gone", "broken"}));
    EXPECT_EQ(redraws, 1) << "one redraw for every row found in the frame";
    ASSERT_NE(cache.find("a"), nullptr);
    EXPECT_EQ(cache.find("a")->id, QStringLiteral("a"));
    // Misses are entries too: gone and broken take up places in the cache, which is why four ids
    // count toward the capacity below.
    EXPECT_EQ(cache.find("gone"), nullptr);
    EXPECT_EQ(cache.find("broken"), nullptr);
    frames.frameDrawn();
    EXPECT_EQ(reads.size(), 4) << "a row not found, or failing, is not read again";
    EXPECT_TRUE(logs.contains("chat: quoted message read failed: disk I/O error"));

    // Four ids so far: 253 more make 257, and the oldest leaves.
    for (int i = 0; i < 253; ++i) cache.find(QString::number(i));
    frames.frameDrawn();
    EXPECT_EQ(redraws, 2);
    EXPECT_EQ(cache.size(), ReplyParentCache::kCapacity);
    // The order of leaving is the order of entry, not of last use: a was looked up again after the
    // first frame and b was not, yet a goes first.
    EXPECT_FALSE(cache.contains("a"));
    EXPECT_TRUE(cache.contains("b"));
    EXPECT_EQ(cache.find("a"), nullptr);
    frames.frameDrawn();
    EXPECT_EQ(reads.count("a"), 2) << "an evicted row is read again";
    // Reading a again makes it the newest entry, and that one addition brings the cache over its
    // capacity once more.
    EXPECT_FALSE(cache.contains("b")) << "and pushes out the next oldest";
}

TEST(UnreadDivider, SitsAboveTheOldestUnreadMessageOrTheOldestLoadedRow) {
    const auto items = buildDisplayItems({msg(6, kAnn, "image", 104), msg(5, kAnn, "image", 102), msg(4), msg(3),
                                          msg(2), msg(1)});
    ASSERT_EQ(items.size(), 5u);  // [6,5] 4 3 2 1
    using namespace unread_divider;
    // The count is in messages, not rows. One unread is message 6; three are 6, 5 and 4, so the
    // third falls in row 1 although the first two share row 0. Nine exceeds the six loaded, so no
    // id can be named.
    EXPECT_EQ(oldestUnreadMessageId(items, 1), msg(6).id);
    EXPECT_EQ(oldestUnreadMessageId(items, 3), msg(4).id);
    EXPECT_EQ(oldestUnreadMessageId(items, 9), std::nullopt);
    // locked is the message already chosen for the divider. A banner of -1 means none is drawn,
    // and scroll 0 is the newest row. When the chosen message is no longer loaded the banner
    // disappears, but scrolling falls back to the count: three unread still leads to row 1.
    const struct {
        int unread;
        std::optional<QString> locked;
        int banner;
        int scroll;
    } cases[] = {
        {0, std::nullopt, -1, 0},      // nothing unread
        {1, std::nullopt, 0, 0},       // the newest row
        {2, msg(5).id, 0, 0},          // inside the group: above the whole group row
        {3, msg(4).id, 1, 1},          // below the group
        {9, std::nullopt, 4, 4},       // more than loaded: the oldest loaded row
        {3, msg(99).id, -1, 1},        // a chosen message no longer loaded
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bannerIndex(items, c.unread, c.locked), c.banner) << c.unread;
        EXPECT_EQ(scrollIndex(items, c.unread, c.locked), c.scroll) << c.unread;
    }
}

TEST(ScrollAnchor, TheLayoutNamesTheRowAtTheBottomEdge) {
    const auto items = buildDisplayItems({msg(4), msg(3), msg(2), msg(1)});
    using Kind = scroll_anchor::Decision::Kind;
    // A position is a row index with the two edges of the row as fractions of the viewport, where
    // 0 is the bottom edge. The row that starts nearest above 0 is the one to remember. Row 0
    // ending at 0.2 is still in view and clears the anchor; ending at exactly 0.0 it is out of
    // view, and row 1 is written.
    const struct {
        std::vector<chat::ItemPosition> positions;
        Kind kind;
        int row;
    } cases[] = {
        {{}, Kind::none, -1},
        {{{0, -0.05, 0.2}, {1, 0.2, 0.5}}, Kind::clear, -1},           // newest row at the bottom
        {{{0, -0.3, 0.0}, {1, 0.0, 0.3}, {2, 0.3, 0.7}}, Kind::write, 1},  // newest scrolled out
        {{{2, 0.1, 0.5}, {1, 0.1, 0.1}}, Kind::write, 1},              // equal edges: the later one
        {{{3, -0.5, 1.2}}, Kind::write, 3},                             // nothing starts inside
        {{{7, 0.1, 0.5}}, Kind::none, -1},                              // beyond the items
    };
    for (const auto& c : cases) {
        const auto d = scroll_anchor::fromLayout(c.positions, items);
        EXPECT_EQ(d.kind, c.kind);
        // A row of -1 marks cases that name no message; the check also keeps that value out of the
        // index conversion below.
        if (c.row >= 0) {
            EXPECT_EQ(d.messageId, items[size_t(c.row)].primaryMessage().id);
        }
    }
    // A window read around an older row: its head row at the bottom is no newest row.
    const auto away = scroll_anchor::fromLayout({{0, -0.05, 0.2}, {1, 0.2, 0.5}}, items, false);
    EXPECT_EQ(away.kind, Kind::write);
    EXPECT_EQ(away.messageId, items[1].primaryMessage().id);
}

TEST(ScrollAnchor, TheScrollToBottomButton) {
    // With nothing else set, the lowest visible row decides: the button stays hidden at row 4 and
    // appears from row 5. A third argument of 1 is enough to show it at row 2.
    EXPECT_FALSE(showScrollToBottom({{4, 0, 0.1}, {5, 0.1, 0.2}}, false, 0));
    EXPECT_TRUE(showScrollToBottom({{5, 0, 0.1}}, false, 0));
    EXPECT_TRUE(showScrollToBottom({{2, 0, 0.1}}, false, 1));
    EXPECT_FALSE(showScrollToBottom({{0, 0, 0.1}}, true, 3));
}

TEST(ScrollAnchor, TheMemoryMapFollowsEveryWriteAtOnce) {
    test::PreferencesScope prefs;
    // The memory map is shared by the whole process, so entries from an earlier test have to go
    // before the first read can be expected to find nothing.
    scroll_anchor::forgetAll();
    EXPECT_EQ(scroll_anchor::read(kChat), std::nullopt);
    scroll_anchor::write(kChat, QStringLiteral("m1"));
    EXPECT_EQ(scroll_anchor::remembered(kChat), QStringLiteral("m1"));
    // Dropping the map while leaving the store stands in for a restart. remembered() looks at
    // memory alone, whereas read() can fall back on the store and so finds m1 again.
    scroll_anchor::forgetAll();
    EXPECT_EQ(scroll_anchor::read(kChat), QStringLiteral("m1")) << "the store keeps it for the next start";
    // Clearing has to reach both places. If only the map were emptied, the next read() would bring
    // the old position back from the store.
    scroll_anchor::clear(kChat);
    EXPECT_EQ(scroll_anchor::remembered(kChat), std::nullopt);
    EXPECT_EQ(scroll_anchor::read(kChat), std::nullopt);
}

TEST(ChatScreenConfig, ReadsEveryCallersSpelling) {
    // The chat list's page, the split view and the new-chat screen name the peer differently.
    const QVariantMap fromList{{"displayName", "Ben"}, {"chatId", kChat}, {"peerUserId", kAnn}, {"groupId", QVariant()},
                               {"isGroup", false}, {"initialBlocked", true}, {"isNoteToSelf", false}};
    const QVariantMap fromSplit{{"displayName", "Ben"}, {"chatId", kChat}, {"peerId", kAnn}, {"initiallyBlocked", false}};
    const QVariantMap fromNewChat{{"chatId", kChat}, {"contactName", "Ben"}, {"contactId", kAnn}, {"isGroup", false}};
    for (const QVariantMap& args : {fromList, fromSplit, fromNewChat}) {
        const ChatScreenConfig c = ChatScreenConfig::fromArguments(args);
        EXPECT_EQ(c.contactName, QStringLiteral("Ben"));
        EXPECT_EQ(c.chatId, kChat);
        EXPECT_EQ(c.contactId, kAnn);
        EXPECT_EQ(c.groupId, std::nullopt) << "an empty value is none";
        EXPECT_FALSE(c.isGroup);
    }
    EXPECT_TRUE(ChatScreenConfig::fromArguments(fromList).initiallyBlocked);
    EXPECT_FALSE(ChatScreenConfig::fromArguments(fromList).inSplitView);
    // The presence of a view key is what marks a screen as part of the split view; the list's
    // arguments have none.
    EXPECT_TRUE(ChatScreenConfig::fromArguments({{"viewKey", "chat_x"}, {"chatId", kChat}}).inSplitView);
    EXPECT_FALSE(ChatScreenConfig::fromArguments(fromSplit).initiallyBlocked);
}

// ---- The rows ----------------------------------------------------------------------------

std::vector<ChatRowInput> inputs(const QStringList& keys, const QString& signature = QStringLiteral("s")) {
    // Rows built with the same key and signature count as unchanged from one apply() to the next.
    // The factory names its object after the key, which lets a test tell whose bubble it holds,
    // and it captures the key by value because it runs after the loop variable is gone.
    std::vector<ChatRowInput> out;
    for (const QString& key : keys)
        out.push_back(ChatRowInput{key, signature, {}, false, [key]() -> QObject* {
                                      auto* o = new QObject;
                                      o->setObjectName(key);
                                      return o;
                                  }});
    return out;
}

TEST(ChatMessageRows, FollowsTheWindowWithTheSmallestChange) {
    ChatMessageRows rows;
    // In Fatal mode a breach of the item model contract, such as a wrong row count during an
    // insertion, aborts the test. The tester is declared after the model, so it is destroyed
    // first.
    QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // These count signals, not rows. The three insertions expected below are the first fill, a at
    // the head, and d with e at the tail as a single range.
    int inserted = 0, resets = 0, changed = 0;
    QObject::connect(&rows, &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
    QObject::connect(&rows, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(&rows, &QAbstractItemModel::dataChanged, [&] { ++changed; });

    rows.apply(inputs({"b", "c"}));
    EXPECT_EQ(rows.rowCount(), 2);
    QObject* kept = rows.bubbleAt(0);
    rows.apply(inputs({"a", "b", "c"}));  // a new message at the head
    rows.apply(inputs({"a", "b", "c", "d", "e"}));  // an older page at the tail
    EXPECT_EQ(rows.bubbleAt(1), kept) << "an unchanged row keeps its bubble";
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(inserted, 3);

    auto next = inputs({"a", "b", "c", "d", "e"});
    // The keys stay the same, so no row comes or goes. A new signature on c and a new day label on
    // e are each announced for their own row, which makes two changes.
    next[2].signature = QStringLiteral("read");
    next[4].daySeparator = QStringLiteral("Today");
    rows.apply(std::move(next));
    EXPECT_EQ(changed, 2);
    EXPECT_EQ(rows.data(rows.index(4), ChatMessageRows::DaySeparatorRole).toString(), QStringLiteral("Today"));
    EXPECT_EQ(rows.bubbleAt(2)->objectName(), QStringLiteral("c"));

    // b is taken from between kept rows as d and e leave the tail. That is neither a change at the
    // ends nor a slide, so the model resets.
    rows.apply(inputs({"a", "c"}));  // a deletion: start over
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(rows.keyAt(1), QStringLiteral("c"));
    rows.apply({});
    EXPECT_EQ(rows.rowCount(), 0);
}

// A window that slides as the user scrolls: the page read at one end is inserted, the rows
// let go at the other are removed, and no kept row is touched or rebuilt.
TEST(ChatMessageRows, ASlidingWindowTouchesOnlyTheRowsOfItsPage) {
    ChatMessageRows rows;
    QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // Unlike the test above, insertions and removals are counted in rows here, by adding the
    // length of each announced range.
    int inserted = 0, removed = 0, resets = 0, changed = 0;
    QObject::connect(&rows, &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
    QObject::connect(&rows, &QAbstractItemModel::rowsRemoved,
                     [&](const QModelIndex&, int first, int last) { removed += last - first + 1; });
    QObject::connect(&rows, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(&rows, &QAbstractItemModel::dataChanged, [&] { ++changed; });
    // Keys run downward from the newest, so window(350, 400) goes from r350 to r-49. The negative
    // numbers are only labels for older rows.
    const auto window = [](int newest, int count) {
        QStringList keys;
        for (int i = newest; i > newest - count; --i) keys << QStringLiteral("r%1").arg(i);
        return keys;
    };
    rows.apply(inputs(window(400, 400)));
    // The first fill announced 400 insertions, which must not be mixed with the counts of the
    // steps.
    inserted = 0;
    QObject* kept = rows.bubbleAt(200);  // r200, in every window below

    // Each step slides from the window the step before left behind. Going from 400 to 350 drops
    // r400 to r351 at the head and adds r0 to r-49 at the tail; going from 350 to 352 adds two at
    // the head and drops r-48 and r-49.
    const struct {
        int newest;
        int removed;
        int inserted;
        const char* what;
    } steps[] = {
        {350, 50, 50, "an older page: the newest 50 go"},
        {300, 50, 50, "another"},
        {350, 50, 50, "a newer page: the oldest 50 go"},
        {352, 2, 2, "two arrivals at the head of a full window"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        removed = inserted = 0;
        rows.apply(inputs(window(step.newest, 400)));
        EXPECT_EQ(removed, step.removed);
        EXPECT_EQ(inserted, step.inserted);
        EXPECT_EQ(rows.rowCount(), 400);
        EXPECT_EQ(rows.keyAt(0), QStringLiteral("r%1").arg(step.newest));
    }
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(changed, 0);
    // The head is r352 now, so r200 sits at index 152. The same pointer there proves that its
    // bubble survived all four slides.
    EXPECT_EQ(rows.bubbleAt(352 - 200), kept) << "a kept row keeps its bubble";

    // A row that moved, or a window read elsewhere, starts over.
    rows.apply(inputs({"r352", "r350", "r351"}));
    EXPECT_EQ(resets, 1);
    // No key is shared with the rows before, so there is nothing to keep and the window is
    // replaced as a whole.
    rows.apply(inputs({"x1", "x2"}));
    EXPECT_EQ(resets, 2);
}

// ---- The send queue --------------------------------------------------------------------

QCoro::Task<> recordStep(QStringList* out, QString name, std::shared_ptr<core::Completer<void>> gate) {
    // The name and the gate are taken by value, so they live in the coroutine's own frame while it
    // is suspended. The list is only pointed to and must outlive every step.
    out->append(name + ":start");
    // A step without a gate does not suspend and runs through in one go.
    if (gate) co_await gate->wait();
    // The failure comes after the start is recorded and before the end, so boom leaves a start
    // with no matching end.
    if (name == QLatin1String("boom")) throw std::runtime_error("lost connection");
    out->append(name + ":end");
}

TEST(SendQueue, SendsOneAtATimeInOrderAndOutlivesItsScreen) {
    test::FakeClockScope clock;
    test::LogCapture logs;
    QStringList order;
    auto first = std::make_shared<core::Completer<void>>();
    auto step = [&order](QString name, std::shared_ptr<core::Completer<void>> gate) -> SendQueue::Task {
        // The task runs later, from inside the queue, so it holds its own name and gate; only
        // order is held by reference. The lambda is no coroutine itself: it passes its values on
        // to recordStep, whose frame keeps them.
        return [&order, name, gate]() { return recordStep(&order, name, gate); };
    };
    // A weak pointer lets the test see when the queue is destroyed without keeping it alive. The
    // one strong pointer the test holds ends with the block below.
    std::weak_ptr<SendQueue> watched;
    {
        auto queue = SendQueue::create();
        watched = queue;
        queue->enqueue(step("one", first));
        queue->enqueue(step("boom", nullptr));
        queue->enqueue(step("three", nullptr));
        EXPECT_TRUE(queue->isRunning());
        // The first task starts within enqueue() itself, with no event loop involved, and then
        // waits at its gate.
        EXPECT_EQ(order, QStringList{"one:start"}) << "the second waits for the first";
    }
    // The screen is gone; its queue is not.
    EXPECT_FALSE(watched.expired());
    // Completing the gate resumes step one on the spot, and the rest of the queue runs before this
    // call returns. The failure of boom is logged and does not keep three from being sent.
    first->complete();
    EXPECT_EQ(order, (QStringList{"one:start", "one:end", "boom:start", "three:start", "three:end"}));
    EXPECT_TRUE(logs.contains("💥 Send queue task error: "));
    EXPECT_TRUE(watched.expired()) << "drained, the queue goes";
}

}  // namespace
