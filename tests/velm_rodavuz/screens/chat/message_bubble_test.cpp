#include "velm_rodavuz/screens/chat/bubbles/bubble_style.h"
#include "velm_rodavuz/screens/chat/bubbles/bubble_timestamp.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/bubbles/text_body.h"
#include "velm_rodavuz/screens/chat/bubbles/video_thumbnail_memo.h"
#include "velm_rodavuz/screens/chat/day_separator.h"

#include "core/date_time.h"
#include "tests/support/event_wait.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/signed_in_scope.h"
#include "velm_chat/services/messaging/send_failure_reason.h"
#include "velm_chat/services/media/video_thumbnail_helper.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/group_sender_color.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;
using core::DateTime;

namespace {
chat::Message textRow(const QString& status, const QString& content = "hello") {
    chat::Message m;
    m.id = "00000000-0000-4000-9000-000000000001";
    m.conversationId = "00000000-0000-4000-9000-0000000000ff";
    m.senderId = "me";
    m.type = "text";
    m.content = content;
    m.status = status;
    m.reactions = "{}";
    m.createdAt = DateTime::local(2025, 3, 7, 9, 5);
    return m;
}

MessageBubbleParams own(const QString& status, const QString& content = "hello") {
    MessageBubbleParams p;
    p.message = textRow(status, content);
    p.isMe = true;
    return p;
}

QCoro::Task<bool> answer(bool ok) { co_return ok; }
}  // namespace

TEST(BubbleTimestamp, LabelsByCalendarDay) {
    test::ScopedTimeZone berlin("Europe/Berlin");
    // The day after the spring change to daylight-saving time.
    const DateTime now = DateTime::local(2025, 3, 31, 15, 0);
    struct Case { DateTime time; bool h24; QString label; };
    const Case cases[] = {
        {DateTime::local(2025, 3, 31, 0, 10), false, "12:10 AM"},
        {DateTime::local(2025, 3, 31, 0, 10), true, "00:10"},
        {DateTime::local(2025, 3, 31, 12, 30), false, "12:30 PM"},
        {DateTime::local(2025, 3, 31, 21, 40), true, "21:40"},
        {DateTime::local(2025, 3, 30, 0, 10), false, "Yesterday 12:10 AM"},
        {DateTime::local(2025, 3, 25, 9, 5), false, "Tue 9:05 AM"},   // six days ago
        {DateTime::local(2025, 3, 24, 9, 5), false, "24/3/2025 9:05 AM"},  // seven
        {DateTime::utc(2025, 3, 30, 23, 30), false, "1:30 AM"},  // UTC shown in local time
    };
    for (const Case& c : cases) EXPECT_EQ(formatBubbleTimestamp(c.time, c.h24, now), c.label) << c.label.toStdString();
    // An older bubble's date reads as the day label above it.
    const DateTime december = DateTime::local(2024, 12, 13, 9, 5);
    EXPECT_EQ(formatBubbleTimestamp(december, false, now), formatDateSeparator(december, now) + " 9:05 AM");
}

TEST(BubbleStyle, CornersFollowThePositionInTheRun) {
    struct Case { bool isMe, prev, next; BubbleCorners corners; };
    const Case cases[] = {
        {true, false, false, {18, 18, 18, 4}},   // alone
        {true, false, true, {18, 18, 18, 4}},    // first
        {true, true, true, {18, 4, 18, 4}},      // middle
        {true, true, false, {18, 4, 18, 18}},    // last
        {false, false, false, {18, 18, 4, 18}},  // others: the tail is on the left
        {false, true, false, {4, 18, 18, 18}},
    };
    for (const Case& c : cases) EXPECT_EQ(bubbleCorners(c.isMe, c.prev, c.next), c.corners);
    EXPECT_EQ(spacingAbove(true), 1);
    EXPECT_EQ(spacingBelow(false), 4);
    for (const QString type : {"text", "location", "reaction", "mystery"}) EXPECT_EQ(bubbleKindOf(type), BubbleKind::text);
    EXPECT_EQ(bubbleKindOf("audio"), BubbleKind::voice);
    EXPECT_EQ(bubbleKindOf("Image"), BubbleKind::text);  // exact, letter case counts
}

