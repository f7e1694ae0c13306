#pragma once

#include <functional>
#include <memory>

namespace velm::chat {

class DatabaseService;
class EncryptionService;

// Connects this thread context's upload manager to the local store and, for the reply
// previews of insert-only retries, to a fresh encryption service of the caller's.
// Without an encryption service an insert-only retry goes without its reply preview.
void installUploadManagerHooks(DatabaseService& data,
                               std::function<std::shared_ptr<EncryptionService>()> encryption = {},
                               std::function<bool()> chatLibraryInitialized = {});

}  // namespace velm::chat
