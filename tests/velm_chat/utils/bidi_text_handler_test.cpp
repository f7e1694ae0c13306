/*
 * Checks two ways to choose a text direction. One looks at a whole text and answers left-to-right
 * when it finds no strong character. The other follows an input field: each result is passed back
 * in with the next text, and nullopt means that nothing is decided yet.
 */
#include "velm_chat/utils/bidi_text_handler.h"

#include <gtest/gtest.h>

using namespace velm::chat;

TEST(BidiTextHandler, DirectionComesFromTheFirstStrongCharacter) {
    struct Case { QString text; TextDirection direction; };
    const Case cases[] = {
        {"", TextDirection::ltr},
        {"123", TextDirection::ltr},
        {"!!!", TextDirection::ltr},
        {QString::fromUtf8("123 שלום"), TextDirection::rtl},
        {QString::fromUtf8("שלום hello"), TextDirection::rtl},
        {QString::fromUtf8("hello שלום"), TextDirection::ltr},
        {QString::fromUtf8("😀 123"), TextDirection::ltr},
        {QString::fromUtf8("😀 مرحبا"), TextDirection::rtl},
        // Latin letters outside ASCII are neutral: the Hebrew after them decides.
        {QString::fromUtf8("é ש"), TextDirection::rtl},
        // Presentation forms count as right-to-left.
        {QString(QChar(0xFB1D)), TextDirection::rtl},
        {QString(QChar(0xFEFC)), TextDirection::rtl},
        {QString(QChar(0xFEFD)), TextDirection::ltr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BidiTextHandler::getTextDirection(c.text), c.direction) << c.text.toStdString();
}

TEST(BidiTextHandler, FieldKeepsItsDirectionUntilEmptied) {
    std::optional<TextDirection> d;
    d = nextFieldDirection(d, u"123 ");
    EXPECT_EQ(d, std::nullopt);  // no strong character yet
    d = nextFieldDirection(d, u"123 abc");
    EXPECT_EQ(d, TextDirection::ltr);
    // The same text given with an empty previous direction is judged afresh, but here the earlier
    // left-to-right result is passed in and wins.
    d = nextFieldDirection(d, QString::fromUtf8("abc שלום"));
    EXPECT_EQ(d, TextDirection::ltr);  // typing Hebrew after an English start keeps it
    // Emptying the field is what releases the direction; without this step the Hebrew text below
    // would still come out left-to-right.
    d = nextFieldDirection(d, u"");
    EXPECT_EQ(d, std::nullopt);
    d = nextFieldDirection(d, QString::fromUtf8("שלום"));
    EXPECT_EQ(d, TextDirection::rtl);
}