TEST(MessageBubble, StatusColoursAndMarksOfOwnRows) {
    const ColorScheme light = AppTheme::light();
    struct Case { QString status; QString id; qreal opacity; QString mark; };
    const Case cases[] = {
        {"sending", "", 0.7, ""},
        {"pending", "", 0.8, ""},
        {"failed", "temp_1", 0.7, "SEND"},
        {"sent", "", 1.0, ""},
        {"delivered", "", 1.0, "delivered"},
        {"read", "", 1.0, "read"},
        {"failed", "", 1.0, "SEND"},
        {"decryption_failed", "", 1.0, "RESEND"},
    };
    for (const Case& c : cases) {
        MessageBubbleParams p = own(c.status);
        if (!c.id.isEmpty()) p.message.id = c.id;
        MessageBubbleViewModel vm(p, BubbleTheme{});
        EXPECT_NEAR(vm.background().alphaF(), c.opacity, 0.01) << c.status.toStdString();
        EXPECT_EQ(vm.statusMark(), c.mark) << c.status.toStdString();
        if (c.opacity == 1.0) {
            EXPECT_EQ(vm.background(), QColor(0xFF1C1C1E)) << c.status.toStdString();
        }
    }
    MessageBubbleViewModel read(own("read"), BubbleTheme{});
    EXPECT_EQ(read.statusDotColor(), QColor(0xFF4AB54B));
    MessageBubbleViewModel delivered(own("delivered"), BubbleTheme{});
    EXPECT_EQ(delivered.statusDotColor(), withOpacity(light.onPrimary, 0.7));

    // Another member's failed row shows no mark; its bubble is the surface container.
    MessageBubbleParams other = own("failed");
    other.isMe = false;
    MessageBubbleViewModel theirs(other, BubbleTheme{});
    EXPECT_EQ(theirs.statusMark(), "");
    EXPECT_EQ(theirs.background(), light.surfaceContainer);

    // A text that could not be sealed for a friend without a key says so under its SEND.
    MessageBubbleParams noKey = own("failed");
    noKey.message.encryptionError = QString::fromUtf8(chat::send_failure_reason::kPeerWithoutKey);
    EXPECT_EQ(MessageBubbleViewModel(noKey, BubbleTheme{}).failureReason(), *noKey.message.encryptionError);
    EXPECT_EQ(MessageBubbleViewModel(own("failed"), BubbleTheme{}).failureReason(), QString());
    noKey.isMe = false;
    EXPECT_EQ(MessageBubbleViewModel(noKey, BubbleTheme{}).failureReason(), QString());
    // One the server turned away (a block) says it failed, and waits for its SEND.
    MessageBubbleParams refused = own("failed");
    refused.message.failureReason = QStringLiteral("Failed to send");
    EXPECT_EQ(MessageBubbleViewModel(refused, BubbleTheme{}).failureReason(), "Failed to send");
    EXPECT_EQ(theirs.foreground(), light.onSurface);

    BubbleTheme dark;
    dark.dark = true;
    dark.scheme = AppTheme::dark();
    MessageBubbleViewModel ownDark(own("sent"), dark);
    EXPECT_EQ(ownDark.background(), dark.scheme.primary);
}

TEST(MessageBubble, GroupSenderHeaderColourAndTime) {
    MessageBubbleParams p = own("read", "hi all");
    p.isMe = false;
    p.isGroup = true;
    p.senderName = QString::fromUtf8("נועה");
    const QColor accent = group_sender_color::groupSenderAccentColor("u7", false);
    p.senderAccentColor = accent;
    MessageBubbleViewModel first(p, BubbleTheme{});
    EXPECT_TRUE(first.showSenderHeader());
    EXPECT_TRUE(first.senderRightToLeft());
    EXPECT_EQ(first.senderColor(), accent);
    EXPECT_EQ(first.timeColor(), group_sender_color::groupChatTimestampColor(accent, AppTheme::light().onSurface, false));

    p.joinsPrevious = true;  // later rows of the run carry no header
    EXPECT_FALSE(MessageBubbleViewModel(p, BubbleTheme{}).showSenderHeader());
    p.joinsPrevious = false;
    p.useExternalGroupTimeBar = true;
    EXPECT_FALSE(MessageBubbleViewModel(p, BubbleTheme{}).showSenderHeader());

    // Outside groups the time is the foreground at 0.7.
    MessageBubbleViewModel direct(own("sent"), BubbleTheme{});
    EXPECT_EQ(direct.timeColor(), withOpacity(AppTheme::light().onPrimary, 0.7));
}

