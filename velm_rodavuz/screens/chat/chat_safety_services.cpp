#include "velm_rodavuz/screens/chat/chat_safety_services.h"

#include "core/provider_scope.h"
#include "supabase/http_transport.h"
#include "supabase/supabase_client.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/providers/messaging_providers.h"
#include "velm_chat/services/chats/chat_management_service.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/friendship/report_service.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_login/providers/auth_provider.h"
#include "velm_rodavuz/providers/auth_providers.h"
#include "velm_rodavuz/screens/chat/support_email.h"

#include <QJsonObject>

namespace velm::app {

namespace {

QCoro::Task<bool> isMessagesBlockedLive(QString userId) {
    // A program without a backend (a screen test) has only the cache to go by.
    if (!supabase::SupabaseClient::isInitialized()) co_return chat::BlockService::isMessagesBlockedCached(userId);
    chat::BlockService service;
    const bool blocked = co_await service.isMessagesBlocked(userId);
    co_return blocked;
}

QCoro::Task<bool> blockLive(QString userId, chat::BlockScope scope) {
    chat::BlockService service;
    const bool blocked = co_await service.blockUser(userId, scope);
    co_return blocked;
}

QCoro::Task<int> clearBySenderThrough(std::shared_ptr<chat::ChatManagementService> service, QString chatId,
                                      QString senderId) {
    const int cleared = co_await service->clearMessagesBySender(std::move(chatId), std::move(senderId));
    co_return cleared;
}

QCoro::Task<int> deleteChatThrough(std::shared_ptr<chat::ChatManagementService> service, QString chatId) {
    const int deleted = co_await service->deleteChat(std::move(chatId));
    co_return deleted;
}

QCoro::Task<std::optional<QString>> supportIdLive() {
    chat::ReportService service;
    const std::optional<QString> id = co_await service.getSupportUserId();
    co_return id;
}

QCoro::Task<std::pair<QString, QString>> supportProfileLive(QString id) {
    auto query = supabase::SupabaseClient::instance()
                     .from(QStringLiteral("profiles"))
                     .select(QStringLiteral("id, username, display_name"));
    query.eq(QStringLiteral("id"), id).single();
    query.timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
    auto pending = query.execute();
    const QJsonValue answer = co_await std::move(pending);
    const QJsonObject row = answer.toObject();
    const QJsonValue username = row.value(QStringLiteral("username"));
    const QJsonValue name = row.value(QStringLiteral("display_name"));
    co_return std::pair<QString, QString>{username.isString() ? username.toString() : QStringLiteral("support"),
                                          name.isString() ? name.toString() : QStringLiteral("Support")};
}

QCoro::Task<QString> directChatLive(QString userId) {
    // The resolution keeps the session it starts under; nothing here runs after its wait.
    auto resolving = chat::DatabaseService::instance().getOrCreateDirectChat(userId);
    const chat::Chat row = co_await std::move(resolving);
    co_return row.id;
}

QCoro::Task<> sendRequestLive(QString userId) {
    chat::FriendshipService service;
    co_await service.sendRequest(userId);
}

QCoro::Task<> acceptRequestLive(QString userId) {
    chat::FriendshipService service;
    co_await service.acceptRequest(userId);
}

QCoro::Task<> cancelRequestLive(QString userId) {
    chat::FriendshipService service;
    co_await service.cancelRequest(userId);
}

QCoro::Task<> acceptInviteLive(QString conversationId) {
    chat::FriendshipService service;
    co_await service.acceptGroupInvite(conversationId);
}

QCoro::Task<> declineInviteLive(QString conversationId) {
    chat::FriendshipService service;
    co_await service.declineGroupInvite(conversationId);
}

QCoro::Task<bool> joinedNoticeThrough(std::shared_ptr<chat::MessageService> service, QString conversationId) {
    if (!service) co_return false;
    const bool sent = co_await service->sendGroupMemberJoinedNotice(std::move(conversationId));
    co_return sent;
}

// The account's display name as its sign-in metadata holds it; the login's user carries
// only a "name" that registration never sets.
QString accountDisplayName(const QString& userId) {
    if (!supabase::SupabaseClient::isInitialized()) return {};
    const std::optional<supabase::AuthUser> account = supabase::SupabaseClient::instance().auth().currentUser();
    if (!account || account->id != userId) return {};
    const QJsonValue name = account->userMetadata.value(QStringLiteral("display_name"));
    return name.isString() ? name.toString().trimmed() : QString();
}

std::optional<ChatSafetyServices::Reporter> reporterLive() {
    std::optional<login::User> user;
    try {
        user = sharedAuthProvider().user();
    } catch (...) {
        return std::nullopt;
    }
    if (!user) return std::nullopt;
    QString name = user->name;
    if (name.isEmpty()) name = accountDisplayName(user->id);
    if (name.isEmpty()) name = user->username;
    return ChatSafetyServices::Reporter{name, user->username};
}

}  // namespace

std::function<std::shared_ptr<chat::MessagingFacade>()> messagingThrough(core::ProviderScope& scope) {
    return [&scope]() -> std::shared_ptr<chat::MessagingFacade> {
        const core::AsyncValue<std::shared_ptr<chat::MessagingFacade>> service = scope.read(chat::messagingServiceProvider);
        if (service.hasValue()) return service.value();
        // The provider keeps its failure; a later read finds what the shell stored meanwhile.
        if (service.hasError()) scope.invalidate(chat::messagingServiceProvider);
        return nullptr;
    };
}

ChatSafetyServices withDefaultSafety(ChatSafetyServices s, core::ProviderScope* scope) {
    if (!s.isMessagesBlocked) s.isMessagesBlocked = isMessagesBlockedLive;
    if (!s.blockUser) s.blockUser = blockLive;
    if (!s.clearMessagesBySender)
        s.clearMessagesBySender = [scope](QString chatId, QString senderId) {
            return clearBySenderThrough(scope->read(chat::chatManagementServiceProvider), std::move(chatId),
                                        std::move(senderId));
        };
    if (!s.deleteChat)
        s.deleteChat = [scope](QString chatId) {
            return deleteChatThrough(scope->read(chat::chatManagementServiceProvider), std::move(chatId));
        };
    if (!s.refreshChatList) s.refreshChatList = [scope] { scope->invalidate(chat::chatsStreamProvider); };
    if (!s.reporter) s.reporter = reporterLive;
    if (!s.supportUserId) s.supportUserId = supportIdLive;
    if (!s.supportProfile) s.supportProfile = supportProfileLive;
    if (!s.storeSupportUser)
        s.storeSupportUser = [](QString displayName, QString id, QString username) {
            chat::DatabaseService::instance().upsertUser(displayName, id, true, username);
        };
    if (!s.directChatId) s.directChatId = directChatLive;
    if (!s.messaging && scope) s.messaging = messagingThrough(*scope);
    if (s.supportEmail.isEmpty()) s.supportEmail = supportEmail();
    if (!s.friendshipLoaded) s.friendshipLoaded = chat::FriendshipService::isLoaded;
    if (!s.isFriend) s.isFriend = [](QString id) { return chat::FriendshipService::isFriendCached(id); };
    if (!s.relationshipFor) s.relationshipFor = [](QString id) { return chat::FriendshipService::relationshipFor(id); };
    if (!s.sendRequest) s.sendRequest = sendRequestLive;
    if (!s.acceptRequest) s.acceptRequest = acceptRequestLive;
    if (!s.cancelRequest) s.cancelRequest = cancelRequestLive;
    if (!s.decline.decline || !s.decline.block) s.decline = DeclineActions::live();
    if (!s.hasPendingInvite)
        s.hasPendingInvite = [](QString conversationId) {
            for (const QJsonObject& invite : chat::FriendshipService::pendingGroupInvites())
                if (invite.value(QStringLiteral("conversation_id")).toString() == conversationId) return true;
            return false;
        };
    if (!s.acceptGroupInvite) s.acceptGroupInvite = acceptInviteLive;
    if (!s.declineGroupInvite) s.declineGroupInvite = declineInviteLive;
    if (!s.sendJoinedNotice)
        s.sendJoinedNotice = [scope](QString conversationId) {
            return joinedNoticeThrough(scope->read(chat::messageServiceProvider), std::move(conversationId));
        };
    return s;
}

}  // namespace velm::app
