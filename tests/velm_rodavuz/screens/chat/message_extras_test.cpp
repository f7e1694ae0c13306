// The parts of a bubble beyond its text: how notices read (and which ones are believed),
// the context menu's entries per row with the edit hint and placement, reaction chips,
// contact cards and in-app user shares, and the search of the long-message sheet.
#include "velm_rodavuz/screens/chat/bubbles/contact_card.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/bubbles/message_menu_items.h"
#include "velm_rodavuz/screens/chat/bubbles/reaction_chips.h"
#include "velm_rodavuz/screens/chat/bubbles/reactors_sheet.h"
#include "velm_rodavuz/screens/chat/bubbles/system_notice.h"
#include "velm_rodavuz/screens/chat/long_message_search.h"

#include "core/completer.h"
#include "core/date_time.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/signed_in_scope.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextDocument>
#include <QVariantMap>

#include "tests/support/task_runner.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/services/handed_off_files.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;
using namespace std::chrono_literals;

namespace {

// Five distinct ids in UUID form. Most tests treat kSelfId as the reader, so a sentence that says
// "You" for another id, or a name where "You" belongs, shows a mix-up at once.
const QString kAnnId = QStringLiteral("aaaaaaaa-0000-4000-8000-00000000000a");
const QString kBenId = QStringLiteral("bbbbbbbb-0000-4000-8000-00000000000b");
const QString kCleoId = QStringLiteral("cccccccc-0000-4000-8000-00000000000c");
const QString kDovId = QStringLiteral("dddddddd-0000-4000-8000-00000000000d");
const QString kSelfId = QStringLiteral("eeeeeeee-0000-4000-8000-00000000000e");

// The sender is a parameter because whether a notice is believed depends on it. originDeviceId
// stays unset, so the row does not pass as one this device wrote. Tests for text and contact rows
// start from this row too and override the type.
chat::Message noticeRow(const QString& sender, const QString& content) {
    chat::Message m;
    m.id = QStringLiteral("00000000-0000-4000-9000-000000000001");
    m.conversationId = QStringLiteral("00000000-0000-4000-9000-0000000000ff");
    m.senderId = sender;
    m.type = QStringLiteral("system");
    m.isSystemMessage = true;
    m.content = content;
    m.status = QStringLiteral("delivered");
    m.reactions = QStringLiteral("{}");
    m.createdAt = core::DateTime::local(2025, 3, 7, 9, 5);
    return m;
}

// The ids are joined with a quote, a comma and a quote, and the template supplies the outer
// quotes: {b, c} becomes ["b","c"]. An empty list would come out as [""], an array with one blank
// id, so the test of an empty array writes its JSON by hand.
QString addedNotice(const QString& by, const QStringList& ids) {
    return QStringLiteral(R"({"k":"group_member_added","v":1,"by":"%1","added":["%2"]})").arg(by, ids.join("\",\""));
}

// Builds the object open-ended and closes the brace last, because the duration is optional and has
// to come before it.
QString callNotice(const QString& status, const QString& caller, const QString& callee, const QString& duration = {}) {
    QString json = QStringLiteral(R"({"k":"call","kind":"audio","status":"%1","caller_id":"%2","callee_id":"%3")")
                       .arg(status, caller, callee);
    // The duration goes in without quotes, so a caller chooses its JSON type: 65 is a number,
    // while "\"12\"" arrives as a string.
    if (!duration.isEmpty()) json += QStringLiteral(R"(,"duration_secs":)") + duration;
    return json + QLatin1Char('}');
}

// The reader has a name here as well, "Me". A sentence that reads "You" therefore proves that the
// id was compared with the reader before any name was looked up.
const QHash<QString, QString> kMemberNames{{kAnnId, "Ann"}, {kBenId, "Ben"}, {kCleoId, "Cleo"}, {kDovId, "Dov"}, {kSelfId, "Me"}};

// Reads a notice as kSelfId unless told otherwise; std::nullopt stands for a reader who is not
// known. The context carries the names by pointer, so the map passed in must outlive the call.
SystemNotice noticeOf(const chat::Message& m, std::optional<QString> me = kSelfId, const QHash<QString, QString>* names = &kMemberNames) {
    return systemNoticeFor(m, SystemNoticeContext{std::move(me), names, false});
}

}  // namespace

