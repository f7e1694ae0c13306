#include "velm_rodavuz/screens/chat/composer/composer_text_limit.h"
#include "velm_chat/utils/text_units.h"

#include <gtest/gtest.h>

using namespace velm::app;
using namespace velm::app::composer_text_limit;

namespace {
const QString kSmile = QString::fromUtf8("😀");  // two UTF-16 units, one character
const QString kFamily = QString::fromUtf8("👨‍👩‍👧");  // eight units, one character
}  // namespace

TEST(ComposerTextLimit, PasteIsCutAtTheCharacterLimitOnACharacterBoundary) {
    struct Case { QString before; QString pasted; QString kept; };
    const Case cases[] = {
        // Fits exactly.
        {QString(8190, 'a'), "bb", "bb"},
        // Each emoji is one character, whatever its units.
        {QString(8191, 'a'), kSmile, kSmile},
        {QString(8190, 'a'), kSmile.repeated(3), kSmile.repeated(2)},
        {QString(8188, 'a'), kFamily.repeated(5), kFamily.repeated(4)},
        {QString(), kFamily.repeated(9000), kFamily.repeated(8192)},
        {QString(), QString(9000, 'x'), QString(8192, 'x')},
        // Full: nothing more goes in.
        {QString(8192, 'a'), kFamily, ""},
    };
    for (const Case& c : cases) {
        const QString proposed = c.before + c.pasted;
        const LimitedEdit edit = limitEdit(c.before, proposed, int(proposed.size()));
        EXPECT_EQ(edit.text, c.before + c.kept) << c.pasted.size();
        EXPECT_EQ(edit.caret, edit.text.size());
        EXPECT_EQ(edit.cut, c.kept != c.pasted);
        EXPECT_LE(velm::chat::text_units::graphemeCount(edit.text), kMaxCharacters);
    }
}

TEST(ComposerTextLimit, PasteInTheMiddleKeepsTheTextAroundIt) {
    const QString before = QString(4000, 'a') + QString(4000, 'z');
    const QString proposed = QString(4000, 'a') + QString(500, 'm') + QString(4000, 'z');
    const LimitedEdit edit = limitEdit(before, proposed, 4500);
    EXPECT_EQ(edit.text, QString(4000, 'a') + QString(192, 'm') + QString(4000, 'z'));
    EXPECT_EQ(edit.caret, 4192);
    // A deletion is taken as it is.
    const QString letters(8191, 'a');
    EXPECT_EQ(limitEdit(letters, letters.left(10), 10).text, letters.left(10));
}

TEST(ComposerTextLimit, AnEmojiGoesInWholeOrNotAtAll) {
    struct Case { QString before; int start; int end; QString emoji; std::optional<QString> want; int caret; };
    const QString full(8192, 'a');
    const Case cases[] = {
        // 8191 characters take one more, whatever its units; 8192 take none.
        {QString(8191, 'a'), -1, -1, kSmile, QString(8191, 'a') + kSmile, 8193},
        {QString(8191, 'a'), 0, 0, kFamily, kFamily + QString(8191, 'a'), 8},
        {full, -1, -1, kSmile, std::nullopt, 0},
        // A selection is replaced; the text is measured before it is: a full text refuses
        // even an emoji that would replace a selected character.
        {"abcdef", 1, 3, kSmile, "a" + kSmile + "def", 3},
        {"abcdef", 3, 1, kSmile, "a" + kSmile + "def", 3},
        {full, 0, 1, kFamily, std::nullopt, 0},
        // A caret between the halves of a pair moves before the pair.
        {"x" + kSmile, 2, 2, "y", "xy" + kSmile, 2},
    };
    for (const Case& c : cases) {
        const auto edit = insertWhole(c.before, c.start, c.end, c.emoji);
        ASSERT_EQ(edit.has_value(), c.want.has_value()) << c.before.size();
        if (!edit) continue;
        EXPECT_EQ(edit->text, *c.want);
        EXPECT_EQ(edit->caret, c.caret);
    }
}
