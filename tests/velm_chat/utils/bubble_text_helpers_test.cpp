/*
 * Pins down the text helpers behind a chat bubble: emoji sizing, splitting into link, mention and
 * emoji spans, breaks in long words, search hits and view-once markers. The helpers are called
 * directly with literal texts, and many inputs sit right at a limit. Lengths are counted in UTF-16
 * units except where a test speaks of characters, so one emoji can weigh two units or more.
 */
#include "velm_chat/utils/caption_line_break.h"
#include "velm_chat/utils/emoji_text.h"
#include "velm_chat/utils/message_spans.h"
#include "velm_chat/utils/search_highlight_helper.h"
#include "velm_chat/utils/text_units.h"
#include "velm_chat/utils/view_once_utils.h"

#include <gtest/gtest.h>

using namespace velm::chat;

namespace {
const QString kSmile = QString::fromUtf8("😀");
// Three emoji held together by zero-width joiners: 8 UTF-16 units, but one character to the
// reader.
const QString kFamily = QString::fromUtf8("👨‍👩‍👧");

// The blanks around the name are deliberate: the mention must come out as "@Ann", so the name has
// to be trimmed. Ids other than u1 have no name and lead to the fallback text.
std::optional<QString> names(const QString& id) {
    if (id == "u1") return QString(" Ann ");
    return std::nullopt;
}
}  // namespace

TEST(EmojiText, SizesByCountAndLength) {
    // `few` selects the largest size and `only` the emoji-only treatment. Digits carry the Unicode
    // emoji property, yet "123" must give false for both.
    struct Case { QString text; bool few; bool only; };
    const Case cases[] = {
        {kSmile.repeated(3), true, true},
        {kSmile.repeated(4), false, true},
        {kSmile + " hi", false, false},
        {"  " + kFamily + "  ", true, true},
        {"", false, false},
        {"123", false, false},
        {kSmile.repeated(41), false, true},   // 82 units: too long for the largest size
        {kSmile.repeated(151), false, false}, // 302 units
    };
    for (const Case& c : cases) {
        EXPECT_EQ(emoji_text::isSingleOrFewEmojis(c.text), c.few) << c.text.toStdString();
        EXPECT_EQ(emoji_text::isEmojiOnlyMessage(c.text), c.only) << c.text.toStdString();
    }
}

TEST(MessageSpans, LinksMentionsAndEmojiBecomeSpans) {
    using K = MessageSpan::Kind;
    // The id u9 is unknown to `names`, so its span shows "@member" while the span's last field
    // still keeps the id. The id "all" gives "@everyone" although `names` has no entry for it.
    const QString text = "hi @[u1] and @[all], see https://a.example/x?y=1, " + kSmile + " @[u9]";
    const std::vector<MessageSpan> spans = message_spans::buildSpans(text, names);
    const std::vector<MessageSpan> want = {
        {K::plain, "hi ", ""},
        {K::mention, "@Ann", "u1"},
        {K::plain, " and ", ""},
        {K::mention, "@everyone", "all"},
        {K::plain, ", see ", ""},
        // A link runs to the next white space, punctuation included.
        {K::link, "https://a.example/x?y=1,", "https://a.example/x?y=1,"},
        {K::plain, " ", ""},
        {K::emoji, kSmile, ""},
        {K::plain, " ", ""},
        {K::mention, "@member", "u9"},
    };
    EXPECT_EQ(spans, want);
}

TEST(MessageSpans, ScanLimitsAndOverlaps) {
    using K = MessageSpan::Kind;
    // Over 500 units: links and mentions still match, emoji no longer do.
    const QString medium = QString(590, 'a') + " www.x.org @[u1] " + kSmile;
    // The text has 609 units, between the two limits, so exactly one kind of span has to be
    // missing.
    int links = 0, mentions = 0, emoji = 0;
    for (const MessageSpan& s : message_spans::buildSpans(medium, names)) {
        links += s.kind == K::link;
        mentions += s.kind == K::mention;
        emoji += s.kind == K::emoji;
    }
    EXPECT_EQ(links, 1);
    EXPECT_EQ(mentions, 1);
    EXPECT_EQ(emoji, 0);
    // Over 2000 units: one plain span.
    EXPECT_EQ(message_spans::buildSpans(QString(2001, 'a') + " @[u1]", names).size(), 1u);
    // A mention inside a link is part of the link.
    const std::vector<MessageSpan> overlap = message_spans::buildSpans("https://x.org/@[u1]", names);
    ASSERT_EQ(overlap.size(), 1u);
    EXPECT_EQ(overlap[0].kind, K::link);
}

