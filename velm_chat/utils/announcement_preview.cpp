/*
 * Puts the announcement mark in front of a chat-list preview, at most once: a preview that already
 * starts with it comes back unchanged.
 */
#include "velm_chat/utils/announcement_preview.h"

namespace velm::chat {
namespace announcement_preview {

QString applyAnnouncementPreviewPrefix(const QString& preview, bool isAnnouncement) {
    if (!isAnnouncement || hasAnnouncementPreviewPrefix(preview)) return preview;
    return QString::fromUtf16(kAnnouncementPreviewPrefix) + preview;
}

bool hasAnnouncementPreviewPrefix(const QString& text) {
    return text.startsWith(QStringView(kAnnouncementPreviewPrefix));
}

}  // namespace announcement_preview
}  // namespace velm::chat
