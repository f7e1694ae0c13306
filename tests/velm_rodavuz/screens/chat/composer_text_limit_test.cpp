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