// A run of pictures drawn under the host's time bar: the bar names the sender of another's
// run in a group, stars and times the run's newest picture, and a double tap on it reacts to
// that picture; no tile carries a time of its own.
TEST(MessageBubble, ARunOfPicturesCarriesItsTimeBar) {
    QStringList reacted;
    BubbleActions actions;
    actions.react = [&](const QString& id, const QString& emoji) { reacted << id + " " + emoji; };
    MessageBubbleParams p;
    p.isGroup = true;
    p.senderName = QStringLiteral("Ann Lee");
    p.senderAccentColor = group_sender_color::groupSenderAccentColor("u7", false);
    for (int i = 0; i < 4; ++i) {
        chat::Message m = textRow("read");
        m.id = QStringLiteral("00000000-0000-4000-9000-00000000010%1").arg(i);
        m.type = QStringLiteral("image");
        m.content = QString();
        m.senderId = QStringLiteral("u7");
        m.createdAt = DateTime::local(2025, 3, 7, 9, 5).addSeconds(i);
        m.isStarred = i == 3;
        p.runMessages.push_back(m);  // oldest first
        p.mediaGroupPositions.insert(m.id, i == 0 ? MediaGroupPosition::last
                                           : i == 3 ? MediaGroupPosition::first : MediaGroupPosition::middle);
    }
    p.message = p.runMessages.front();
    p.useExternalGroupTimeBar = true;
    MessageBubbleViewModel run(p, BubbleTheme{}, actions);
    EXPECT_TRUE(run.groupTimeBar());
    EXPECT_FALSE(run.showSenderHeader()) << "the bar names the sender";
    EXPECT_EQ(run.groupBarSender(), QStringLiteral("Ann Lee"));
    EXPECT_EQ(run.senderColor(), *p.senderAccentColor);
    EXPECT_TRUE(run.groupBarStarred());
    EXPECT_EQ(run.groupBarTime(), formatBubbleTimestamp(p.runMessages.back().createdAt));
    ASSERT_EQ(run.mediaBubbles().size(), 4);
    for (QObject* tile : run.mediaBubbles()) EXPECT_FALSE(tile->property("showFooter").toBool());
    run.groupBarDoubleTapped();
    EXPECT_EQ(reacted, QStringList{p.runMessages.back().id + " 👍"});

    p.isMe = true;
    EXPECT_EQ(MessageBubbleViewModel(p, BubbleTheme{}).groupBarSender(), QString()) << "an own run has no sender";
    // A host without its own bar: the run's newest tile carries the time.
    p.useExternalGroupTimeBar = false;
    MessageBubbleViewModel plain(p, BubbleTheme{}, actions);
    EXPECT_FALSE(plain.groupTimeBar());
    EXPECT_TRUE(plain.mediaBubbles().back()->property("showFooter").toBool());
    plain.groupBarDoubleTapped();
    EXPECT_EQ(reacted.size(), 1);
}

TEST(MessageBubble, SenderColoursAreStableAndFollowTheTheme) {
    const QColor a = group_sender_color::groupSenderAccentColor("user-1", false);
    EXPECT_EQ(a, group_sender_color::groupSenderAccentColor("user-1", false));
    EXPECT_NEAR(a.hslSaturationF(), 0.62, 0.01);
    EXPECT_NEAR(a.lightnessF(), 0.38, 0.01);
    EXPECT_NEAR(group_sender_color::groupSenderAccentColor("user-1", true).lightnessF(), 0.72, 0.01);
    // Own bubbles: 42 % of the way to the text colour.
    const QColor mixed = group_sender_color::groupChatTimestampColor(QColor(0, 0, 0), QColor(100, 200, 0), true);
    EXPECT_EQ(mixed, QColor(42, 84, 0));
}

