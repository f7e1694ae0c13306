#include "velm_chat/providers/text_editing_controller.h"
#include "velm_rodavuz/screens/chat/composer/composer_panels.h"
#include "velm_rodavuz/screens/chat/composer/emoji_panel_view_model.h"
#include "velm_rodavuz/screens/chat/composer/mention_text_editing_controller.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/widgets/velm_emoji_picker.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace velm::app {
namespace {

namespace picker = velm_emoji_picker;

TEST(ComposerPanels, OnePanelShowsAndThePlusButtonClosesThemAll) {
    ComposerPanels p;
    QSignalSpy unfocus(&p, &ComposerPanels::unfocusText);
    p.toggleEmojiPanel();
    EXPECT_EQ(p.shownPanel(), "emoji");
    EXPECT_EQ(unfocus.count(), 0);  // typing goes on with the emoji panel open
    p.plusPressed();
    EXPECT_EQ(p.shownPanel(), "attachment");
    EXPECT_EQ(unfocus.count(), 1);
    // Stickers from the menu; the emoji panel is still set underneath.
    p.openStickerPanel();
    EXPECT_EQ(p.shownPanel(), "sticker");
    // Clicking into the field closes the sticker panel: the emoji panel shows again.
    p.textFocusGained();
    EXPECT_EQ(p.shownPanel(), "emoji");
    p.openStickerPanel();
    EXPECT_TRUE(p.plusIsClose());
    p.plusPressed();
    EXPECT_EQ(p.shownPanel(), "");
}

TEST(ComposerPanels, DragEndsByVelocityAndHeight) {
    struct Case { bool expandedBefore; double drag; double velocity; QString shownAfter; bool expandedAfter; };
    // Screen 1000 high: normal 320, expanded 700, midpoint 510.
    const Case cases[] = {
        {false, 0, -250, "attachment", true},    // a fling up expands
        {false, 0, -249, "attachment", false},   // a slow release near normal
        {false, 0, 250, "", false},              // a fling down at normal height closes
        {true, 0, 250, "attachment", false},     // on an expanded panel it only returns
        {false, -200, 0, "attachment", true},    // slow, ends at 520: nearer expanded
        {false, -180, 0, "attachment", false},   // slow, ends at 500: nearer normal
        {true, 400, 0, "attachment", false},     // dragged down from expanded to 320
    };
    for (const Case& c : cases) {
        ComposerPanels p;
        p.setScreenHeight(1000);
        p.showAttachmentOptions();
        if (c.expandedBefore) {
            p.dragStart();
            p.dragEnd(-1000);
        }
        p.dragStart();
        p.dragUpdate(c.drag);
        EXPECT_TRUE(p.panelDragging());
        p.dragEnd(c.velocity);
        EXPECT_EQ(p.shownPanel(), c.shownAfter) << c.drag << " " << c.velocity;
        EXPECT_EQ(p.panelExpanded(), c.expandedAfter) << c.drag << " " << c.velocity;
        EXPECT_FALSE(p.panelDragging());
        EXPECT_EQ(p.panelDragOffset(), 0.0);
    }
}

TEST(ComposerPanels, HeightStaysBetweenNormalAndExpanded) {
    ComposerPanels p;
    p.setScreenHeight(400);  // 0.7 x 400 = 280 < 320: nothing to grow into
    p.showAttachmentOptions();
    p.dragStart();
    p.dragUpdate(-300);
    EXPECT_EQ(p.resolvedPanelHeight(), 320.0);
    p.dragCancel();
    p.setScreenHeight(1000);
    p.dragStart();
    p.dragUpdate(-1000);
    EXPECT_EQ(p.resolvedPanelHeight(), 700.0);
    p.dragUpdate(2000);
    EXPECT_EQ(p.resolvedPanelHeight(), 320.0);
}

std::vector<picker::EmojiCategory> smallSet() {
    return picker::parseEmojiSet(QString::fromUtf8("smileys\t😀\tgrinning face\tface|grin\n"
                                                   "smileys\t😂\tface with tears of joy\tjoy|laugh\n"
                                                   "animals\t🐶\tdog face\tdog|pet\n"
                                                   "bad line\n"
                                                   "symbols\t🔵\tblue circle\tblue|circle\n"));
}

TEST(EmojiPanel, SearchesByNameAndWordsAndKeepsRecentOnes) {
    const auto set = smallSet();
    ASSERT_EQ(set.size(), 3u);
    EmojiPanelViewModel panel(&set);
    // It opens on the recent tab, empty at first.
    EXPECT_EQ(panel.currentCategory(), 0);
    EXPECT_TRUE(panel.recentEmpty());
    panel.setSearching(true);
    panel.setQuery("FACE");
    // Names that begin with the query come first.
    EXPECT_EQ(panel.results(), QStringList({QString::fromUtf8("😂"), QString::fromUtf8("😀"), QString::fromUtf8("🐶")}));
    panel.setQuery("dog");
    EXPECT_EQ(panel.results(), QStringList{QString::fromUtf8("🐶")});
    panel.setQuery("laugh face");  // every word, in the name or the words
    EXPECT_EQ(panel.results(), QStringList{QString::fromUtf8("😂")});
    panel.setQuery("");
    EXPECT_TRUE(panel.results().isEmpty());

    QSignalSpy picked(&panel, &EmojiPanelViewModel::picked);
    for (int i = 0; i < 30; ++i) panel.pick(QString::number(i));
    panel.pick("5");
    EXPECT_EQ(picked.count(), 31);
    EXPECT_EQ(panel.recent().size(), EmojiPanelViewModel::kMaxRecent);
    EXPECT_EQ(panel.recent().first(), "5");
    EXPECT_EQ(panel.recent().at(1), "29");
    EXPECT_FALSE(panel.recent().contains("0"));
}

TEST(EmojiPanel, TheCompiledSetFollowsUnicodeWithTheColouredShapesInPlace) {
    const auto& set = picker::velmEmojiSet();
    QStringList ids;
    for (const auto& c : set) ids << c.id;
    EXPECT_EQ(ids, QStringList({"smileys", "animals", "food", "activities", "travel", "objects", "symbols", "flags"}));
    const auto& symbols = set[6].emoji;
    auto at = [&](const char* e) {
        for (size_t i = 0; i < symbols.size(); ++i)
            if (symbols[i].emoji == QString::fromUtf8(e)) return int(i);
        return -1;
    };
    const int blue = at("🔵");
    ASSERT_GE(blue, 0);
    int k = blue;
    for (const char* e : {"🟠", "🟡", "🟢", "🟣", "🟤"}) EXPECT_EQ(at(e), ++k) << e;
    const int white = at("⬜");
    ASSERT_GE(white, 0);
    k = white;
    for (const char* e : {"🟥", "🟧", "🟨", "🟩", "🟦", "🟪", "🟫"}) EXPECT_EQ(at(e), ++k) << e;
    EXPECT_EQ(symbols[at("🟠")].name, "orange circle");
    // No skin-tone variants; CLDR's words are searchable.
    for (const auto& c : set)
        for (const auto& e : c.emoji) ASSERT_FALSE(e.emoji.contains(QString::fromUtf8("🏽"))) << e.name.toStdString();
    // A hand carries its five tones, light to dark, as its own; a face has none.
    EmojiPanelViewModel panel(&set);
    EXPECT_EQ(panel.tonesOf(QString::fromUtf8("👋")),
              QStringList({QString::fromUtf8("👋"), QString::fromUtf8("👋🏻"), QString::fromUtf8("👋🏼"),
                           QString::fromUtf8("👋🏽"), QString::fromUtf8("👋🏾"), QString::fromUtf8("👋🏿")}));
    EXPECT_EQ(panel.tonesOf(QString::fromUtf8("👋🏾")), panel.tonesOf(QString::fromUtf8("👋")));
    EXPECT_EQ(panel.nameOf(QString::fromUtf8("👋🏾")), "waving hand");
    EXPECT_TRUE(panel.tonesOf(QString::fromUtf8("😀")).isEmpty());
    EXPECT_TRUE(panel.tonesOf(QString::fromUtf8("🟠")).isEmpty());
    EXPECT_TRUE(picker::search(set, "thumbs up").contains(QString::fromUtf8("👍")));
    EXPECT_EQ(picker::search(set, "grinning face").value(0), QString::fromUtf8("😀"));
}

TEST(EmojiPanel, APickGoesInAtTheCaretOfTheComposer) {
    auto controller = std::make_shared<MentionTextEditingController>();
    MessageInputViewModel input(controller, {});
    input.fieldEdited("hello world", 5);
    controller->setSelection(5, 5);
    const QString smile = QString::fromUtf8("😀");
    EXPECT_TRUE(input.insertEmoji(smile));
    EXPECT_EQ(input.text(), "hello" + smile + " world");
    EXPECT_EQ(input.cursorPosition(), 7);
    // A selected range is replaced.
    controller->setSelection(8, 13);
    EXPECT_TRUE(input.insertEmoji(smile));
    EXPECT_EQ(input.text(), "hello" + smile + " " + smile);
    // No valid selection: at the end.
    controller->setSelection(-1, -1);
    EXPECT_TRUE(input.insertEmoji("!"));
    EXPECT_TRUE(input.text().endsWith("!"));
    // One character short of the limit takes a family emoji, one character of many units;
    // a text at the limit refuses it whole.
    const QString family = QString::fromUtf8("👨‍👩‍👧");
    input.fieldEdited(QString(8191, 'a'), 8191);
    EXPECT_TRUE(input.insertEmoji(family));
    EXPECT_EQ(input.text(), QString(8191, 'a') + family);
    EXPECT_FALSE(input.insertEmoji(smile));
    EXPECT_EQ(input.text(), QString(8191, 'a') + family);
}

}  // namespace
}  // namespace velm::app