TEST(SystemNotice, MembershipNoticesReadForEachMember) {
    // Ben is present with a name of spaces, which is a different case from an id that is missing
    // from the map: here the sentence keeps its actor and says "Member" in his place.
    const QHash<QString, QString> blank{{kAnnId, "Ann"}, {kBenId, "  "}};
    struct Case {
        QString content;
        std::optional<QString> me;
        const QHash<QString, QString>* names;
        QString text;
    };
    // Three rules meet here. A reader among those added sees just themselves, so Ben reads "You
    // were added by Ann" and Cleo is not mentioned. An id without a name, or an unknown reader,
    // reduces the sentence to "Member added", even when Ann's name is known. A new group name is
    // trimmed before it is quoted.
    const Case cases[] = {
        {addedNotice(kAnnId, {kBenId, kCleoId, kDovId}), kSelfId, &kMemberNames, "Ann added Ben, Cleo, and Dov"},
        {addedNotice(kAnnId, {kBenId}), kSelfId, &kMemberNames, "Ann added Ben"},
        {addedNotice(kAnnId, {kBenId, kCleoId}), kBenId, &kMemberNames, "You were added by Ann"},
        {addedNotice(kAnnId, {kBenId, kCleoId}), kAnnId, &kMemberNames, "You added Ben and Cleo"},
        {addedNotice(kAnnId, {QStringLiteral("unknown-id")}), kSelfId, &kMemberNames, "Member added"},
        {addedNotice(kAnnId, {kBenId}), std::nullopt, &kMemberNames, "Member added"},
        {addedNotice(kAnnId, {kBenId}), kSelfId, &blank, "Ann added Member"},
        {QStringLiteral(R"({"k":"group_member_removed","by":"%1","removed":["%2"]})").arg(kAnnId, kSelfId), kSelfId, &kMemberNames,
         "You were removed by Ann"},
        {QStringLiteral(R"({"k":"group_member_left","by":"%1"})").arg(kAnnId), kSelfId, &kMemberNames, "Ann left the group"},
        {QStringLiteral(R"({"k":"group_member_left","by":"%1"})").arg(kAnnId), kAnnId, &kMemberNames, "You left the group"},
        {QStringLiteral(R"({"k":"group_member_joined","by":"%1"})").arg(kAnnId), kSelfId, &blank, "Ann joined the group"},
        {QStringLiteral(R"({"k":"group_name_changed","by":"%1","to":"  Chess club "})").arg(kAnnId), kSelfId, &kMemberNames,
         "Ann renamed the group to 'Chess club'"},
        {QStringLiteral(R"({"k":"group_name_changed","by":"%1","to":"Chess"})").arg(kAnnId), kAnnId, &kMemberNames,
         "You renamed the group to 'Chess'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        // The row is sent by Ann because each notice in the table names her as its actor; from
        // another sender the same content would not become a chip.
        const SystemNotice n = noticeOf(noticeRow(kAnnId, c.content), c.me, c.names);
        EXPECT_TRUE(n.chip);
        EXPECT_EQ(n.text, c.text);
    }
}

TEST(SystemNotice, WhatNoParserAcceptsIsThePlainCardOfItsFirstThreeLines) {
    // One bad field is enough to refuse a notice whose kind is known: no actor, a new name that is
    // blank once trimmed, an empty list of members, or a number where an id belongs. The last case
    // is not JSON at all.
    const QString cases[] = {
        QStringLiteral(R"({"k":"group_member_left"})"),
        QStringLiteral(R"({"k":"group_name_changed","by":"%1","to":"   "})").arg(kAnnId),
        QStringLiteral(R"({"k":"group_member_added","by":"%1","added":[]})").arg(kAnnId),
        QStringLiteral(R"({"k":"group_member_added","by":"%1","added":[7]})").arg(kAnnId),
        QStringLiteral("not json"),
    };
    for (const QString& content : cases) {
        SCOPED_TRACE(content.toStdString());
        const SystemNotice n = noticeOf(noticeRow(kAnnId, content));
        EXPECT_FALSE(n.chip);
        // The refused content is shown as it stands. It has no line break, so the whole of it is
        // the title.
        EXPECT_EQ(n.title, content);
    }
    // Each line gets its own field, and there are three of them, so "four" appears in none of
    // those checked.
    const SystemNotice lines = noticeOf(noticeRow(kAnnId, QStringLiteral("one\ntwo\nthree\nfour")));
    EXPECT_EQ(lines.title, "one");
    EXPECT_EQ(lines.line2, "two");
    EXPECT_EQ(lines.line3, "three");
}

// A member could send a notice that names someone else as its actor: it is not believed.
TEST(SystemNotice, ANoticeNamesItsActorOnlyWhenTheActorSentIt) {
    // The content is well formed and would read as a chip if Ann had sent it. Ben sends it below,
    // so the sender is the one reason for refusal.
    const QString forged = addedNotice(kAnnId, {kCleoId});
    const SystemNotice n = noticeOf(noticeRow(kBenId, forged));
    EXPECT_FALSE(n.chip);
    EXPECT_EQ(n.title, forged);
    const QString left = QStringLiteral(R"({"k":"group_member_left","by":"%1"})").arg(kAnnId);
    // The rule is not tied to one kind of notice: a claim that Ann left, sent by Ben, is refused
    // in the same way.
    EXPECT_FALSE(noticeOf(noticeRow(kBenId, left)).chip);

    // The same row goes through the view model, with names and reader filled in, so that the
    // missing chip cannot be blamed on a name that was not found.
    MessageBubbleParams p;
    p.message = noticeRow(kBenId, forged);
    p.isGroup = true;
    p.currentUserId = kSelfId;
    p.groupSenderNames = kMemberNames;
    MessageBubbleViewModel bubble(p, BubbleTheme{});
    EXPECT_EQ(bubble.kindText(), forged) << "the bubble draws the plain card";
    EXPECT_FALSE(bubble.notice().value("chip").toBool());
}

// A chip's sentence starts on the side its own text begins: a Hebrew name turns it around.
TEST(SystemNotice, AChipFollowsTheDirectionOfItsSentence) {
    const QString left = QStringLiteral(R"({"k":"group_member_left","by":"%1"})").arg(kAnnId);
    // The words after the name are English in both cases. The name alone decides the direction,
    // since it comes first in the sentence.
    const std::pair<QString, bool> names[] = {{QStringLiteral("Ann"), false}, {QStringLiteral("דנה"), true}};
    for (const auto& [name, rtl] : names) {
        SCOPED_TRACE(name.toStdString());
        MessageBubbleParams p;
        p.message = noticeRow(kAnnId, left);
        p.isGroup = true;
        p.currentUserId = kSelfId;
        p.groupSenderNames = kMemberNames;
        // insert replaces the value of a key that is already there, so Ann is renamed in this
        // bubble's own copy of the map and kMemberNames stays as it was for the other tests.
        p.groupSenderNames.insert(kAnnId, name);
        MessageBubbleViewModel bubble(p, BubbleTheme{});
        const QVariantMap shown = bubble.notice();
        // A plain card has no sentence to compare, so the test stops here if the notice was
        // refused.
        ASSERT_TRUE(shown.value("chip").toBool());
        EXPECT_EQ(shown.value("text").toString(), name + " left the group");
        EXPECT_EQ(shown.value("rightToLeft").toBool(), rtl);
    }
}

// A muted notice (a member left) is drawn in on-surface-variant, not in on-surface, in both
// themes; a contact card keeps to 70 % of the window while a text keeps to 78 %.
TEST(SystemNotice, MutedNoticesTakeOnSurfaceVariantAndACardSeventyPercent) {
    const QString left = QStringLiteral(R"({"k":"group_member_left","by":"%1"})").arg(kAnnId);
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        BubbleTheme theme;
        theme.dark = dark;
        theme.scheme = dark ? AppTheme::dark() : AppTheme::light();
        MessageBubbleParams p;
        p.message = noticeRow(kAnnId, left);
        p.isGroup = true;
        p.currentUserId = kSelfId;
        p.groupSenderNames = kMemberNames;
        MessageBubbleViewModel bubble(p, theme);
        // If a theme gave both roles the same colour, the comparison below would pass whichever of
        // them the bubble had used.
        ASSERT_NE(theme.scheme.onSurfaceVariant, theme.scheme.onSurface);
        EXPECT_EQ(bubble.notice().value("tint").value<QColor>(), theme.scheme.onSurfaceVariant);
    }
    // A window of 1000 makes the shares easy to read: 70 % is 700 and 78 % is 780.
    BubbleTheme wide;
    wide.windowWidth = 1000;
    MessageBubbleParams card;
    card.message = noticeRow(kAnnId, QStringLiteral(R"({"name":"Ann","phones":["+15550100"]})"));
    card.message.type = QStringLiteral("contact");
    EXPECT_DOUBLE_EQ(MessageBubbleViewModel(card, wide).maxWidth(), 700);
    // The row and its JSON content stay the same and just the type changes, so the type is what
    // selects the width.
    card.message.type = QStringLiteral("text");
    EXPECT_DOUBLE_EQ(MessageBubbleViewModel(card, wide).maxWidth(), 780);
}