TEST(MessageSpans, VeryLongTexts) {
    // 981 letters and 19 line breaks make exactly 1000 units, which is still allowed. One unit
    // more, or a twentieth line break, makes the text very long.
    EXPECT_FALSE(message_spans::isVeryLong(QString(981, 'a') + QString(19, '\n')));
    EXPECT_TRUE(message_spans::isVeryLong(QString(1001, 'a')));
    EXPECT_TRUE(message_spans::isVeryLong(QString(20, '\n')));
    // The preview is cut at a character boundary: no half of an emoji.
    const QString preview = message_spans::veryLongPreview(QString(999, 'a') + kSmile + "tail", names);
    // The emoji takes up units 999 and 1000, counted from zero, so a cut after 1000 units would
    // split its pair. The preview therefore stops at 999.
    EXPECT_EQ(preview, QString(999, 'a'));
    EXPECT_EQ(message_spans::veryLongPreview(QString(1200, 'b') + " @[u1]", names).size(), 1000);
}

TEST(CaptionLineBreak, BreaksOnlyLongWords) {
    EXPECT_EQ(CaptionLineBreak::forDisplay(""), "");
    EXPECT_EQ(CaptionLineBreak::forDisplay("abcdefghijk  x"), "abcdefghijk  x");  // 11 characters
    const QString broken = CaptionLineBreak::forDisplay("abcdefghijkl");
    // Twelve characters have eleven gaps, and each gets one zero-width space. Taking these out
    // again must give back the original word.
    EXPECT_EQ(broken.count(QChar(0x200B)), 11);
    EXPECT_EQ(QString(broken).remove(QChar(0x200B)), "abcdefghijkl");
    // A family emoji is one character: 11 of them with a letter make 12.
    const QString emojiWord = kFamily.repeated(11) + "a";
    EXPECT_EQ(text_units::graphemeCount(emojiWord), 12);
    // The word is 89 units long, so eleven breaks show that none was put inside a joined emoji.
    EXPECT_EQ(CaptionLineBreak::forDisplay(emojiWord).count(QChar(0x200B)), 11);
}

TEST(SearchHighlightHelper, HitsAreLiteralCaseBlindAndNotOverlapping) {
    auto hits = [](const QString& text, const QString& term) {
        QStringList out;
        for (const HighlightSegment& s : SearchHighlightHelper::buildHighlightedSegments(text, term))
            if (s.highlighted) out << s.text;
        return out;
    };
    EXPECT_EQ(hits("Ab and ab", "ab"), QStringList({"Ab", "ab"}));
    // After a hit at 0 the search goes on at 2, where a single "a" is left. The next line shows
    // that a dot in the term matches only a dot.
    EXPECT_EQ(hits("aaa", "aa"), QStringList({"aa"}));
    EXPECT_EQ(hits("a.b axb", "a.b"), QStringList({"a.b"}));
    // An empty text still yields one empty plain segment, not an empty list.
    EXPECT_EQ(SearchHighlightHelper::buildHighlightedSegments("", "x"), std::vector<HighlightSegment>({{"", false, false}}));
    // With emoji enlargement, hits stay as they are and emoji outside them are enlarged.
    const std::vector<HighlightSegment> boosted =
        SearchHighlightHelper::buildHighlightedSegments(kSmile + " x " + kSmile, kSmile + " x", true);
    const std::vector<HighlightSegment> want = {{kSmile + " x", true, false}, {" ", false, false}, {kSmile, false, true}};
    EXPECT_EQ(boosted, want);
}

TEST(ViewOnceUtils, MarkersAndListPreview) {
    const QString once = QString(QChar(0xE000));
    EXPECT_TRUE(view_once_utils::isViewOnceMessage("photo" + once));
    EXPECT_FALSE(view_once_utils::isViewOnceMessage(std::nullopt));
    // Without a marker the text comes back untouched, blanks included; only when a marker is
    // removed is the rest trimmed.
    EXPECT_EQ(view_once_utils::stripViewOnceMarker("  hi  "), "  hi  ");
    EXPECT_EQ(view_once_utils::stripViewOnceMarker("  hi  " + once), "hi");
    EXPECT_EQ(view_once_utils::previewForConversationList(once), "x1 View once");
    EXPECT_EQ(view_once_utils::previewForConversationList(QString()), "No messages yet");
    // The separator turns into a space and mentions are replaced by names, so the list shows one
    // readable line.
    EXPECT_EQ(view_once_utils::previewForConversationList("cap" + QString(QChar(0xE001)) + "@[all] @[u1]", "-", names),
              "cap @everyone @Ann");

    const QString sep = QString(QChar(0xE001));
    const auto parts = view_once_utils::splitForwardedCaption(" note " + sep + "  the text");
    // Stops the test before an empty result is dereferenced. Both halves are trimmed, and a
    // separator with nothing on one side gives no result at all.
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->first, "note");
    EXPECT_EQ(parts->second, "the text");
    EXPECT_FALSE(view_once_utils::splitForwardedCaption(sep + "text"));
    EXPECT_FALSE(view_once_utils::splitForwardedCaption("caption" + sep));
}
