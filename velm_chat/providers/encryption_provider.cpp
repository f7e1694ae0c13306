/*
 * Each build creates an EncryptionService together with its own SupabaseEncryptionBackend, so two
 * instances share no backend object.
 */
#include "velm_chat/providers/encryption_provider.h"

#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"

namespace velm::chat {

const core::Provider<std::shared_ptr<EncryptionService>> encryptionServiceProvider(
    [](const core::ProviderRef&) {
        return std::make_shared<EncryptionService>(
            std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService()));
    },
    core::Lifetime::autoDispose);

}  // namespace velm::chat