// The menu's hole follows the pressed bubble: text and voice at 18, pictures at 16, a lone
// document square-cornered at 12, each with its tail corner where the row joins.
TEST(MessageMenu, TheHoleTakesTheCornersOfThePressedBubble) {
    struct Case {
        const char* type;
        bool isMe, joinsPrevious, joinsNext;
        BubbleCorners corners;
    };
    // The small corner is 4. An own row has it in fourth place and another's row in third. Joining
    // the previous row puts it second on an own row and first on another's. A video joined to the
    // previous row alone is {4, 16, 16, 16}, so its third corner stays full. A document that joins
    // a row changes from 12 to the 16 of a picture, and a sticker takes the 18 of a text.
    const Case cases[] = {
        {"text", true, false, false, {18, 18, 18, 4}},
        {"voice", false, false, false, {18, 18, 4, 18}},
        {"audio", true, true, true, {18, 4, 18, 4}},
        {"image", true, false, true, {16, 16, 16, 4}},
        {"video", false, true, false, {4, 16, 16, 16}},
        {"document", true, false, false, {12, 12, 12, 12}},
        {"document", true, true, false, {16, 4, 16, 16}},
        {"sticker", false, false, false, {18, 18, 4, 18}},
    };
    for (const Case& c : cases) {
        // The trace spells out the flags because "document" is listed twice and the type would not
        // tell the two apart.
        SCOPED_TRACE(std::string(c.type) + (c.isMe ? " own" : " other") + (c.joinsPrevious ? " +prev" : "") +
                     (c.joinsNext ? " +next" : ""));
        EXPECT_EQ(menuHoleCorners(QString::fromLatin1(c.type), c.isMe, c.joinsPrevious, c.joinsNext), c.corners);
    }
}

