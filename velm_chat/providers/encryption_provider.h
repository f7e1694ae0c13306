#pragma once

#include "core/providers.h"

#include <memory>

namespace velm::chat {

class EncryptionService;

// A new encryption service on every build; most callers read it without listening, so each
// read gets its own instance. Instances share only the secure store.
extern const core::Provider<std::shared_ptr<EncryptionService>> encryptionServiceProvider;

}  // namespace velm::chat
