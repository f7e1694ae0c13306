#pragma once

#include "velm_chat/utils/mention_parser.h"

#include <QString>

#include <optional>

namespace velm::app {

// The one-line texts the conversation list shows for a stored last message.
namespace conversation_preview {

// The fallback for an absent or empty text; "x1 View once" for view-once content; else the
// text without the view-once marker, the forward separator as a space and each mention as
// "@everyone", "@" + the looked-up name, or "@member".
QString previewForConversationList(const std::optional<QString>& text,
                                   const QString& fallback = QStringLiteral("No messages yet"),
                                   const chat::mention_parser::NameLookup& mentionNameFor = {});

inline const QString kViewOncePreview = QStringLiteral("x1 View once");

}  // namespace conversation_preview
}  // namespace velm::app
