/*
 * Builds the status retry queue on the object databaseProvider yields; the pointer is dereferenced
 * here, so it must not be null.
 */
#include "velm_chat/providers/status_retry_queue_provider.h"

#include "velm_chat/providers/database_provider.h"
#include "velm_chat/services/status/status_retry_queue_service.h"

namespace velm::chat {

const core::Provider<std::shared_ptr<StatusRetryQueueService>> statusRetryQueueServiceProvider(
    [](const core::ProviderRef& ref) { return std::make_shared<StatusRetryQueueService>(*ref.read(databaseProvider)); });

}  // namespace velm::chat
