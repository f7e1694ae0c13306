#pragma once

#include <functional>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

class ChatListScreenState;
class DialogService;
class Navigator;
class SnackBarHost;
class WindowLifecycle;
struct ChatListSources;

// What the list reads in the program: the drafts, the unread mentions, the block cache and
// the friendship cache of the signed-in user. `redraw` runs when a chat's unread mention
// comes or goes.
ChatListSources liveChatListSources(std::function<void()> redraw = {});
// The list redraws when the friendship cache, the block cache or a draft changes.
void redrawOnSourceChanges(ChatListScreenState& state);

// Gives the home shell its conversation list, on the phone layout and in the split view,
// over the application's provider scope. The navigator and the snack bars are asked for when
// a list is made, so the shell may define the section before its root exists; all outlive
// every list. Without snack bars the list's actions tell nothing; without dialogs the
// actions that ask first (clear, delete, block, report) do nothing.
// With the program window's lifecycle, every list reads its chats again when the program
// comes back to the foreground.
void defineChatListSection(core::ProviderScope& scope, std::function<Navigator&()> navigator,
                           std::function<SnackBarHost&()> snackBars = {},
                           std::function<DialogService&()> dialogs = {}, WindowLifecycle* lifecycle = nullptr);

}  // namespace velm::app
