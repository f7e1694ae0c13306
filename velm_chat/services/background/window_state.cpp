/*
 * Holds one process-wide optional state behind a mutex, so get returns a complete copy even while
 * another thread calls set.
 */
#include "velm_chat/services/background/window_state.h"

namespace velm::chat {

WindowState& WindowState::instance() {
    static WindowState state;
    return state;
}

void WindowState::set(std::optional<QString> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
}

std::optional<QString> WindowState::get() const {
    std::lock_guard lock(mutex_);
    return state_;
}

}  // namespace velm::chat
