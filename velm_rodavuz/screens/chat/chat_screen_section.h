#pragma once

#include <functional>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

class RootState;

// Gives the home shell its conversation screen: the page the navigator pushes ("chat") and
// the right-hand pane of the desktop split view ("ChatScreen"), over the application's
// provider scope. The root is asked for when a screen is made; both outlive every screen.
void defineChatScreenSection(core::ProviderScope& scope, std::function<RootState&()> root);

}  // namespace velm::app
