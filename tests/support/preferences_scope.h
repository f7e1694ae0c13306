#pragma once

#include "platform/preferences.h"

namespace velm::test {

// Installs in-memory synchronous and asynchronous preferences for the lifetime of the fixture.
class PreferencesScope {
public:
    PreferencesScope() {
        platform::Preferences::install(&sync);
        platform::AsyncPreferences::install(&async);
    }
    ~PreferencesScope() {
        platform::Preferences::install(nullptr);
        platform::AsyncPreferences::install(nullptr);
    }
    platform::PreferencesStore sync;
    platform::PreferencesStore async;
};

}  // namespace velm::test
