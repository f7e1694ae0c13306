#pragma once

#include <QString>

namespace velm::chat {
namespace announcement_preview {

// "📣 " in front of the chat-list preview of an announcement (never in a message's content).
inline constexpr char16_t kAnnouncementPreviewPrefix[] = u"\U0001F4E3 ";

QString applyAnnouncementPreviewPrefix(const QString& preview, bool isAnnouncement);
bool hasAnnouncementPreviewPrefix(const QString& text);

}  // namespace announcement_preview
}  // namespace velm::chat