// A shared person reads by the name this device knows them by, else by the name the share
// carries, under "velm user: ".
TEST(MessageBubble, AUserShareNamesThePersonAsThisDeviceKnowsThem) {
    struct Case {
        const char* name;
        std::optional<QString> known;
        bool hook;
        QString shown;
    };
    const Case cases[] = {
        {"nothing known here", std::nullopt, true, "Ann Lee (@ann)"},
        {"a nickname or display name", QString("Annie"), true, "Annie (@ann)"},
        {"a blank name", QString("  "), true, "Ann Lee (@ann)"},
        {"no lookup", std::nullopt, false, "Ann Lee (@ann)"},
    };
    for (const Case& c : cases) {
        BubbleActions actions;
        QStringList asked;
        if (c.hook)
            actions.userShareLabel = [&asked, &c](const QString& username) {
                asked << username;
                return c.known;
            };
        MessageBubbleViewModel vm(own("sent", "velm user: Ann Lee (@ann)"), BubbleTheme{}, std::move(actions));
        EXPECT_EQ(vm.bodyMode(), "userShare") << c.name;
        EXPECT_EQ(vm.bodyPlain(), c.shown) << c.name;
        EXPECT_TRUE(vm.bodyHtml().contains("velm user: ")) << c.name;
        if (c.hook) {
            EXPECT_EQ(asked, QStringList{"ann"}) << c.name;
        }
    }
}

TEST(MessageBubble, BodiesOfTextRows) {
    struct Case { QString content; bool forwarded; QString mode; int fontSize; bool rtl; };
    const Case cases[] = {
        {QString::fromUtf8("😀😀😀"), false, "fewEmoji", 48, false},
        {QString::fromUtf8("😀😀😀😀"), false, "emojiOnly", 32, false},
        {QString::fromUtf8("😀 مرحبا"), false, "rich", 16, true},
        // The writer's words decide, not a name mentioned first; a text of mentions alone
        // goes by the names shown.
        {QString::fromUtf8("@[%1] see you at 8").arg(QString(36, '9')), false, "rich", 16, false},
        {QString::fromUtf8("@[%1] שלום").arg(QString(36, 'a')), false, "rich", 16, true},
        {"", false, "empty", 16, false},
        {QString(1001, 'a'), false, "veryLong", 16, false},
        {"cap" + QString(QChar(0xE001)) + "text", true, "forwardedWithCaption", 16, false},
        {"cap" + QString(QChar(0xE001)) + "text", false, "rich", 16, false},
    };
    for (const Case& c : cases) {
        MessageBubbleParams p = own("sent", c.content);
        p.message.isForwarded = c.forwarded;
        p.mentionNames = {{QString(36, '9'), QString::fromUtf8("שרה")}};
        MessageBubbleViewModel vm(p, BubbleTheme{});
        EXPECT_EQ(vm.bodyMode(), c.mode) << c.content.toStdString();
        EXPECT_EQ(vm.bodyFontSize(), c.fontSize) << c.content.toStdString();
        EXPECT_EQ(vm.bodyRightToLeft(), c.rtl) << c.content.toStdString();
    }
    // Two emoji alone have no background and an on-surface time; as a reply they keep it.
    MessageBubbleViewModel bare(own("sent", QString::fromUtf8("😀😀")), BubbleTheme{});
    EXPECT_EQ(bare.background().alpha(), 0);
    EXPECT_EQ(bare.timeColor(), withOpacity(AppTheme::light().onSurface, 0.7));
    MessageBubbleParams reply = own("sent", QString::fromUtf8("😀😀"));
    reply.message.replyToMessageId = QString("other");
    EXPECT_EQ(MessageBubbleViewModel(reply, BubbleTheme{}).background(), QColor(0xFF1C1C1E));
    EXPECT_TRUE(MessageBubbleViewModel(reply, BubbleTheme{}).fillWidth());

    // Mentions read as names; "all" is never tappable.
    MessageBubbleParams mention = own("sent", "hi @[u1] and @[all]");
    mention.mentionNames = {{"u1", "Ann"}};
    BubbleActions actions;
    QStringList tapped;
    actions.mentionTapped = [&](const QString& id) { tapped << id; };
    MessageBubbleViewModel vm(mention, BubbleTheme{}, actions);
    EXPECT_EQ(vm.bodyPlain(), "hi @Ann and @everyone");
    EXPECT_TRUE(vm.bodyHtml().contains("mention:u1"));
    EXPECT_FALSE(vm.bodyHtml().contains("mention:all"));
    vm.activateLink("mention:u1");
    vm.activateLink("mention:all");
    EXPECT_EQ(tapped, QStringList({"u1"}));

    // A text that arrived sealed and was stored without words reads as the placeholder,
    // not as an empty bubble; a plain empty text stays empty.
    MessageBubbleParams sealed = own("sent", "");
    sealed.isMe = false;
    sealed.message.isEncrypted = true;
    MessageBubbleViewModel unreadable(sealed, BubbleTheme{});
    EXPECT_EQ(unreadable.bodyPlain(), "🔐 Message encrypted - refresh keys needed");
    EXPECT_EQ(unreadable.bodyMode(), "rich");
}