TEST(SystemNotice, CallEventsReadFromEachSide) {
    struct Case {
        QString content;
        std::optional<QString> me;
        QString text;
        QString glyph;
    };
    // The same event reads differently for caller and callee: a missed call is "No answer" to the
    // one who rang. Durations are cut, not rounded: 3725.9 becomes 3725 s, which is 3600 + 2 * 60
    // + 5, shown as 1:02:05. Zero, or a duration given as a string, leaves the length out but
    // keeps the chip. A reader who is not known is treated as the one called.
    const Case cases[] = {
        {callNotice("ended", kSelfId, kBenId, "0"), kSelfId, "Outgoing voice call", "call_made"},
        {callNotice("ended", kSelfId, kBenId, "65"), kSelfId, "Outgoing voice call · 1:05", "call_made"},
        {callNotice("ended", kBenId, kSelfId, "3725.9"), kSelfId, "Incoming voice call · 1:02:05", "call_received"},
        {callNotice("ended", kBenId, kSelfId, "\"12\""), kSelfId, "Incoming voice call", "call_received"},
        {callNotice("missed", kSelfId, kBenId), kSelfId, "No answer", "call_missed"},
        {callNotice("missed", kBenId, kSelfId), kSelfId, "Missed voice call", "call_missed"},
        {callNotice("cancelled", kSelfId, kBenId), kSelfId, "Voice call cancelled", "call_end"},
        {callNotice("cancelled", kBenId, kSelfId), kSelfId, "Missed voice call", "call_end"},
        {callNotice("failed", kSelfId, kBenId), kSelfId, "Voice call failed", "error"},
        {callNotice("ended", kSelfId, kBenId, "30"), std::nullopt, "Incoming voice call · 0:30", "call_received"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        // Ben is the caller or the callee in each case, so his row is accepted and the table can
        // concentrate on the wording.
        const SystemNotice n = noticeOf(noticeRow(kBenId, c.content), c.me);
        EXPECT_TRUE(n.chip);
        EXPECT_EQ(n.text, c.text);
        EXPECT_EQ(n.glyph, c.glyph);
        // Just the presence of a time is checked, so its format can change without touching this
        // table.
        EXPECT_FALSE(n.time.isEmpty());
    }
}

// Anyone could send a row that looks like a call between two others.
TEST(SystemNotice, ACallChipIsDrawnOnlyForThisDevicesRowOrTheCallersAndCallees) {
    // Ann calls and the reader is called. Cleo is no party to it, which makes her the sender to
    // refuse below.
    const QString between = callNotice("ended", kAnnId, kSelfId, "40");
    EXPECT_TRUE(noticeOf(noticeRow(kAnnId, between)).chip) << "sent by the caller";
    EXPECT_TRUE(noticeOf(noticeRow(kSelfId, between)).chip) << "sent by the callee";
    const SystemNotice forged = noticeOf(noticeRow(kCleoId, between));
    EXPECT_FALSE(forged.chip) << "a third member's row";
    EXPECT_EQ(forged.title, between);
    // Sender and content equal those of the refused row. The origin device is the one difference,
    // so it alone is enough to bring the chip back.
    chat::Message local = noticeRow(kCleoId, between);
    local.originDeviceId = QStringLiteral("device-1");
    EXPECT_TRUE(noticeOf(local).chip) << "this device wrote it";

    // The view model has to reach the same verdict: Cleo's row carries no origin device here, so
    // the bubble shows the raw JSON as its text.
    MessageBubbleParams p;
    p.message = noticeRow(kCleoId, between);
    p.currentUserId = kSelfId;
    MessageBubbleViewModel bubble(p, BubbleTheme{});
    EXPECT_EQ(bubble.kindText(), between);
}

// Two names take a plain "and"; the comma before "and" starts with the third name. An empty list
// gives an empty string.
TEST(SystemNotice, NamesJoinWithASerialComma) {
    EXPECT_EQ(joinNoticeNames({}), "");
    EXPECT_EQ(joinNoticeNames({"A"}), "A");
    EXPECT_EQ(joinNoticeNames({"A", "B"}), "A and B");
    EXPECT_EQ(joinNoticeNames({"A", "B", "C", "D"}), "A, B, C, and D");
    // 245 s is 4 * 60 + 5. Minutes are padded to two digits once an hour stands before them: 3723
    // s is 3600 + 2 * 60 + 3, hence 1:02:03.
    EXPECT_EQ(callDurationText(245), "4:05");
    EXPECT_EQ(callDurationText(3723), "1:02:03");
}

namespace {

// An ordinary text row written "now" according to core::clock(), which puts it at the very start
// of its edit window. Open a FakeClockScope before calling this, as both tests that use it do, so
// that the age of the row is known.
chat::Message menuRow(const QString& sender, const QString& status, const QString& content = "hello") {
    chat::Message m = noticeRow(sender, content);
    m.type = QStringLiteral("text");
    m.isSystemMessage = false;
    m.status = status;
    m.createdAt = core::DateTime::fromMicrosecondsSinceEpoch(core::clock().nowMicros(), true);
    return m;
}

// Star, edit and info are flags of the menu and not items, so they do not show up in this list and
// are checked on their own.
QStringList menuKeys(const MessageMenu& menu) {
    QStringList out;
    for (const MenuItem& item : menu.items) out << item.key;
    return out;
}

}  // namespace

TEST(MessageMenu, OffersTheEntriesEachRowAllows) {
    test::FakeClockScope time;
    MenuCallbacks screen;
    // The smaller set holds three callbacks, and the full set is a copy of it with the rest
    // switched on. An entry that shows up only with the full set therefore depends on its
    // callback.
    screen.reply = screen.edit = screen.reaction = true;
    MenuCallbacks all = screen;
    all.forward = all.report = all.info = all.select = all.openInChat = true;
    // The content ends in U+E000, a private-use character. With the same callbacks as the row
    // before it in the table, this row loses its "forward" entry and keeps "copy" and "report".
    chat::Message viewOnce = menuRow(kBenId, "delivered", QStringLiteral("secret") + QChar(0xE000));
    chat::Message notes = menuRow(kSelfId, "sent");
    // A conversation whose id is the user's own id is the notes chat. There is nobody else to
    // delete a message for, so "delete_for_everyone" is missing although the row is merely "sent".
    notes.conversationId = kSelfId;
    chat::Message temp = menuRow(kSelfId, "sending");
    // With a temporary id the row can be neither starred nor edited, though it can still be
    // answered, copied and deleted.
    temp.id = QStringLiteral("temp_1");
    // The empty string is passed explicitly because the helper's default content is "hello". With
    // no text there is nothing to copy, and "copy" goes.
    chat::Message empty = menuRow(kBenId, "delivered", QString());
    struct Case {
        const char* what;
        chat::Message row;
        bool isMe;
        MenuCallbacks callbacks;
        QStringList items;
        bool star;
        bool edit;
    };
    // The lists fix the order of the entries as well as their presence. "delete_for_everyone"
    // appears for the own "sent" row and not once the row is delivered, failed or in the notes
    // chat. Editing takes an own row that has not failed and has a permanent id; a row from
    // someone else can be starred but not edited.
    const Case cases[] = {
        {"own sent", menuRow(kSelfId, "sent"), true, screen, {"reply", "copy", "delete_for_everyone", "delete"}, true, true},
        {"own delivered", menuRow(kSelfId, "delivered"), true, screen, {"reply", "copy", "delete"}, true, true},
        {"own failed", menuRow(kSelfId, "failed"), true, screen, {"reply", "copy", "delete"}, true, false},
        {"notes chat", notes, true, screen, {"reply", "copy", "delete"}, true, true},
        {"temporary id", temp, true, screen, {"reply", "copy", "delete"}, false, false},
        {"other's", menuRow(kBenId, "delivered"), false, screen, {"reply", "copy", "delete"}, true, false},
        {"other's, every callback", menuRow(kBenId, "delivered"), false, all,
         {"open_in_chat", "reply", "select", "copy", "forward", "report", "delete"}, true, false},
        {"view once", viewOnce, false, all, {"open_in_chat", "reply", "select", "copy", "report", "delete"}, true, false},
        {"empty", empty, false, screen, {"reply", "delete"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MessageMenu menu = messageMenuFor(c.row, c.isMe, kSelfId, c.callbacks);
        EXPECT_EQ(menuKeys(menu), c.items);
        EXPECT_EQ(menu.canStar, c.star);
        EXPECT_EQ(menu.canEdit, c.edit);
    }
    const MessageMenu own = messageMenuFor(menuRow(kSelfId, "sent"), true, kSelfId, all);
    EXPECT_TRUE(own.canInfo);
    // That is nine lines of 48, which make 432, and 49 more, 481 in total. "delete" is among the
    // menu's items but is counted apart from the other six here.
    EXPECT_EQ(own.estimatedHeight(), 48 * (1 + 6 + 2) + 49) << "six entries, delete, info and star, the reactions";
}

TEST(MessageMenu, TheEditPillTellsHowLongTheEditWindowLasts) {
    using std::chrono::microseconds;
    // The hint stays away while plenty of time is left: 3 h gives none and exactly 2 h gives the
    // first. From there the time is rounded down to whole hours, then to whole minutes, so 1 h 59
    // min reads as 1h and 59 min 59 s as 59m. With half a minute left no number is shown.
    EXPECT_EQ(editWindowHint(std::nullopt), std::nullopt);
    EXPECT_EQ(editWindowHint(microseconds(3h)), std::nullopt);
    EXPECT_EQ(editWindowHint(microseconds(2h)), QStringLiteral("2h left"));
    EXPECT_EQ(editWindowHint(microseconds(1h + 59min)), QStringLiteral("1h left"));
    EXPECT_EQ(editWindowHint(microseconds(1h + 30min)), QStringLiteral("1h left"));
    EXPECT_EQ(editWindowHint(microseconds(59min + 59s)), QStringLiteral("59m left"));
    EXPECT_EQ(editWindowHint(microseconds(30s)), QStringLiteral("expiring"));

    test::FakeClockScope time;
    MenuCallbacks screen;
    screen.edit = true;
    chat::Message old = menuRow(kSelfId, "read");
    // The edit window is 48 h, or 172800 s. The row is moved back by 172800 - 3600 - 120 = 169080
    // s, which leaves 3720 s, and that rounds down to one hour.
    old.createdAt = old.createdAt.addSeconds(-(48 * 3600 - 3600 - 120));  // 1 h 2 min left
    EXPECT_EQ(messageMenuFor(old, true, kSelfId, screen).editHint, QStringLiteral("1h left"));
    // A row written now has its full 48 h ahead, far above the two hours at which the hint begins.
    // It can be edited, but the pill shows no time.
    EXPECT_EQ(messageMenuFor(menuRow(kSelfId, "read"), true, kSelfId, screen).editHint, std::nullopt);
}

TEST(MessageMenu, ThePanelAndThePillStayInsideTheWindow) {
    // The bubble's centre is (400 + 440) / 2 = 420, and half of the panel's 200 above that is 320.
    // The next two cases would give -125 and 625; they are held to a margin of 8, at 8 and at 492.
    // A keyboard of 200 lowers the bottom limit to 292.
    EXPECT_EQ(menuPanelTop(400, 440, 200, 800), 320) << "centred on the bubble";
    EXPECT_EQ(menuPanelTop(10, 40, 300, 800), 8) << "not above the top";
    EXPECT_EQ(menuPanelTop(760, 790, 300, 800), 800 - 300 - 8) << "not below the bottom";
    EXPECT_EQ(menuPanelTop(760, 790, 300, 800, 0, 0, 200), 800 - 200 - 300 - 8) << "above the keyboard";
    // The pill is 38 high and keeps a gap of 8, so it starts at 254. For a bubble at 20 that sum
    // is -26, which is outside the window, and the pill goes below the bubble at 68.
    EXPECT_EQ(editPillTop(300, 340, 800), 300 - 8 - 38) << "above the bubble";
    EXPECT_EQ(editPillTop(20, 60, 800), 60 + 8) << "below a bubble at the top";
    // A bubble from 20 to 770 leaves no room on either side: above would be -26, and below would
    // end at 778 + 38 = 816, past 800. The pill then sits at the top margin, over the bubble.
    EXPECT_EQ(editPillTop(20, 770, 800), 8);
}

TEST(Reactions, ChipsFollowTheStoredOrderAndCountOnlyAboveOne) {
    const ReactionMap map = parseReactions(QStringLiteral(R"({"😂":["%1"],"👍":["a","b"],"❤️":[]})").arg(kSelfId));
    // The emoji with an empty list is still in the parsed map; it is dropped later, when the chips
    // are made. The map keeps pairs in sequence, which is what lets the chips follow the stored
    // order.
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0].first, QStringLiteral("😂")) << "not sorted";
    const QVariantList chips = reactionChips(map, kSelfId);
    ASSERT_EQ(chips.size(), 2) << "an empty list is no chip";
    EXPECT_EQ(chips[0].toMap()["emoji"].toString(), QStringLiteral("😂"));
    // A single reaction has an empty count rather than "1", so the chip shows the bare emoji.
    EXPECT_EQ(chips[0].toMap()["count"].toString(), "");
    EXPECT_TRUE(chips[0].toMap()["editsOwn"].toBool()) << "the user alone on it edits";
    EXPECT_EQ(chips[1].toMap()["count"].toString(), "2");
    EXPECT_FALSE(chips[1].toMap()["mine"].toBool());
    // Input of the wrong shape gives an empty map and no error: an array at the top, a string
    // where the list of ids belongs, a number in that list, or text that is not JSON.
    for (const char* bad : {"", "{}", "[1]", "{\"👍\":\"a\"}", "{\"👍\":[1]}", "nonsense"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(parseReactions(QString::fromUtf8(bad)).empty());
    }
    EXPECT_EQ(quickReactionEmoji().size(), 11);
    EXPECT_EQ(reactionPickerEmoji().size(), 6);
    // The heart is two code points, U+2764 and the variation selector U+FE0F. Without the selector
    // it is a different string and would not compare equal.
    EXPECT_EQ(quickReactionEmoji().front(), QString::fromUtf8("\u2764\uFE0F"));
}

// A loader that the test can hold open. A QCoro task runs at once up to its first suspension, so
// the ids are recorded before show() returns. The gate is taken by value and stays alive in the
// coroutine's frame while it waits; the list behind the pointer must outlive the call.
QCoro::Task<QHash<QString, QString>> namesWhenGiven(std::shared_ptr<core::Completer<QHash<QString, QString>>> gate,
                                                   QStringList* asked, QStringList ids) {
    *asked = ids;
    // If the gate fails, the exception is thrown here and leaves through the task, which is how a
    // failing loader reaches the sheet.
    QHash<QString, QString> names = co_await gate->wait();
    co_return names;
}

// Folds a row into one string such as "Ann 😂", so that a single comparison covers order, name and
// emoji.
QStringList titlesOf(const ReactorsBottomSheet& sheet) {
    QStringList out;
    for (const QVariant& row : sheet.rows())
        out << row.toMap()["title"].toString() + QLatin1Char(' ') + row.toMap()["emoji"].toString();
    return out;
}

// The sheet lists every (emoji, person) pair in stored order under "All" and the emoji's
// counts; names arrive once, after a spinner; the user's own row takes the reaction back.
TEST(ReactorsSheet, ListsEveryPairWithItsNameAndTakesOnlyTheUsersOwnBack) {
    struct Case {
        const char* name;
        bool fails;
        QStringList titles;
    };
    // "You" comes from the current user's id and not from the loader, so it survives a failure.
    // The others become "User", both when the load fails and when a loaded name is blank, as Ben's
    // is.
    const QList<Case> cases{
        {"names arrive", false, {"You 👍", "Ann 👍", "Ann 😂", "User 😂"}},
        {"the loader fails", true, {"You 👍", "User 👍", "User 😂", "User 😂"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReactorsBottomSheet sheet;
        auto gate = std::make_shared<core::Completer<QHash<QString, QString>>>();
        QStringList asked;
        QStringList removed;
        ReactorsRequest request;
        // Ann is on two emoji, which separates the two ways of counting: four pairs of emoji and
        // person are listed, but three ids are asked for.
        request.reactionsJson = QStringLiteral(R"({"👍":["%1","%2"],"❤️":[],"😂":["%2","%3"]})").arg(kSelfId, kAnnId, kBenId);
        request.currentUserId = kSelfId;
        request.loadUserNames = [gate, &asked](QStringList ids) { return namesWhenGiven(gate, &asked, std::move(ids)); };
        request.onRemoveReaction = [&removed](const QString& emoji) { removed << emoji; };
        sheet.show(request);
        EXPECT_TRUE(sheet.isOpen());
        EXPECT_TRUE(sheet.loading());
        // Nothing has been completed yet, so this is the state behind the spinner: the ids are
        // asked for and the counts are already there, since they come from the JSON alone.
        EXPECT_EQ(asked, (QStringList{kSelfId, kAnnId, kBenId})) << "each person once, in order of first appearance";
        EXPECT_EQ(sheet.allLabel(), QStringLiteral("All: 4"));
        QStringList counts;
        for (const QVariant& head : sheet.emojiCounts())
            counts << head.toMap()["emoji"].toString() + head.toMap()["count"].toString();
        EXPECT_EQ(counts, (QStringList{"👍2", "😂2"})) << "an emoji nobody is on has no chip";

        // Completing or failing the gate resumes the waiting load within this call. That is why
        // the spinner can be checked on the next statement without running an event loop.
        if (c.fails) gate->fail(std::make_exception_ptr(std::runtime_error("offline")));
        else gate->complete({{kAnnId, QStringLiteral("Ann")}, {kBenId, QStringLiteral("  ")}});
        EXPECT_FALSE(sheet.loading());
        EXPECT_EQ(titlesOf(sheet), c.titles);
        for (const QVariant& row : sheet.rows())
            EXPECT_NE(row.toMap()["avatar"].value<QObject*>(), nullptr) << "every row has its person's avatar";

        // Row 1 is Ann's. It has to be tried before row 0, because a tap on the user's own row
        // closes the sheet.
        sheet.tapRow(1);
        EXPECT_TRUE(sheet.isOpen()) << "another member's row takes no tap";
        EXPECT_TRUE(removed.isEmpty());
        sheet.tapRow(0);
        EXPECT_FALSE(sheet.isOpen());
        EXPECT_EQ(removed, QStringList{"👍"});
    }
}

// A load that answers after the sheet was opened again for another bubble changes nothing.
TEST(ReactorsSheet, ALateAnswerForAnEarlierOpeningIsDropped) {
    ReactorsBottomSheet sheet;
    auto first = std::make_shared<core::Completer<QHash<QString, QString>>>();
    auto second = std::make_shared<core::Completer<QHash<QString, QString>>>();
    QStringList asked;
    ReactorsRequest request;
    request.currentUserId = kSelfId;
    request.reactionsJson = QStringLiteral(R"({"🔥":["%1"]})").arg(kAnnId);
    request.loadUserNames = [first, &asked](QStringList ids) { return namesWhenGiven(first, &asked, std::move(ids)); };
    sheet.show(request);
    // Emoji and person stay the same for the second opening and just the loader changes, so the
    // shown name tells which of the two answers was used.
    request.loadUserNames = [second, &asked](QStringList ids) { return namesWhenGiven(second, &asked, std::move(ids)); };
    sheet.show(request);
    // The stale answer names the same id. If it were taken, the spinner would stop and the row
    // would read "Wrong 🔥".
    first->complete({{kAnnId, QStringLiteral("Wrong")}});
    EXPECT_TRUE(sheet.loading());
    second->complete({{kAnnId, QStringLiteral("Ann")}});
    EXPECT_EQ(titlesOf(sheet), QStringList{"Ann 🔥"});
}

TEST(ContactCard, DecodesTheCardAndWritesItsVCard) {
    const auto card = ContactCardPayload::tryDecode(QStringLiteral(R"({"name":"  Dana Levi ","phones":[" +972 50 1 ",""]})"));
    ASSERT_TRUE(card);
    EXPECT_EQ(card->name, "Dana Levi");
    EXPECT_EQ(card->phones, QStringList{"+972 50 1"});
    // A card needs at least one phone but no name: an empty name is accepted when a number is
    // there, whereas a name without phones is refused below.
    const auto nameless = ContactCardPayload::tryDecode(QStringLiteral(R"({"name":"","phones":["1"]})"));
    ASSERT_TRUE(nameless);
    EXPECT_TRUE(nameless->name.isEmpty());
    const auto mixed = ContactCardPayload::tryDecode(QStringLiteral(R"({"name":"  Ann  ","phones":[" +1 555 ",5,"",null,"+1 555"]})"));
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->name, "Ann");
    EXPECT_EQ(mixed->phones, (QStringList{"+1 555", "+1 555"})) << "non-strings and empty strings dropped, the duplicate kept";
    for (const char* bad : {R"({"name":"","phones":[]})", R"({"name":"Dana"})", "not json", "", "[1]", "null"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ContactCardPayload::tryDecode(QString::fromUtf8(bad)));
    }
    // A name of another kind is a card nobody wrote: refused with a warning, not read as "".
    test::TempDir logs;
    for (const char* wrongName : {R"({"name":5,"phones":["1"]})", R"({"name":["Ann"],"phones":["1"]})"}) {
        SCOPED_TRACE(wrongName);
        // A new capture for each pass, so the warning for the first name cannot satisfy the check
        // for the second.
        test::LogCapture log;
        EXPECT_FALSE(ContactCardPayload::tryDecode(QString::fromUtf8(wrongName)));
        EXPECT_TRUE(log.contains(QStringLiteral("ContactCardPayload.tryDecode failed: ")));
    }
    // In a vCard the semicolon and the comma separate values and the backslash escapes, so each of
    // them gets a backslash in front, and the line break becomes a backslash and an n.
    const ContactCardPayload odd{QStringLiteral("Lee; Ann, \\ Jr\nX"), {QStringLiteral("+1")}};
    EXPECT_TRUE(contactVCard(odd).contains(QStringLiteral("FN:Lee\\; Ann\\, \\\\ Jr\\nX\n")));
    EXPECT_TRUE(contactVCard(odd).contains(QStringLiteral("TEL:+1\n")));
    // Characters that do not suit a file name become one underscore each: the comma, space,
    // backslash and space after "Ann" give four. Dots and slashes are replaced too, so "../x"
    // below cannot lead out of the folder.
    EXPECT_EQ(contactVCardFileName(odd), QStringLiteral("Lee__Ann____Jr_X.vcf"));
    EXPECT_EQ(contactVCardFileName(ContactCardPayload{}), QStringLiteral("contact.vcf"));
    EXPECT_EQ(contactVCardFileName(ContactCardPayload{QStringLiteral("../x"), {}}), QStringLiteral("___x.vcf"));
}

// A card from another account is remote text: a carriage return is escaped and other control
// characters are dropped, so no line or property can be smuggled into the card; the file lands
// in this user's 0700 folder and a second write replaces it whole.
TEST(ContactCard, TheWrittenCardHoldsNoRawControlCharactersAndStaysPrivate) {
    // The temporary directory is opened first because the folder checked below has to lie inside
    // it. The resolver is initialised before the first card is written.
    test::TempDir tmp;
    const test::SignedInScope signedIn;
    test::runTask(chat::MediaPathResolver::initialize());
    // The carriage returns and line feeds try to start new properties. Once the escape character
    // is dropped, the "[2J" behind it is harmless text and stays. The second phone is made of
    // control characters alone, so nothing is left of it and it gets no TEL line.
    const ContactCardPayload hostile{QStringLiteral("Eve\rTEL:+666\x01\x1b[2J\x7f"),
                                     {QStringLiteral("+1\r\nEND:VCARD"), QStringLiteral("\x02\x03")}};
    const QString text = contactVCard(hostile);
    EXPECT_EQ(text, QStringLiteral("BEGIN:VCARD\nVERSION:3.0\nFN:Eve\\rTEL:+666[2J\nN:Eve\\rTEL:+666[2J;;;;\n"
                                   "TEL:+1\\r\\nEND:VCARD\nEND:VCARD\n"));
    // The line feed is the one character below 0x20 that may appear, as the separator between
    // properties. On a failure the message gives the code of the character found.
    for (const QChar c : text) EXPECT_TRUE(c == QLatin1Char('\n') || c.unicode() >= 0x20) << int(c.unicode());

    const std::optional<QString> first = writeContactVCard(hostile);
    ASSERT_TRUE(first);
    const QFileInfo folder(QFileInfo(*first).absolutePath());
    // Masks out the owner's bits and expects nothing of group and others to remain.
    EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::WriteOther | QFile::ExeOther),
              QFileDevice::Permissions{});
    EXPECT_TRUE(folder.absoluteFilePath().startsWith(tmp.path()));
    // The file is named after the card's name, so the same name with another phone leads to the
    // same path. The content has to change while the path does not.
    const std::optional<QString> second = writeContactVCard(ContactCardPayload{hostile.name, {QStringLiteral("+2")}});
    ASSERT_EQ(second, first);
    QFile file(*second);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().endsWith("TEL:+2\nEND:VCARD\n"));
    EXPECT_EQ(QDir(folder.absoluteFilePath()).entryList(QDir::Files).size(), 1) << "no half-written side file left";
}

