#pragma once

namespace velm::platform {

// Keeps the display on while something runs that the user watches without touching the
// machine (a voice recording). enable() and disable() are idempotent.
class ScreenWakeLock {
public:
    virtual ~ScreenWakeLock() = default;
    virtual void enable() = 0;
    virtual void disable() = 0;
    virtual bool enabled() const = 0;

    // The lock in force; the system's unless a test installed another.
    static ScreenWakeLock& instance();
    // Installs a lock (not owned); nullptr restores the system's.
    static void install(ScreenWakeLock* lock);
};

// The Linux form: no screen-saver inhibitor is bound (the build links no D-Bus), so the lock
// only records that it is held; the display follows the desktop's own idle setting.
class SystemScreenWakeLock final : public ScreenWakeLock {
public:
    void enable() override { held_ = true; }
    void disable() override { held_ = false; }
    bool enabled() const override { return held_; }

private:
    bool held_ = false;
};

}  // namespace velm::platform
