#include "velm_chat/providers/messaging_providers.h"

#include "velm_chat/services/messaging/messaging_facade.h"
#include "velm_chat/utils/state_error.h"

#include <mutex>

namespace velm::chat {

namespace {
struct Slot {
    std::mutex mutex;
    std::shared_ptr<MessagingFacade> service;
};
// Never destroyed: a service still in the slot at exit would otherwise be torn down after
// the thread-context state its dispose logs through.
Slot& slot() {
    static Slot* s = new Slot;
    return *s;
}

QCoro::Task<std::shared_ptr<MessagingFacade>> slotService() {
    auto service = globalMessagingService();
    if (!service) {
        throw StateError(QStringLiteral(
            "Global messaging service not initialized. Call setGlobalMessagingServiceForProviders() first."));
    }
    co_return service;
}
}  // namespace

std::shared_ptr<MessagingFacade> globalMessagingService() {
    std::lock_guard lock(slot().mutex);
    return slot().service;
}

void setGlobalMessagingServiceForProviders(std::shared_ptr<MessagingFacade> service) {
    std::lock_guard lock(slot().mutex);
    slot().service = std::move(service);
}

QCoro::Task<> disposeGlobalMessagingService() {
    auto service = globalMessagingService();
    if (!service) co_return;
    co_await service->dispose();
    std::lock_guard lock(slot().mutex);
    // A service stored meanwhile is the shell's next one: leave it.
    if (slot().service == service) slot().service.reset();
}

const core::FutureProvider<std::shared_ptr<MessagingFacade>> messagingServiceProvider(
    [](const core::ProviderRef&) { return slotService(); });

}  // namespace velm::chat
