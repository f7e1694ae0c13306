/*
 * Fits long and short texts with fitReadMore and lays each result out again, expecting at most
 * kReadMoreLines lines, a prefix of the input and no split surrogate pair. The second layout in
 * linesShown must join prefix, ellipsis and label as the bubble does, with the fonts and width the
 * fit was given, or the two line counts cannot be compared.
 */
#include "velm_rodavuz/screens/chat/bubbles/read_more_fit.h"

#include <gtest/gtest.h>

using namespace velm::app;

namespace {

struct Fonts {
    QFont body;
    QFont label;
    Fonts() {
        body.setPixelSize(16);
        label = body;
        label.setPixelSize(17);
        label.setWeight(QFont::ExtraBold);
        label.setItalic(true);
    }
};

int linesShown(const ReadMoreFit& fit, const Fonts& f, qreal width) {
    if (!fit.truncated) return laidOutLines(fit.prefix, -1, f.body, f.label, width, Qt::LeftToRight, 1000);
    const QString shown = fit.prefix + QStringLiteral("\u2026\u00a0") + kReadMoreLabel;
    // The label begins after the ellipsis and the no-break space, two UTF-16 units: behind a
    // prefix of 10 units it starts at 12.
    return laidOutLines(shown, int(fit.prefix.size()) + 2, f.body, f.label, width, Qt::LeftToRight, 1000);
}

}  // namespace

// Whatever a peer sends, the bubble keeps to twenty lines with the label on the last one;
// a text that fits is drawn whole without a label.
TEST(ReadMoreFit, AVeryLongTextKeepsToTwentyLinesWithItsLabel) {
    const Fonts f;
    struct Case {
        const char* name;
        QString text;
        bool cut;
        qreal width;
        bool truncated;
    };
    const QString feeds = QString(QStringLiteral("a\n")).repeated(500);
    const QString words = QString(QStringLiteral("word ")).repeated(200);
    const QString emoji = QString(QStringLiteral("😀")).repeated(500);
    // Dropping the last line feed keeps the text at twelve lines, with no empty thirteenth.
    const QString shortLines = QString(QStringLiteral("line\n")).repeated(12).chopped(1);
    const std::vector<Case> cases = {
        {"a thousand line feeds", feeds, false, 300, true},
        {"one long paragraph", words, false, 300, true},
        {"cut at 1000 units though it would fit", QString(QStringLiteral("x")).repeated(900), true, 100000, true},
        {"emoji across the cut", emoji, true, 250, true},
        {"twelve short lines", shortLines, false, 300, false},
        {"a narrow bubble", words, false, 40, true},
    };
    for (const Case& c : cases) {
        const ReadMoreFit fit = fitReadMore(c.text, c.cut, f.body, f.label, c.width, Qt::LeftToRight);
        EXPECT_EQ(fit.truncated, c.truncated) << c.name;
        EXPECT_LE(linesShown(fit, f, c.width), kReadMoreLines) << c.name;
        EXPECT_TRUE(c.text.startsWith(fit.prefix)) << c.name;
        if (!fit.prefix.isEmpty()) {
            EXPECT_FALSE(fit.prefix.back().isHighSurrogate()) << c.name << ": never half an emoji";
        }
        if (!c.truncated) {
            EXPECT_EQ(fit.prefix, c.text) << c.name;
        }
    }
    // The preview is as long as fits: one more character would push the label past line 20.
    const ReadMoreFit fit = fitReadMore(words, false, f.body, f.label, 300, Qt::LeftToRight);
    ReadMoreFit longer = fit;
    // Six units reach past the next five-unit "word ", so the longer preview gains visible letters
    // and not merely a space that trimmed() takes off again.
    longer.prefix = words.left(fit.prefix.size() + 6).trimmed();
    EXPECT_GT(linesShown(longer, f, 300), kReadMoreLines);
}
