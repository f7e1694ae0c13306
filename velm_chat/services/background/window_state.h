#pragma once

#include <QString>

#include <mutex>
#include <optional>

namespace velm::chat {

// The window's lifecycle state as the push context reads it: the window's context writes it
// at each change, the push context reads it on its own thread; none while no window reported
// one (the program runs without a window, or it has closed).
class WindowState {
public:
    static WindowState& instance();

    void set(std::optional<QString> state);
    std::optional<QString> get() const;

private:
    mutable std::mutex mutex_;
    std::optional<QString> state_;
};

}  // namespace velm::chat
