#include "velm_chat/utils/search_case_fold.h"

namespace velm::chat {

QString foldCaseForSearch(const QString& text) {
    QString folded = text.toCaseFolded();
    // Simple folding leaves it as it is; the Turkic folding gives the plain "i".
    folded.replace(QChar(0x0130), QLatin1Char('i'));
    return folded;
}

}  // namespace velm::chat