// The fault: a card handed to the contacts program stayed in the account's temporary folder
// until sign-out, though that program reads it once, soon after it starts.
TEST(ContactCard, ACardHandedOnStaysForTheContactsProgramAWhileAndOneNoProgramTookGoesAtOnce) {
    test::TempDir tmp;
    // The fake clock is in place before the card is handed over, so the wait until its removal can
    // be stepped through exactly.
    test::FakeClockScope time;
    const test::SignedInScope signedIn;
    test::runTask(chat::MediaPathResolver::initialize());
    const ContactCardPayload card{QStringLiteral("Dana Levi"), {QStringLiteral("+972 50 1")}};
    SnackBarHost snacks;
    QString handed;
    // Stands in for the desktop's opener: it keeps the path it was given, and its return value
    // says whether a program took the file.
    openAddToContacts(card, &snacks, [&handed](const QUrl& url) {
        handed = url.toLocalFile();
        return true;
    });
    EXPECT_EQ(QFileInfo(handed).absolutePath(), chat::MediaPathResolver::cachePath() + "/handed_off");
    ASSERT_TRUE(QFileInfo::exists(handed));
    // One millisecond short of the keeping time the file is still there, and the next millisecond
    // removes it, which pins the limit to exactly kKeepMs.
    time.clock.advance(HandedOffFiles::kKeepMs - 1);
    EXPECT_TRUE(QFileInfo::exists(handed)) << "the contacts program may still be starting";
    time.clock.advance(1);
    EXPECT_FALSE(QFileInfo::exists(handed));

    // With a refusal there is nobody to wait for, so the file is gone without the clock moving.
    // The check uses the path from the first call and relies on the same card being written under
    // the same name.
    openAddToContacts(card, &snacks, [](const QUrl&) { return false; });
    EXPECT_FALSE(QFileInfo::exists(handed));
    EXPECT_EQ(snacks.shown().last(), QStringLiteral("Could not open Contacts: no application opens contact cards"));
}

