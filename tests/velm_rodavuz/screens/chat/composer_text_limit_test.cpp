#include "velm_rodavuz/screens/chat/composer/composer_text_limit.h"
#include "velm_rodavuz/screens/chat/composer/mention_text_editing_controller.h"
#include "velm_chat/utils/text_units.h"

#include <gtest/gtest.h>

using namespace velm::app;
using namespace velm::app::composer_text_limit;

namespace {
const QString kSmile = QString::fromUtf8("😀");  // two UTF-16 units
const QString kFamily = QString::fromUtf8("👨‍👩‍👧");  // eight units, one character
qsizetype plainLength(const QString& t) { return t.size(); }
}  // namespace

TEST(ComposerTextLimit, PasteIsCutAtTheWireLimitOnACharacterBoundary) {
    struct Case { QString before; QString pasted; qsizetype wantLength; };
    const Case cases[] = {
        // Fits exactly.
        {QString(8190, 'a'), "bb", 8192},
        // One unit over inside a surrogate pair: the whole emoji goes.
        {QString(8191, 'a'), kSmile, 8191},
        {QString(8190, 'a'), kSmile.repeated(3), 8192},
        // A family emoji is never cut into parts.
        {QString(8188, 'a'), kFamily, 8188},
        {QString(), QString(9000, 'x'), 8192},
    };
    for (const Case& c : cases) {
        const QString proposed = c.before + c.pasted;
        const LimitedEdit edit = limitEdit(c.before, proposed, int(proposed.size()), plainLength);
        EXPECT_EQ(edit.text.size(), c.wantLength) << c.pasted.size();
        EXPECT_TRUE(proposed.startsWith(edit.text));
        EXPECT_EQ(edit.caret, edit.text.size());
        EXPECT_EQ(edit.cut, c.wantLength < proposed.size());
        // Never half a character.
        EXPECT_EQ(velm::chat::text_units::clusterBoundaryAtOrBefore(proposed, edit.text.size()), edit.text.size());
    }
}

TEST(ComposerTextLimit, PasteInTheMiddleKeepsTheTextAroundIt) {
    const QString before = QString(4000, 'a') + QString(4000, 'z');
    const QString proposed = QString(4000, 'a') + QString(500, 'm') + QString(4000, 'z');
    const LimitedEdit edit = limitEdit(before, proposed, 4500, plainLength);
    EXPECT_EQ(edit.text, QString(4000, 'a') + QString(192, 'm') + QString(4000, 'z'));
    EXPECT_EQ(edit.caret, 4192);
}

TEST(ComposerTextLimit, MentionsCountAtTheirWireLength) {
    // "@Ann" shows 4 units but travels as "@[" + a 36-unit id + "]" (39 units).
    const QString id = "0123456789abcdef0123456789abcdef0123";
    MentionTextEditingController c;
    c.setFromWireText("@[" + id + "] " + QString(8100, 'a'), [](const QString&) { return QString("Ann"); });
    ASSERT_EQ(c.wireText().size(), 39 + 1 + 8100);
    const QString before = c.text();
    const QString proposed = before + QString(100, 'b');
    const LimitedEdit edit = limitEdit(before, proposed, int(proposed.size()), [&](const QString& t) { return c.wireLengthFor(t); });
    // The display text stays far below 8192; the wire text lands exactly on it.
    EXPECT_EQ(c.wireLengthFor(edit.text), kMaxWireUnits);
    EXPECT_EQ(edit.text, before + QString(kMaxWireUnits - 8140, 'b'));
}

TEST(ComposerTextLimit, CharacterLimitCountsUserPerceivedCharacters) {
    // 8191 characters of text accept one more character; 8192 accept none. Each family
    // emoji is one character, so the unit limit is reached first for them.
    const QString letters(8191, 'a');
    EXPECT_EQ(limitEdit(letters, letters + "b", 8192, plainLength).text.size(), 8192);
    EXPECT_EQ(limitEdit(letters + "b", letters + "bc", 8193, plainLength).text.size(), 8192);
    // A deletion is taken as it is.
    EXPECT_EQ(limitEdit(letters, letters.left(10), 10, plainLength).text, letters.left(10));
}

TEST(ComposerTextLimit, OneLimitOnTheWireTextEvenWhenTheDisplayTextIsLonger) {
    // A mention under a long name shows longer than its marker travels: the display text
    // passes 8192 characters while the wire text still fits, so the edit stands.
    const QString id = "0123456789abcdef0123456789abcdef0123";
    const QString longName(300, 'N');
    MentionTextEditingController c;
    c.setFromWireText("@[" + id + "] " + QString(7900, 'a'), [&](const QString&) { return longName; });
    const WireLength wire = [&](const QString& t) { return c.wireLengthFor(t); };
    const QString before = c.text();
    const QString proposed = before + QString(100, 'b');
    ASSERT_GT(velm::chat::text_units::graphemeCount(proposed), kMaxWireUnits);
    const LimitedEdit edit = limitEdit(before, proposed, int(proposed.size()), wire);
    EXPECT_FALSE(edit.cut);
    EXPECT_EQ(edit.text, proposed);
}

TEST(ComposerTextLimit, AnEmojiGoesInWholeOrNotAtAll) {
    struct Case { QString before; int start; int end; QString emoji; std::optional<QString> want; int caret; };
    const QString full(8192, 'a');
    const Case cases[] = {
        // 8190 units take a two-unit emoji; 8191 do not, though it is one character.
        {QString(8190, 'a'), -1, -1, kSmile, QString(8190, 'a') + kSmile, 8192},
        {QString(8191, 'a'), -1, -1, kSmile, std::nullopt, 0},
        // A family emoji counts its eight units.
        {QString(8185, 'a'), -1, -1, kFamily, std::nullopt, 0},
        {QString(8184, 'a'), 0, 0, kFamily, kFamily + QString(8184, 'a'), 8},
        // A selection is replaced; a full text refuses even an emoji that shortens nothing.
        {"abcdef", 1, 3, kSmile, "a" + kSmile + "def", 3},
        {"abcdef", 3, 1, kSmile, "a" + kSmile + "def", 3},
        {full, 0, 1, kFamily, std::nullopt, 0},
        // A caret between the halves of a pair moves before the pair.
        {"x" + kSmile, 2, 2, "y", "xy" + kSmile, 2},
    };
    for (const Case& c : cases) {
        const auto edit = insertWhole(c.before, c.start, c.end, c.emoji, plainLength);
        ASSERT_EQ(edit.has_value(), c.want.has_value()) << c.before.size();
        if (!edit) continue;
        EXPECT_EQ(edit->text, *c.want);
        EXPECT_EQ(edit->caret, c.caret);
    }
}
