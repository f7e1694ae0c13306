#include "velm_rodavuz/screens/group_info/group_chat_refresh.h"

#include "core/async.h"
#include "core/provider_scope.h"
#include "core/providers.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/paginated_messages_provider.h"

#include <memory>

namespace velm::app {

namespace {

QCoro::Task<> reloadFirstPage(std::shared_ptr<chat::PaginatedMessagesNotifier> messages) {
    auto refreshing = messages->refresh();
    co_await std::move(refreshing);
}

}  // namespace

void notifyChatListMessagesChanged(core::ProviderScope& scope, const QString& conversationId) {
    if (conversationId.isEmpty()) return;
    try {
        if (chat::ChatSession::current()) chat::ChatSession::requireDb().notifyTablesChanged();
    } catch (...) {
        // A database that cannot be told leaves the lists as they are.
    }
    // Only a list that is open: none is built just to be reloaded.
    const auto member = chat::paginatedMessagesProvider(conversationId);
    if (!scope.contains(member)) return;
    core::start(reloadFirstPage(scope.read(member)), QStringLiteral("group info conversation reload"));
}

}  // namespace velm::app