// The card's name is laid out in the direction of its first strong character.
TEST(ContactCard, TheNameFollowsItsOwnWritingDirection) {
    // Digits have no strong direction, so "123" is passed over and the Arabic letters after it
    // decide. In the last case the Latin letters come first and win over the Arabic ones.
    const QList<std::pair<QString, bool>> cases{{QStringLiteral("Dana Levi"), false},
                                                {QStringLiteral("נועה כהן"), true},
                                                {QStringLiteral("123 عمر"), true},
                                                {QStringLiteral("Omar عمر"), false}};
    for (const auto& [name, rtl] : cases) {
        SCOPED_TRACE(name.toStdString());
        // The name is put into the JSON without escaping, so names added to this table must not
        // contain quotes or backslashes.
        chat::Message m = noticeRow(kAnnId, QStringLiteral(R"({"name":"%1","phones":["1"]})").arg(name));
        m.type = QStringLiteral("contact");
        m.isSystemMessage = false;
        MessageBubbleViewModel bubble(MessageBubbleParams{m}, BubbleTheme{});
        EXPECT_EQ(bubble.contactCard()["name"].toString(), name);
        EXPECT_EQ(bubble.contactCard()["rightToLeft"].toBool(), rtl);
    }
}

TEST(ContactCard, RecognisesAnInAppUserShareOnlyAsTheWholeText) {
    const auto user = tryParseVelmUserShare(QStringLiteral("velm user: Dana Levi (@dana_l2)"));
    ASSERT_TRUE(user);
    EXPECT_EQ(user->name, "Dana Levi");
    EXPECT_EQ(user->username, "dana_l2");
    // The name reaches as far as it can: the last "(@...)" is the username, and an earlier one
    // stays part of the name.
    const auto greedy = tryParseVelmUserShare(QStringLiteral("velm user: A (@b) (@c)"));
    ASSERT_TRUE(greedy);
    EXPECT_EQ(greedy->name, "A (@b)");
    EXPECT_EQ(greedy->username, "c");
    // Of the three spaces, one belongs after the colon and one before the bracket, which leaves
    // one as the name, and it trims to nothing. With two spaces, as in the list below, no
    // character is left for a name and the text is refused.
    const auto blank = tryParseVelmUserShare(QStringLiteral("velm user:   (@bob)"));
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->name, "") << "the name is trimmed";
    EXPECT_EQ(blank->username, "bob");
    // Each text breaks the form in one place: words before or after it, a hyphen or a dot in the
    // username, no name, a capital V, or a trailing space or line feed.
    for (const char* other : {"see velm user: Dana (@dana)", "velm user: Dana (@dana) hi", "velm user: Dana (@da-na)",
                              "velm user:  (@dana)", "velm user: Dana (@dana)\n", "Velm user: Dana (@dana)",
                              "velm user: Dana (@dana) ", "velm user: Ann (@ann.lee)"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(tryParseVelmUserShare(QString::fromUtf8(other)));
    }
}

