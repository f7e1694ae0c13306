#pragma once

namespace velm::platform {

// The unread count on the program's icon, where the desktop shows one. Linux desktops
// have no common badge facility, so the default badge reports itself unsupported.
class AppBadge {
public:
    virtual ~AppBadge() = default;
    virtual bool isSupported() const = 0;
    virtual void setCount(int count) = 0;

    // This thread's badge: the installed one, else the unsupported default.
    static AppBadge& instance();
    // Installs a badge for this thread (null restores the default); the caller keeps it alive.
    static void install(AppBadge* badge);
};

}  // namespace velm::platform
