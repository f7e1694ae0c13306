#include "velm_chat/utils/search_case_fold.h"

namespace velm::chat {

namespace {
constexpr char32_t kDottedCapitalI = 0x0130;
}

QString foldCaseForSearch(const QString& text) {
    QString folded = text.toCaseFolded();
    // Simple folding leaves it as it is; the Turkic folding gives the plain "i".
    folded.replace(QChar(kDottedCapitalI), QLatin1Char('i'));
    return folded;
}

char32_t foldCaseForSearch(char32_t c) { return c == kDottedCapitalI ? U'i' : QChar::toCaseFolded(c); }

}  // namespace velm::chat
