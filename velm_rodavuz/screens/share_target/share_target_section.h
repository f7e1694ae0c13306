#pragma once

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

struct PeopleSectionsHost;

// Gives the shell its "send to" screen for shared content ("ShareTargetScreen"), over the
// signed-in account's conversations; a pick opens the conversation in the split view
// through the scope's pending selection, else as the "chat" page.
void defineShareTargetSection(core::ProviderScope& scope, const PeopleSectionsHost& host);

}  // namespace velm::app
