/*
 * Builds a signed-in device whose services share one client and one key store, so two instances
 * for the same account behave as two separate devices. The constructor signs in first, then wires
 * the query wrapper and client source into the registry and the linking service. The linking
 * service reaches the others through lambdas that capture the object, so it must stay at one
 * address while in use.
 */
#pragma once

#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/backend/chat/run_once.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/task_runner.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/identity/device_provisioning_service.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_chat/services/identity/supabase_device_registry_backend.h"

#include <QUrl>

#include <memory>

namespace velm::test {

// One device of an account: its own sign-in, key store, encryption service, registry and
// linking service, all through the local backend.
struct LinkDevice {
    LinkDevice(const BackendClient& backend, const BackendUser& account) : user(account) {
        supabase::SupabaseClientOptions options;
        options.secureStore = &sessionStore;
        client = std::make_unique<supabase::SupabaseClient>(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()),
                                                            options);
        runTask(client->auth().signInWithPassword(user.email, user.password));
        auto* c = client.get();
        // The wrapper below holds its own reference to the counter, so a copy kept by a service
        // does not depend on this object for it. The client pointer has no such protection and is
        // valid only while client lives.
        auto calls = queries;
        // The label and both numbers are ignored; the operation goes to runOnce together with the
        // shared counter.
        query = [calls](QString, std::function<QCoro::Task<QJsonValue>()> operation, int, qint64) {
            return runOnce(calls, std::move(operation));
        };
        source = [c]() -> supabase::SupabaseClient& { return *c; };
        registry = std::make_unique<chat::DeviceRegistryService>(std::make_shared<chat::SupabaseDeviceRegistryBackend>(query, source),
                                                           &keys);
        chat::DeviceProvisioningService::Environment env;
        env.client = source;
        env.query = query;
        env.hasTransport = [] { return true; };
        env.encryption = [this] { return encryption(); };
        env.registry = [this] { return registry.get(); };
        linking = std::make_unique<chat::DeviceProvisioningService>(env);
    }
    // The linking service goes before the registry and key store that its callbacks hand out.
    ~LinkDevice() { linking.reset(); }

    // Each call builds a fresh service over the same key store, so what one instance stores there
    // is what the next one finds.
    std::shared_ptr<chat::EncryptionService> encryption() {
        return std::make_shared<chat::EncryptionService>(std::make_shared<chat::SupabaseEncryptionBackend>(query, source), &keys);
    }

    BackendUser user;
    platform::InMemorySecureStore keys;
    platform::InMemorySecureStore sessionStore;
    std::unique_ptr<supabase::SupabaseClient> client;
    std::shared_ptr<int> queries = std::make_shared<int>(0);
    chat::SupabaseEncryptionBackend::ResilientQuery query;
    chat::SupabaseEncryptionBackend::ClientSource source;
    std::unique_ptr<chat::DeviceRegistryService> registry;
    std::unique_ptr<chat::DeviceProvisioningService> linking;
};

}  // namespace velm::test
