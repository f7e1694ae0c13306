/*
 * Decides whether a text is nothing but emoji and white space by matching emoji one after another
 * and checking the gaps between them; the two public tests differ only in their limits on length
 * and count.
 */
#include "velm_chat/utils/emoji_text.h"

#include <QRegularExpression>

namespace velm::chat {
namespace emoji_text {

namespace {
// The number of emoji when nothing but emoji and white space remains; -1 otherwise.
int emojiOnlyCount(const QString& text) {
    int count = 0;
    qsizetype copied = 0;
    auto it = emojiRegex().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        // In "a😀" the gap before the match is "a", which ends the scan with -1.
        if (!QStringView(text).mid(copied, m.capturedStart() - copied).trimmed().isEmpty()) return -1;
        copied = m.capturedEnd();
        ++count;
    }
    // Without a match the tail is the whole text, so white space alone gives 0, which both callers
    // reject.
    if (!QStringView(text).mid(copied).trimmed().isEmpty()) return -1;
    return count;
}
}  // namespace

const QRegularExpression& emojiRegex() {
    // Compiled once per thread. A bare digit does not match: it needs U+FE0F or U+20E3 after it.
    static thread_local const QRegularExpression re(QStringLiteral(
        R"((?:\p{Emoji_Presentation}|\p{Emoji}\x{FE0F}|\p{Emoji_Modifier_Base}(?:\p{Emoji_Modifier})?|\p{Regional_Indicator}{2}|[\x{0023}\x{002A}\x{0030}-\x{0039}]\x{FE0F}?\x{20E3})(?:\x{200D}(?:\p{Emoji_Presentation}|\p{Emoji}\x{FE0F}|\p{Emoji_Modifier_Base}(?:\p{Emoji_Modifier})?))*)"),
        QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

bool isSingleOrFewEmojis(const QString& text) {
    if (text.isEmpty() || text.size() > 80) return false;
    const int n = emojiOnlyCount(text);
    return n >= 1 && n <= 3;
}

bool isEmojiOnlyMessage(const QString& text) {
    if (text.isEmpty() || text.size() > 300) return false;
    return emojiOnlyCount(text) >= 1;
}

}  // namespace emoji_text
}  // namespace velm::chat
