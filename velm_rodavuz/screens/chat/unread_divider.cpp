#include "velm_rodavuz/screens/chat/unread_divider.h"

namespace velm::app::unread_divider {

namespace {
int itemHolding(const std::vector<DisplayItem>& items, const QString& id) {
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].contains(id)) return int(i);
    return -1;
}
}  // namespace

std::optional<QString> oldestUnreadMessageId(const std::vector<DisplayItem>& items, int unreadCount) {
    if (unreadCount <= 0) return std::nullopt;
    int position = 0;
    for (const DisplayItem& item : items)
        for (const chat::Message& m : item.messages)
            if (++position == unreadCount) return m.id;
    return std::nullopt;
}

int countBasedIndex(const std::vector<DisplayItem>& items, int unreadCount) {
    if (unreadCount < 1 || items.empty()) return 0;
    int sum = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        sum += int(items[i].messages.size());
        if (sum >= unreadCount) return int(i);
    }
    return int(items.size()) - 1;
}

int bannerIndex(const std::vector<DisplayItem>& items, int unreadCount, const std::optional<QString>& dividerMessageId) {
    if (unreadCount <= 0 || items.empty()) return -1;
    if (dividerMessageId) return itemHolding(items, *dividerMessageId);
    return countBasedIndex(items, unreadCount);
}

int scrollIndex(const std::vector<DisplayItem>& items, int unreadCount, const std::optional<QString>& dividerMessageId) {
    if (unreadCount < 1 || items.empty()) return 0;
    if (dividerMessageId) {
        const int found = itemHolding(items, *dividerMessageId);
        if (found >= 0) return found;
    }
    return countBasedIndex(items, unreadCount);
}

}  // namespace velm::app::unread_divider