TEST(LongMessageSearch, FindsNonOverlappingMatchesIgnoringCaseAndStepsAround) {
    // The search goes on after the end of a match, so "aa" is found at 0 and 2 and not at 1.
    EXPECT_EQ(LongMessageSearch::findMatches("aaaa", "aa"), (QVector<int>{0, 2}));
    EXPECT_EQ(LongMessageSearch::findMatches("Bus bus BUS", "bUs"), (QVector<int>{0, 4, 8}));
    // An empty query matches nothing instead of matching at each position.
    EXPECT_TRUE(LongMessageSearch::findMatches("abc", "").isEmpty());
    LongMessageSearch search;
    // Three matches in differing case for the counter, and "&" and "<b>" to show that the text is
    // escaped when it becomes HTML.
    search.setText(QStringLiteral("The bus, the BUS & the bus <b>"));
    // Before a search the counter is blank, which differs from the "0/0" of a search that found
    // nothing.
    EXPECT_EQ(search.counter(), "");
    search.search("zzz");
    EXPECT_EQ(search.counter(), "0/0");
    EXPECT_TRUE(search.highlightedHtml().isEmpty());
    search.search("bus");
    EXPECT_EQ(search.counter(), "1/3");
    search.previous();
    EXPECT_EQ(search.counter(), "3/3") << "previous on the first goes to the last";
    search.next();
    EXPECT_EQ(search.counter(), "1/3") << "next on the last goes to the first";
    EXPECT_TRUE(search.highlightedHtml().contains("&lt;b&gt;")) << "the text stays text";
    EXPECT_TRUE(search.highlightedHtml().contains("font-weight: bold;\">bus</span>"));
    search.close();
    EXPECT_EQ(search.matchCount(), 0);
}

