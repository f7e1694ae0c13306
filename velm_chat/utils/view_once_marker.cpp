/*
 * Adds and removes the view-once marker on captions, and joins a forwarding user's caption to the
 * forwarded text. For view-once media, captionForForwardMedia passes the chosen caption through
 * the strip and then the add function.
 */
#include "velm_chat/utils/view_once_marker.h"

namespace velm::chat {
namespace view_once_marker {

namespace {
bool endsWithViewOnceMarker(const QString& content) {
    return !content.isEmpty() && content.back() == QChar(kViewOnceMarker);
}
}  // namespace

QString stripVelmViewOnceMarker(const std::optional<QString>& content) {
    if (!content) return QString();
    if (!endsWithViewOnceMarker(*content)) return *content;
    // White space that stood before the marker goes too.
    return content->chopped(1).trimmed();
}

QString addVelmViewOnceToContent(const QString& content) { return content.trimmed() + QChar(kViewOnceMarker); }

QString buildForwardedTextContent(const std::optional<QString>& caption, const QString& text) {
    const QString c = caption.value_or(QString()).trimmed();
    if (c.isEmpty()) return text;
    return c + QChar(kForwardSeparator) + text;
}

std::optional<QString> captionForForwardMedia(const std::optional<QString>& originalContent,
                                              const std::optional<QString>& caption, bool viewOnce) {
    // An empty caption still counts as given; only an absent one falls back to the original
    // content.
    const std::optional<QString> t = caption ? caption : originalContent;
    if (!viewOnce) return t;
    // Strip first, since adding does not look for a marker already there.
    return addVelmViewOnceToContent(stripVelmViewOnceMarker(t));
}

}  // namespace view_once_marker
}  // namespace velm::chat
