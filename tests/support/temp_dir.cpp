/*
 * Gives a test its own folder tree and its own time zone, each put back when the object goes out
 * of scope, so nested objects must end in reverse order.
 */
#include "tests/support/temp_dir.h"

#include <ctime>
#include <cstdlib>

namespace velm::test {

TempDir::TempDir(bool installFolders) : installed_(installFolders) {
    folders_ = std::make_unique<platform::RootedAppFolders>(dir_.path());
    if (installed_) {
        previous_ = &platform::AppFolders::instance();
        platform::AppFolders::install(folders_.get());
    }
}

// Runs before folders_ is destroyed, so the global never points at freed folders.
TempDir::~TempDir() {
    if (installed_) platform::AppFolders::install(previous_);
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
    const char* cur = std::getenv("TZ");
    had_ = cur != nullptr;
    if (had_) old_ = cur;
    setenv("TZ", tz, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (had_) {
        setenv("TZ", old_.constData(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace velm::test