// The sheet's text reads as the message: runs of spaces and line breaks stay, with and
// without marked matches, so a match's offset is where it is drawn.
TEST(LongMessageSearch, TheShownTextKeepsRunsOfSpacesAndItsSpansFollowTheLength) {
    // Reads the HTML back the way Qt lays it out. HTML normally collapses runs of spaces and line
    // breaks, so text that merely contained them would come back shorter here.
    auto shown = [](const QString& html) {
        QTextDocument doc;
        doc.setHtml(html);
        return doc.toPlainText();
    };
    const QString text = QStringLiteral("Total:    42 €\n    indented  line 🚌 www.example.com/a");
    LongMessageSearch search;
    search.setText(text);
    EXPECT_EQ(shown(search.displayHtml()), text);
    search.search(QStringLiteral("line"));
    ASSERT_EQ(search.matchCount(), 1);
    EXPECT_EQ(shown(search.highlightedHtml()), text);
    // The offset counts in the original text and not in the HTML, so escaping and spans do not
    // shift it; "line" is at 29.
    EXPECT_EQ(search.currentOffset(), text.indexOf(QStringLiteral("line")));

    struct Case {
        QString text;
        bool emoji;
        bool link;
        const char* why;
    };
    const QString tail = QStringLiteral(" 🚌 www.example.com/a");
    // The tail adds 21 units. Replacing 25 letters by 25 line feeds keeps the first text at 400,
    // so it ends at 421, under both limits. The second, at 1521, lies between them, and the third,
    // at 3021, is past both, so each limit is seen to act on its own.
    const std::vector<Case> cases{
        {QString(400, QChar('a')).replace(0, 25, QString(25, QChar('\n'))) + tail, true, true, "400 units, 25 line feeds"},
        {QString(1500, QChar('b')) + tail, false, true, "emoji only up to 500 units"},
        {QString(3000, QChar('c')) + tail, false, false, "links only up to 2000 units"},
    };
    for (const Case& c : cases) {
        // The same object is used for each case, so setText also has to replace the text and spans
        // of the case before.
        search.setText(c.text);
        EXPECT_EQ(search.displayHtml().contains(QStringLiteral("font-size:20px")), c.emoji) << c.why;
        EXPECT_EQ(search.displayHtml().contains(QStringLiteral("href=\"link:www.example.com/a\"")), c.link) << c.why;
    }
}

