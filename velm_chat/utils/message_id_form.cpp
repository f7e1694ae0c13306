/*
 * Checks the textual shape of an id only; the version and variant digits of a UUID are not
 * examined.
 */
#include "velm_chat/utils/message_id_form.h"

namespace velm::chat {

bool isUuidMessageId(const QString& messageId) {
    // 32 digits plus 4 hyphens; checking the length first keeps every at(i) below in range.
    if (messageId.size() != 36) return false;
    for (int i = 0; i < 36; ++i) {
        const QChar c = messageId.at(i);
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != QLatin1Char('-')) return false;
            continue;
        }
        const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                         (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        if (!hex) return false;
    }
    return true;
}

}  // namespace velm::chat
