#pragma once

#include "core/providers.h"

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class MessagingFacade;

// The process-wide slot of the messaging service that the shell created, or none.
std::shared_ptr<MessagingFacade> globalMessagingService();
// Fills the slot; the shell calls it right after the service initialised.
void setGlobalMessagingServiceForProviders(std::shared_ptr<MessagingFacade> service);
// Disposes the service in the slot, then empties it; an empty slot completes at once.
QCoro::Task<> disposeGlobalMessagingService();

// The service in the slot; a state error while the slot is empty.
extern const core::FutureProvider<std::shared_ptr<MessagingFacade>> messagingServiceProvider;

}  // namespace velm::chat
