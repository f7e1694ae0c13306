#pragma once

#include <QString>

#include <optional>

namespace velm::chat {
namespace view_once_marker {

// Last character of a view-once media message's caption.
inline constexpr char16_t kViewOnceMarker = u'\uE000';
// Between a caption the forwarding user added and the forwarded text.
inline constexpr char16_t kForwardSeparator = u'\uE001';

// The content without a trailing marker, then trimmed; unchanged (not trimmed) without one.
QString stripVelmViewOnceMarker(const std::optional<QString>& content);
// The trimmed content followed by the marker (a marker already there stays).
QString addVelmViewOnceToContent(const QString& content);
// trimmed caption + separator + text, or the text alone when the caption is blank.
QString buildForwardedTextContent(const std::optional<QString>& caption, const QString& text);
// The caption of a forwarded media message: the caption, else the original content; with
// view-once it ends in exactly one marker.
std::optional<QString> captionForForwardMedia(const std::optional<QString>& originalContent,
                                              const std::optional<QString>& caption, bool viewOnce);

}  // namespace view_once_marker
}  // namespace velm::chat