// Rows that are not text read as their sentence or label, never as the JSON they hold.
TEST(MessageBubble, OtherKindsReadAsTheirSentenceOrLabel) {
    const QString call = R"({"k":"call","kind":"audio","caller_id":"%1","callee_id":"%2","status":"%3"%4})";
    struct Case { QString type; QString content; std::optional<QString> me; QString text; };
    const Case cases[] = {
        {"system", call.arg("me", "peer", "ended", ",\"duration_secs\":0"), "me", "Outgoing voice call"},
        {"system", call.arg("me", "peer", "ended", ",\"duration_secs\":65"), "me", "Outgoing voice call · 1:05"},
        {"system", call.arg("peer", "me", "ended", ",\"duration_secs\":3725"), "me", "Incoming voice call · 1:02:05"},
        // A hostile duration outside every integer's range, or no number at all, shows none.
        {"system", call.arg("me", "peer", "ended", ",\"duration_secs\":1e300"), "me", "Outgoing voice call"},
        {"system", call.arg("me", "peer", "ended", ",\"duration_secs\":-1e300"), "me", "Outgoing voice call"},
        {"system", call.arg("me", "peer", "ended", ",\"duration_secs\":9.3e18"), "me", "Outgoing voice call"},
        {"system", call.arg("me", "peer", "ended", ",\"duration_secs\":\"65\""), "me", "Outgoing voice call"},
        {"system", call.arg("me", "peer", "cancelled", ""), "me", "Voice call cancelled"},
        {"system", call.arg("peer", "me", "cancelled", ""), "me", "Missed voice call"},
        {"system", call.arg("me", "peer", "missed", ""), std::nullopt, "Missed voice call"},  // nobody: incoming
        {"system", call.arg("me", "peer", "failed", ""), "me", "Voice call failed"},
        {"system", R"({"k":"group_name_changed","by":"me","to":" Trip "})", "me", "You renamed the group to 'Trip'"},
        {"contact", R"({"name":"Dana Levi","username":"dana"})", "me", "Dana Levi"},
        {"sticker", "pack/happy-bus", "me", "Sticker"},
        {"image", "a caption", "me", "Photo"},
    };
    for (const Case& c : cases) {
        MessageBubbleParams p = own("sent", c.content);
        p.message.type = c.type;
        p.message.isSystemMessage = c.type == "system";
        p.currentUserId = c.me;
        EXPECT_EQ(MessageBubbleViewModel(p, BubbleTheme{}).kindText(), c.text) << c.content.toStdString();
    }
}

TEST(MessageBubble, InlineTimeOnlyForShortPlainTexts) {
    MessageBubbleViewModel shortText(own("sent", "see you"), BubbleTheme{});
    EXPECT_TRUE(shortText.inlineTime());
    MessageBubbleParams longer = own("sent", QString(101, 'a'));
    longer.message.id = "00000000-0000-4000-9000-000000000002";
    EXPECT_FALSE(MessageBubbleViewModel(longer, BubbleTheme{}).inlineTime());
    MessageBubbleParams link = own("sent", "www.x.org");
    link.message.id = "00000000-0000-4000-9000-000000000003";
    EXPECT_FALSE(MessageBubbleViewModel(link, BubbleTheme{}).inlineTime());
    // A shared user is laid out with the time on a line of its own, above its action.
    MessageBubbleParams share = own("sent", "velm user: Dan (@dan)");
    share.message.id = "00000000-0000-4000-9000-000000000004";
    EXPECT_FALSE(MessageBubbleViewModel(share, BubbleTheme{}).inlineTime());
}

