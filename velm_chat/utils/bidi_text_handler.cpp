/*
 * Scans UTF-16 units from the start and stops at the first that falls in a strong range, so "12
 * abc" is decided by its "a".
 */
#include "velm_chat/utils/bidi_text_handler.h"

namespace velm::chat {

// Surrogates lie outside these ranges, so characters beyond U+FFFF count as neutral.
bool BidiTextHandler::isRtlUnit(char16_t u) {
    return (u >= 0x0591 && u <= 0x07FF) || (u >= 0xFB1D && u <= 0xFDFD) || (u >= 0xFE70 && u <= 0xFEFC);
}

bool BidiTextHandler::isLtrUnit(char16_t u) { return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z'); }

std::optional<TextDirection> BidiTextHandler::firstStrongDirection(QStringView text) {
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (isRtlUnit(u)) return TextDirection::rtl;
        if (isLtrUnit(u)) return TextDirection::ltr;
    }
    return std::nullopt;
}

TextDirection BidiTextHandler::getTextDirection(QStringView text) {
    return firstStrongDirection(text).value_or(TextDirection::ltr);
}

std::optional<TextDirection> nextFieldDirection(std::optional<TextDirection> current, QStringView text) {
    // Tested before the kept direction, which would otherwise survive clearing the field.
    if (text.isEmpty()) return std::nullopt;
    if (current) return current;
    return BidiTextHandler::firstStrongDirection(text);
}

}  // namespace velm::chat
