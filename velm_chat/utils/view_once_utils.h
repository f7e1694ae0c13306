#pragma once

#include "velm_chat/utils/mention_parser.h"

#include <QString>

#include <optional>
#include <utility>

namespace velm::chat {
namespace view_once_utils {

// The content ends with the view-once marker U+E000.
bool isViewOnceMessage(const std::optional<QString>& content);
// A trailing marker removed and the rest trimmed; other content unchanged; none gives "".
QString stripViewOnceMarker(const std::optional<QString>& content);
// The one-line preview of a message for the conversation lists: the fallback for no
// content, "x1 View once" for view-once content, else the text with the forwarded-caption
// separator as a space and mentions as names ("@everyone", "@" + name, "@member").
QString previewForConversationList(const std::optional<QString>& content,
                                   const QString& fallback = QStringLiteral("No messages yet"),
                                   const mention_parser::NameLookup& mentionNameFor = {});
// (caption, forwarded text) around the first U+E001, both non-empty; none otherwise.
std::optional<std::pair<QString, QString>> splitForwardedCaption(const QString& content);

}  // namespace view_once_utils
}  // namespace velm::chat
