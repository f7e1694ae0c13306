#pragma once

#include "core/providers.h"

#include <memory>

namespace velm::chat {

class StatusRetryQueueService;

// The durable status retry queue of the application scope, over the data façade, made on
// its first read. It belongs to the process, not to an account: a sign-out keeps it, and
// whoever holds it last disposes it.
extern const core::Provider<std::shared_ptr<StatusRetryQueueService>> statusRetryQueueServiceProvider;

}  // namespace velm::chat
