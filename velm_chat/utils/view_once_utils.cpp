/*
 * Reads message content for display: it spots view-once messages, makes the one-line list preview
 * and splits a forwarded message at its separator. Marker and separator come from
 * view_once_marker, so reading and writing agree.
 */
#include "velm_chat/utils/view_once_utils.h"

#include "velm_chat/utils/view_once_marker.h"

namespace velm::chat {
namespace view_once_utils {

using view_once_marker::kForwardSeparator;
using view_once_marker::kViewOnceMarker;

bool isViewOnceMessage(const std::optional<QString>& content) {
    return content && !content->isEmpty() && content->back() == QChar(kViewOnceMarker);
}

QString stripViewOnceMarker(const std::optional<QString>& content) {
    return view_once_marker::stripVelmViewOnceMarker(content);
}

QString previewForConversationList(const std::optional<QString>& content, const QString& fallback,
                                   const mention_parser::NameLookup& mentionNameFor) {
    if (!content || content->isEmpty()) return fallback;
    // Tested before the text is used, so a view-once caption does not appear in the list.
    if (isViewOnceMessage(content)) return QStringLiteral("x1 View once");
    QString text = *content;
    text.replace(QChar(kForwardSeparator), QLatin1Char(' '));
    return mention_parser::stripMentionMarkup(text, mentionNameFor);
}

std::optional<std::pair<QString, QString>> splitForwardedCaption(const QString& content) {
    const qsizetype at = content.indexOf(QChar(kForwardSeparator));
    if (at < 0) return std::nullopt;
    const QString caption = content.left(at).trimmed();
    // Further separators stay in the forwarded text, as only the first one splits.
    QString forwarded = content.mid(at + 1);
    qsizetype lead = 0;
    while (lead < forwarded.size() && forwarded.at(lead).isSpace()) ++lead;
    // Only leading white space goes; white space at the end of the forwarded text stays.
    forwarded.remove(0, lead);
    if (caption.isEmpty() || forwarded.isEmpty()) return std::nullopt;
    return std::make_pair(caption, forwarded);
}

}  // namespace view_once_utils
}  // namespace velm::chat
