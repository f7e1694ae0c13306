#pragma once

#include <functional>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

class ChatListScreenState;
class Navigator;
struct ChatListSources;

// What the list reads in the program: the drafts, the unread mentions and the friendship
// cache of the signed-in user (no block cache yet).
ChatListSources liveChatListSources();
// The list redraws when the friendship cache or a draft changes.
void redrawOnSourceChanges(ChatListScreenState& state);

// Gives the home shell its conversation list, on the phone layout and in the split view,
// over the application's provider scope. The navigator is asked for when a list is made, so
// the shell may define the section before its root exists; both outlive every list.
void defineChatListSection(core::ProviderScope& scope, std::function<Navigator&()> navigator);

}  // namespace velm::app
