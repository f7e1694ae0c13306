#pragma once

#include <QString>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

// After messages of a group were deleted from its details page: the chat database's
// watchers (the chat list among them) are told, and the conversation's open message list
// reloads from its first page. Nothing when the id is empty.
void notifyChatListMessagesChanged(core::ProviderScope& scope, const QString& conversationId);

}  // namespace velm::app