TEST(MessageBubble, RetryChipResendsOrReencrypts) {
    BubbleActions actions;
    QStringList resent;
    actions.resendText = [&](const QString& content, const QString& conversationId, const QString& id) {
        resent << content + "|" + conversationId.right(2) + "|" + id.right(1);
    };
    bool ok = false;
    QStringList reencrypted;
    actions.reencryptInPlace = [&](const QString& id) {
        reencrypted << id.right(1);
        return answer(ok);
    };
    SnackBarHost snacks;
    MessageBubbleViewModel failed(own("failed"), BubbleTheme{}, actions, &snacks);
    EXPECT_TRUE(failed.retryEnabled());
    failed.retry();
    EXPECT_EQ(resent, QStringList({"hello|ff|1"}));

    MessageBubbleViewModel unreadable(own("decryption_failed"), BubbleTheme{}, actions, &snacks);
    unreadable.retry();
    EXPECT_EQ(reencrypted, QStringList({"1"}));
    EXPECT_EQ(snacks.shown(), QStringList({"Could not resend. Check connection or try again."}));
    EXPECT_EQ(snacks.tone(), SnackTone::Error);
    ok = true;
    unreadable.retry();
    EXPECT_EQ(snacks.shown().size(), 1);

    // A sent row has no chip; a row without content sends nothing.
    MessageBubbleViewModel sent(own("sent"), BubbleTheme{}, actions, &snacks);
    EXPECT_FALSE(sent.retryEnabled());
    MessageBubbleViewModel empty(own("failed", ""), BubbleTheme{}, actions, &snacks);
    empty.retry();
    EXPECT_EQ(resent.size(), 1);
}

