#pragma once

#include "core/providers.h"
#include "core/state_notifier.h"

namespace velm::app {

// Whether the notes chat is left out of the chat list, stored per account under
// "hide_note_to_self_from_chat_list_" + its id; hidden while nothing is stored (or it cannot
// be read) and while nobody is signed in. It follows the account signed in.
class HideNoteToSelfNotifier final : public core::StateNotifier<bool> {
public:
    static constexpr const char* kPreferenceKey = "hide_note_to_self_from_chat_list";

    // The stored state.
    HideNoteToSelfNotifier();
    // This state, whatever is stored (tests).
    explicit HideNoteToSelfNotifier(bool hidden) : StateNotifier(hidden) {}
    // The state changes at once; a failed write is logged and the state stays for this run.
    void setHidden(bool hidden);
};

extern const core::NotifierProvider<HideNoteToSelfNotifier> hideNoteToSelfProvider;

}  // namespace velm::app
