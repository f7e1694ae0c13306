#pragma once

#include "platform/freedesktop_notifications.h"
#include "platform/secure_store.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/synthetic_push_source.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/services/background/background_services.h"
#include "velm_chat/services/background/push_source.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"

#include <QDBusConnection>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

namespace velm::test {

// The local backend, a session bus of the test's own for the popups, and the store the
// program keeps its tokens in.
class PushOnDevserver : public ::testing::Test {
protected:
    void SetUp() override { platform::SecureStore::install(&tokens); }
    void TearDown() override { platform::SecureStore::install(nullptr); }

    TempDir dirs;
    PreferencesScope prefs;
    BackendClient backend;
    PrivateSessionBus bus;
    platform::InMemorySecureStore tokens;
};

// The push context's services over a device's keys, its popups on the test's session bus.
inline std::shared_ptr<chat::BackgroundServices> pushServicesOver(platform::SecureStore* keys, QString busAddress) {
    auto services = chat::BackgroundServices::defaults();
    services->encryption = [keys] {
        return std::make_shared<chat::EncryptionService>(
            std::make_shared<chat::SupabaseEncryptionBackend>(chat::SupabaseEncryptionBackend::throughQueryService()), keys);
    };
    // The program's own popups and window state; only the bus is the test's.
    services->setUpContext = [busAddress] { return chat::BackgroundServices::contextNotifications(busAddress); };
    return services;
}

}  // namespace velm::test
