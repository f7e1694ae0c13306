#pragma once

#include <functional>
#include <memory>

class QQmlComponent;
class QQmlEngine;

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

class RootState;

// Gives the home shell its conversation screen: the page the navigator pushes ("chat") and
// the right-hand pane of the desktop split view ("ChatScreen"), over the application's
// provider scope. The root is asked for when a screen is made; both outlive every screen.
void defineChatScreenSection(core::ProviderScope& scope, std::function<RootState&()> root);

// Starts reading the chat screen's file and the types it uses on the engine's loader thread,
// ahead of the first chat the user opens (read then, they held the window for 100-150 ms);
// the answer keeps them read while it lives.
std::unique_ptr<QQmlComponent> readChatScreenAhead(QQmlEngine& engine);

}  // namespace velm::app
