#include "velm_chat/providers/message_service_provider.h"

#include "velm_chat/providers/database_provider.h"
#include "velm_chat/services/messaging/message_service.h"

namespace velm::chat {

const core::Provider<std::shared_ptr<MessageService>> messageServiceProvider([](const core::ProviderRef& ref) {
    return std::make_shared<MessageService>(*ref.watch(databaseProvider));
});

}  // namespace velm::chat
