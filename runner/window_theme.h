#pragma once

#include <functional>
#include <optional>

namespace velm::platform {
class SystemTheme;
}

namespace velm::runner {

// The title bar's light or dark look. It follows the desktop's setting until the
// application chooses through the title-bar channel; from then on, for the rest of the
// process, only the application decides.
class WindowTheme {
public:
    using Applier = std::function<void(bool dark)>;

    explicit WindowTheme(platform::SystemTheme& system) : system_(system) {}

    // At window creation and whenever the desktop's setting changes.
    void applySystemTheme();
    // The application's choice; only taken (and only ends the following of the desktop)
    // while the window exists.
    void setByApp(bool dark, bool windowExists);

    std::optional<bool> titleBarDark() const { return titleBarDark_; }
    bool darkModeSetByApp() const { return setByApp_; }
    // Where the value goes on this desktop (the window's decoration).
    void setApplier(Applier applier) { applier_ = std::move(applier); }

private:
    void write(bool dark);
    platform::SystemTheme& system_;
    bool setByApp_ = false;
    std::optional<bool> titleBarDark_;
    Applier applier_;
};

}  // namespace velm::runner
