#pragma once

#include "velm_rodavuz/screens/chat/chat_render_model.h"

#include <QString>

#include <optional>
#include <vector>

namespace velm::app {

// Where "New messages" goes when a conversation opens with unread messages. The walk runs
// from the newest item towards older ones, through a group's messages in its order; its
// n-th message is the n-th newest.
namespace unread_divider {

// The oldest unread message: the one at position `unreadCount` of the walk; none while the
// loaded rows hold fewer messages.
std::optional<QString> oldestUnreadMessageId(const std::vector<DisplayItem>& items, int unreadCount);
// The first index at which the messages counted from the newest reach the unread count;
// the oldest loaded item when they never do; 0 without a count or items.
int countBasedIndex(const std::vector<DisplayItem>& items, int unreadCount);
// The row the divider is drawn above, or -1.
int bannerIndex(const std::vector<DisplayItem>& items, int unreadCount, const std::optional<QString>& dividerMessageId);
// The row the list opens at.
int scrollIndex(const std::vector<DisplayItem>& items, int unreadCount, const std::optional<QString>& dividerMessageId);

}  // namespace unread_divider
}  // namespace velm::app
