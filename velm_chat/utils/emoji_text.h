#pragma once

#include <QString>

class QRegularExpression;

namespace velm::chat {
namespace emoji_text {

// One emoji with its joined parts: a presentation emoji, an emoji with U+FE0F, a modifier
// base with an optional skin tone, a flag or a keycap, then any zero-width-joiner parts.
const QRegularExpression& emojiRegex();

// 1 to 80 UTF-16 units of 1 to 3 emoji and white space (drawn at the largest size).
bool isSingleOrFewEmojis(const QString& text);
// 1 to 300 UTF-16 units of at least one emoji and white space.
bool isEmojiOnlyMessage(const QString& text);

}  // namespace emoji_text
}  // namespace velm::chat