// A text's links without a tracker show "Cleaned for privacy"; the answer is kept per
// message id, except for rows still waiting for theirs.
TEST(MessageBubble, TheCleanedNoteShowsForLinksWithoutTrackers) {
    struct Case { const char* id; const char* content; bool note; };
    const Case cases[] = {
        {"n1", "Plan: https://schule.example/plan?woche=3", true},
        {"n2", "https://schule.example/plan?utm_source=brief", false},
        {"n3", "https://a.example/x and https://b.example/?fbclid=1", false},
        {"n4", "bare schule.com/plan", true},
        {"n5", "no links here", false},
        {"n6", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(contentHasCleanLinks(c.id, c.content), c.note) << c.content;
    EXPECT_TRUE(contentHasCleanLinks("n1", "no links any more")) << "decided once per message";
    EXPECT_TRUE(contentHasCleanLinks("temp_1", "https://schule.example"));
    EXPECT_FALSE(contentHasCleanLinks("temp_1", "no link")) << "a temporary id is not kept";

    MessageBubbleParams p = own("read", "Plan: https://schule.example/plan");
    p.message.id = "00000000-0000-4000-9000-0000000000c1";
    EXPECT_TRUE(MessageBubbleViewModel(p, BubbleTheme{}).cleanLinksNote());
    p.message.type = "gif";
    p.message.id = "00000000-0000-4000-9000-0000000000c2";
    EXPECT_FALSE(MessageBubbleViewModel(p, BubbleTheme{}).cleanLinksNote());
}

// GIFs and stickers stand on the page: their time row takes the page's colours, and a
// reply's quote sits in a box of the row's own colour.
TEST(MessageBubble, GifsAndStickersStandOnThePage) {
    BubbleTheme theme;
    MessageBubbleParams gif = own("read", R"({"url":"https://gifs.example/a.gif"})");
    gif.message.type = "gif";
    gif.message.replyToMessageId = "00000000-0000-4000-9000-000000000002";
    const MessageBubbleViewModel mine(gif, theme);
    EXPECT_EQ(mine.timeColor(), withOpacity(theme.scheme.onSurface, 0.7));
    EXPECT_EQ(mine.chipBaseColor(), theme.scheme.onSurface);
    EXPECT_EQ(mine.quoteBoxColor(), theme.scheme.primary);
    EXPECT_EQ(mine.quoteBoxForeground(), theme.scheme.onPrimary);

    MessageBubbleParams sticker = gif;
    sticker.message.type = "sticker";
    sticker.isMe = false;
    const MessageBubbleViewModel theirs(sticker, theme);
    EXPECT_EQ(theirs.quoteBoxColor(), theme.scheme.surfaceContainer);
    EXPECT_EQ(theirs.quoteBoxForeground(), theme.scheme.onSurface);

    const MessageBubbleViewModel text(own("read"), theme);
    EXPECT_NE(text.timeColor(), withOpacity(theme.scheme.onSurface, 0.7)) << "a text's time sits on its bubble";
}

TEST(MessageBubble, ThreadChip) {
    MessageBubbleParams p = own("sent");
    p.threadReplyCount = 1;
    BubbleActions actions;
    int opened = 0;
    actions.openThread = [&]() { ++opened; };
    MessageBubbleViewModel one(p, BubbleTheme{}, actions);
    EXPECT_TRUE(one.threadChipVisible());
    EXPECT_EQ(one.threadTooltip(), "1 reply");
    EXPECT_EQ(one.threadChipColor(), AppTheme::light().surfaceContainerHighest);
    EXPECT_EQ(one.threadIconColor(), AppTheme::light().onSurface);
    one.openThread();
    EXPECT_EQ(opened, 1);
    p.threadReplyCount = 0;
    EXPECT_FALSE(MessageBubbleViewModel(p, BubbleTheme{}, actions).threadChipVisible());
    p.threadReplyCount = 3;
    EXPECT_FALSE(MessageBubbleViewModel(p, BubbleTheme{}).threadChipVisible());  // nobody opens threads
    EXPECT_EQ(MessageBubbleViewModel(p, BubbleTheme{}, actions).threadTooltip(), "3 replies");
}

// A picture comes only from the media folders, and a video whose file is here but whose
// thumbnail is missing gets one made (the shared received-video thumbnail).
TEST(MessageBubble, PicturesComeFromTheMediaFoldersAndMissingVideoThumbnailsAreMade) {
    test::TempDir dirs;
    const test::SignedInScope signedIn;
    test::runTask(chat::MediaPathResolver::initialize());
    const QString support = dirs.folders()->applicationSupport() + "/accounts/" + test::kOwnerA;
    auto touch = [](const QString& path) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("x");
        return path;
    };
    touch(support + "/cached_images/a.jpg");
    touch(support + "/velm_chat_x.db");
    const QString outside = touch(dirs.file("elsewhere/b.jpg"));
    auto picture = [](const QString& stored) {
        MessageBubbleParams p = own("read");
        p.message.type = "image";
        p.message.mediaPath = stored;
        MessageBubbleViewModel bubble(p, {}, {}, nullptr);
        return bubble.mediaItems().value(0).toMap().value("source").toString();
    };
    EXPECT_EQ(picture("cached_images/a.jpg"), QUrl::fromLocalFile(support + "/cached_images/a.jpg").toString());
    EXPECT_EQ(picture("cached_images/../velm_chat_x.db"), "");
    EXPECT_EQ(picture(support + "/velm_chat_x.db"), "");
    EXPECT_EQ(picture(outside), "");
    EXPECT_EQ(picture("file://" + outside), "");

    // Thumbnails are asked for once per message in a process: earlier tests' asks are forgotten.
    video_thumbnail_memo::setMakerForTests(nullptr);
    chat::VideoThumbnailHelper::setNativeForTests([](QString, QString destination, int size, int, int quality) {
        QFile f(destination);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray::number(size) + "@" + QByteArray::number(quality));
        return true;
    });
    MessageBubbleParams p = own("read");
    p.message.type = "video";
    p.message.mediaPath = touch(support + "/cached_videos/clip.mp4");
    MessageBubbleViewModel bubble(p, {}, {}, nullptr);
    EXPECT_EQ(bubble.mediaItems().value(0).toMap().value("source").toString(), "");
    bool changed = false;
    QObject::connect(&bubble, &MessageBubbleViewModel::mediaItemsChanged, [&] { changed = true; });
    EXPECT_TRUE(test::waitUntil([&] { return changed; }));
    const QString thumb = support + "/video_thumbnails/thumb_" + p.message.id + ".jpg";
    EXPECT_EQ(bubble.mediaItems().value(0).toMap().value("source").toString(), QUrl::fromLocalFile(thumb).toString());
    QFile made(thumb);
    ASSERT_TRUE(made.open(QIODevice::ReadOnly));
    EXPECT_EQ(made.readAll(), "320@85");
    chat::VideoThumbnailHelper::setNativeForTests(nullptr);
}
