#pragma once

#include "velm_chat/providers/positioned_list_handles.h"
#include "velm_rodavuz/screens/chat/chat_render_model.h"

#include <QString>

#include <optional>
#include <vector>

namespace velm::app {

// The reading position of each conversation: the message at the bottom edge of the view
// when the user left it away from the newest message. Kept in the preferences and in a
// process-wide memory map that every screen reads synchronously; the map is updated
// before the store, so a screen's own decisions never wait for it.
namespace scroll_anchor {

inline constexpr double kRestoreAlignment = 0.12;
inline constexpr double kNewestSlack = -0.1;

QString prefKey(const QString& conversationId);
// The stored anchor (a non-empty one refreshes the memory map, none removes it).
std::optional<QString> read(const QString& conversationId);
// The memory map only.
std::optional<QString> remembered(const QString& conversationId);
void write(const QString& conversationId, const QString& messageId);
void clear(const QString& conversationId);
// Empties the memory map (tests, sign-out).
void forgetAll();

// What the layout says of the anchor.
struct Decision {
    enum class Kind { none, clear, write } kind = Kind::none;
    QString messageId;
};
// The newest row at the bottom (a tenth of the viewport of slack) clears the anchor;
// otherwise the lowest row whose bottom is inside the view (on equal edges the later
// reported), else the one with the largest index, names it. In a window that ends before
// the conversation's newest row (`newestLoaded` false) the head row is no newest row.
Decision fromLayout(const std::vector<chat::ItemPosition>& positions, const std::vector<DisplayItem>& items,
                    bool newestLoaded = true);

}  // namespace scroll_anchor

// Whether the list shows the scroll-to-bottom button.
bool showScrollToBottom(const std::vector<chat::ItemPosition>& positions, bool atBottom, int unseenCount);

}  // namespace velm::app
