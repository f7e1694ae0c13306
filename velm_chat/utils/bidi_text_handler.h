#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace velm::chat {

enum class TextDirection { ltr, rtl };

// The writing direction of a text from its first strong character: Hebrew, Arabic, Syriac,
// Thaana and N'Ko letters (and their presentation forms) are right-to-left, ASCII letters
// left-to-right, everything else (digits, punctuation, emoji, other Latin letters) neutral.
class BidiTextHandler {
public:
    // Left-to-right for an empty text and for a text without a strong character.
    static TextDirection getTextDirection(QStringView text);
    // The direction of the first strong character; none without one.
    static std::optional<TextDirection> firstStrongDirection(QStringView text);
    static bool isRtlUnit(char16_t unit);
    static bool isLtrUnit(char16_t unit);
};

// The composer field's direction: fixed by the first strong character typed and kept while
// the field holds text; an emptied field is undecided again.
std::optional<TextDirection> nextFieldDirection(std::optional<TextDirection> current, QStringView text);

}  // namespace velm::chat
