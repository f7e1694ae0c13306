#pragma once

#include "velm_chat/services/friendship/block_service.h"
#include "velm_rodavuz/screens/contacts/friend_request_decline.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class MessagingFacade;
}
namespace velm::core {
class ProviderScope;
}

namespace velm::app {

// What blocking, reporting and the two banners of the conversation ask of the services
// around the screen; each missing one is filled with the one that reaches the real thing.
struct ChatSafetyServices {
    struct Reporter {
        QString name;
        QString username;
    };

    std::function<QCoro::Task<bool>(QString userId)> isMessagesBlocked;
    // False when the backend did not take it (never throws).
    std::function<QCoro::Task<bool>(QString userId, chat::BlockScope scope)> blockUser;
    // The peer's messages of the chat with their files; answers how many went.
    std::function<QCoro::Task<int>(QString chatId, QString senderId)> clearMessagesBySender;
    std::function<QCoro::Task<int>(QString chatId)> deleteChat;
    std::function<void()> refreshChatList;

    // The signed-in user as a report names him; none when nobody is signed in.
    std::function<std::optional<Reporter>()> reporter;
    std::function<QCoro::Task<std::optional<QString>>()> supportUserId;
    // The support profile's {username, display name} on the server; throws on failure.
    std::function<QCoro::Task<std::pair<QString, QString>>(QString id)> supportProfile;
    std::function<void(QString displayName, QString id, QString username)> storeSupportUser;
    // The local direct chat with the support account, made when missing; throws on failure.
    std::function<QCoro::Task<QString>(QString supportId)> directChatId;
    // The messaging façade once it exists (none before).
    std::function<std::shared_ptr<chat::MessagingFacade>()> messaging;
    // Shown in the "Support user not found" failure.
    QString supportEmail;

    // The friendship cache and its actions (which throw the server's refusal).
    std::function<bool()> friendshipLoaded;
    std::function<bool(QString userId)> isFriend;
    std::function<QString(QString userId)> relationshipFor;
    std::function<QCoro::Task<>(QString userId)> sendRequest;
    std::function<QCoro::Task<>(QString userId)> acceptRequest;
    std::function<QCoro::Task<>(QString userId)> cancelRequest;
    DeclineActions decline;
    std::function<bool(QString conversationId)> hasPendingInvite;
    std::function<QCoro::Task<>(QString conversationId)> acceptGroupInvite;
    std::function<QCoro::Task<>(QString conversationId)> declineGroupInvite;
    std::function<QCoro::Task<bool>(QString conversationId)> sendJoinedNotice;
};

// Without a scope, the steps that read the screens' providers (the messaging façade among
// them) stay unset.
ChatSafetyServices withDefaultSafety(ChatSafetyServices services, core::ProviderScope* scope);

// The messaging façade as the scope's messaging provider has it; none while the shell has
// not stored it yet (the next read asks again).
std::function<std::shared_ptr<chat::MessagingFacade>()> messagingThrough(core::ProviderScope& scope);

}  // namespace velm::app
