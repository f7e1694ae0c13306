#pragma once

#include "platform/secure_store.h"
#include "velm_chat/services/session/token_refresh_service.h"

#include <memory>

namespace velm::test {

// Installs a secure store and a refresh backend for this thread for its lifetime.
class RefreshScope {
public:
    RefreshScope(platform::SecureStore& store, std::shared_ptr<chat::TokenRefreshBackend> backend) {
        platform::SecureStore::install(&store);
        chat::TokenRefreshService::setBackend(std::move(backend));
    }
    ~RefreshScope() {
        chat::TokenRefreshService::setBackend(nullptr);
        platform::SecureStore::install(nullptr);
    }
    RefreshScope(const RefreshScope&) = delete;
    RefreshScope& operator=(const RefreshScope&) = delete;
};

}  // namespace velm::test
