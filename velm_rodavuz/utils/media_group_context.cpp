#include "velm_rodavuz/utils/media_group_context.h"

#include "velm_chat/utils/view_once_utils.h"

#include <QSet>

#include <algorithm>
#include <cstdlib>

namespace velm::app {

namespace {

bool isGroupableMedia(const chat::Message& m) {
    return (m.type == QLatin1String("image") || m.type == QLatin1String("video")) &&
           !chat::view_once_utils::isViewOnceMessage(m.content);
}

// Whole seconds between the two, cut toward zero: 5.9 s apart still join, 6.0 s do not.
bool closeInTime(const chat::Message& a, const chat::Message& b) {
    const qint64 apart = (a.createdAt.microsecondsSinceEpoch() - b.createdAt.microsecondsSinceEpoch()) / 1'000'000;
    return std::abs(apart) <= kMediaGroupSeconds;
}

bool canBeInSameGroup(const chat::Message& a, const chat::Message& b) {
    return isGroupableMedia(a) && isGroupableMedia(b) && a.senderId == b.senderId && closeInTime(a, b);
}

}  // namespace

bool DisplayItem::contains(const QString& messageId) const {
    return std::any_of(messages.begin(), messages.end(), [&](const chat::Message& m) { return m.id == messageId; });
}

std::optional<MediaGroupPosition> getMediaGroupPosition(const chat::Message& message, int index,
                                                        const std::vector<chat::Message>& messages) {
    if (!isGroupableMedia(message)) return std::nullopt;
    const int count = int(messages.size());
    const bool joinsPrevious = index > 0 && index - 1 < count && canBeInSameGroup(messages[size_t(index - 1)], message);
    const bool joinsNext = index >= 0 && index < count - 1 && canBeInSameGroup(message, messages[size_t(index + 1)]);
    if (joinsPrevious && joinsNext) return MediaGroupPosition::middle;
    if (joinsPrevious) return MediaGroupPosition::last;
    if (joinsNext) return MediaGroupPosition::first;
    return std::nullopt;
}

std::vector<DisplayItem> buildDisplayItems(const std::vector<chat::Message>& messages) {
    std::vector<chat::Message> unique;
    unique.reserve(messages.size());
    QSet<QString> seen;
    for (const chat::Message& m : messages) {
        if (seen.contains(m.id)) continue;
        seen.insert(m.id);
        unique.push_back(m);
    }
    std::vector<DisplayItem> items;
    size_t i = 0;
    while (i < unique.size()) {
        if (!getMediaGroupPosition(unique[i], int(i), unique)) {
            items.push_back(DisplayItem{{unique[i]}, false});
            ++i;
            continue;
        }
        // A run goes on while each message pairs with the one before it.
        DisplayItem run{{unique[i]}, true};
        size_t j = i + 1;
        for (; j < unique.size() && canBeInSameGroup(unique[j - 1], unique[j]); ++j) run.messages.push_back(unique[j]);
        items.push_back(std::move(run));
        i = j;
    }
    return items;
}

}  // namespace velm::app
