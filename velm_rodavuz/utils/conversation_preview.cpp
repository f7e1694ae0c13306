#include "velm_rodavuz/utils/conversation_preview.h"

#include "velm_chat/utils/view_once_marker.h"

namespace velm::app {
namespace conversation_preview {

QString previewForConversationList(const std::optional<QString>& text, const QString& fallback,
                                   const chat::mention_parser::NameLookup& mentionNameFor) {
    using namespace chat::view_once_marker;
    if (!text || text->isEmpty()) return fallback;
    if (text->back() == QChar(kViewOnceMarker)) return kViewOncePreview;
    QString shown = *text;
    shown.replace(QChar(kForwardSeparator), QLatin1Char(' '));
    return chat::mention_parser::stripMentionMarkup(shown, mentionNameFor);
}

}  // namespace conversation_preview
}  // namespace velm::app
