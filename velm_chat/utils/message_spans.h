#pragma once

#include "velm_chat/utils/mention_parser.h"

#include <QString>

#include <vector>

class QRegularExpression;

namespace velm::chat {

// One piece of a message text as the bubble draws it.
struct MessageSpan {
    enum class Kind { plain, emoji, link, mention };
    Kind kind = Kind::plain;
    QString text;    // as shown; a mention's label ("@everyone", "@" + name, "@member")
    QString target;  // a link's matched text, a mention's user id; empty otherwise
    bool operator==(const MessageSpan&) const = default;
};

namespace message_spans {

// "(?:https?://[^\s]+)|(?:www\.[^\s]+)", any letter case: a link runs to the next white space.
const QRegularExpression& urlRegex();

// Emoji are matched in texts of at most this many UTF-16 units, links and mentions in
// texts of at most kMaxLinkScanUnits; beyond that the text stays plain.
inline constexpr int kMaxEmojiScanUnits = 500;
inline constexpr int kMaxLinkScanUnits = 2000;
// A text longer than this, or with kVeryLongLineFeeds line feeds, is shown as a cut preview.
inline constexpr int kVeryLongUnits = 1000;
inline constexpr int kVeryLongLineFeeds = 20;

// "@everyone" for "all"; "@" + the trimmed name, else "@member".
QString mentionLabel(const QString& userId, const mention_parser::NameLookup& names);
// The spans of a stored text (mention markup included); where matches overlap the earlier
// one wins.
std::vector<MessageSpan> buildSpans(const QString& text, const mention_parser::NameLookup& names);
bool isVeryLong(const QString& text);
// The readable text of a very long message, cut to its first kVeryLongUnits units at a
// character boundary.
QString veryLongPreview(const QString& text, const mention_parser::NameLookup& names);

}  // namespace message_spans
}  // namespace velm::chat
