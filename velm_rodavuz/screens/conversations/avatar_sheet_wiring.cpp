#include "velm_rodavuz/screens/conversations/avatar_sheet_wiring.h"

#include "core/async.h"
#include "velm_chat/providers/call_providers.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_rodavuz/screens/calls/call_placement.h"
#include "velm_rodavuz/screens/chat/chat_screen_info_routes.h"
#include "velm_rodavuz/screens/contact_info/contact_info_screen.h"
#include "velm_rodavuz/screens/conversations/chat_list_person_actions.h"
#include "velm_rodavuz/screens/home/group_sections.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

namespace velm::app::avatar_sheet_wiring {

namespace {

const QUrl kContactInfoView(QStringLiteral("qrc:/velm/qml/contact_info/ContactInfoScreen.qml"));

QCoro::Task<bool> forwardThrough(QPointer<ChatListPersonActions> person, ChatAvatarActionsSheet::Opening opening) {
    if (!person) co_return false;
    auto forwarding = person->forwardContact(std::move(opening));
    const bool sent = co_await std::move(forwarding);
    co_return sent;
}

QCoro::Task<chat::SendRequestResult> sendRequestThroughService(QString userId) {
    chat::FriendshipService friendships;
    auto sending = friendships.sendRequest(userId);
    co_return co_await std::move(sending);
}

}  // namespace

void addFriendshipHooks(ChatAvatarActionsSheet::Actions& actions) {
    if (!actions.relationshipFor) actions.relationshipFor = chat::FriendshipService::relationshipFor;
    if (!actions.isFriendCached) actions.isFriendCached = chat::FriendshipService::isFriendCached;
    if (!actions.sendRequest) actions.sendRequest = sendRequestThroughService;
}

void openContactInfo(const Hosts& hosts, const QString& contactId, const QString& name, const QString& conversationId) {
    if (!hosts.navigator || !hosts.snackBars) return;
    Navigator& nav = hosts.navigator();
    QPointer<Navigator> guarded(&nav);
    auto handle = std::make_shared<int>(0);
    ContactInfoScreen::Host host;
    host.navigator = hosts.navigator;
    host.snackBars = hosts.snackBars;
    host.dialogs = hosts.dialogs;
    host.finish = [guarded, handle](const std::optional<QString>&) {
        if (!guarded) return;
        const auto& routes = guarded->routes();
        if (!routes.empty() && routes.back().handle == *handle) guarded->pop();
    };
    ContactInfoServices services;
    if (hosts.scope) services.messaging = messagingThrough(*hosts.scope);
    auto* page = new ContactInfoScreen(std::move(host), contactId, name, conversationId, std::move(services));
    page->start();
    *handle = ChatScreenInfoRoutes::pushOwnedPage(nav, QStringLiteral("ContactInfoScreen"), page, kContactInfoView);
}

ChatAvatarActionsSheet::Actions withProgramDoors(ChatAvatarActionsSheet::Actions actions, Hosts hosts,
                                                 QPointer<ChatListPersonActions> person) {
    std::function<Navigator&()> navigator = hosts.navigator;
    auto groupInfo = [navigator](const ChatAvatarActionsSheet::Opening& o) {
        if (!navigator) return;
        navigator().push(QStringLiteral("GroupInfoScreen"), {{"conversationId", o.conversationId},
                                                             {"groupName", o.displayName},
                                                             {"transition", QStringLiteral("fadeSlide")}});
    };
    if (!actions.openMembers) actions.openMembers = groupInfo;
    std::function<void(const ChatAvatarActionsSheet::Opening&)> personProfile = actions.openProfile;
    if (!personProfile && hosts.snackBars)
        personProfile = [hosts](const ChatAvatarActionsSheet::Opening& o) {
            openContactInfo(hosts, o.contactId.value_or(QString()), o.displayName, o.conversationId);
        };
    actions.openProfile = [groupInfo, personProfile](const ChatAvatarActionsSheet::Opening& o) {
        if (o.isGroup)
            groupInfo(o);
        else if (personProfile)
            personProfile(o);
    };
    if (!actions.addToGroup && navigator)
        actions.addToGroup = [navigator](const ChatAvatarActionsSheet::Opening& o) {
            core::start(showAddContactToGroupSheet(navigator(), o.contactId.value_or(QString()), o.displayName),
                        QStringLiteral("add contact to group"));
        };
    if (!actions.snack && hosts.snackBars)
        actions.snack = [snackBars = hosts.snackBars](const QString& text, qint64 durationMs) {
            snackBars().show(text, durationMs);
        };
    // The sheet's call places a real one once this account's call engine runs; before,
    // the sheet's own bar says it is not ready.
    if (!actions.startCall && navigator && hosts.snackBars)
        actions.startCall = [navigator, snackBars = hosts.snackBars, snack = actions.snack](const ChatAvatarActionsSheet::Opening& o) {
            if (!chat::CallServiceHolder::instance().hasCallService() && snack) {
                snack(QStringLiteral("Calling service is not ready yet."), 4000);
                return;
            }
            CallPlacementRequest request;
            request.navigator = &navigator();
            request.snackBars = &snackBars();
            const QString peer = o.contactId.value_or(QString());
            // A group's member sheet carries no conversation of the pair: the call goes
            // through their direct chat, found or made as the chat header finds it.
            if (!o.fromGroupMember) request.conversationId = o.conversationId;
            request.resolveConversation = [peer]() { return call_placement::directChatId(peer); };
            request.peerId = peer;
            request.peerName = o.displayName;
            call_placement::place(std::move(request));
        };
    if (person) {
        if (!actions.forwardContact)
            actions.forwardContact = [person](ChatAvatarActionsSheet::Opening o) { return forwardThrough(person, std::move(o)); };
        if (!actions.setNickname)
            actions.setNickname = [person](const ChatAvatarActionsSheet::Opening& o) {
                if (person) person->setNickname(o);
            };
    }
    return actions;
}

}  // namespace velm::app::avatar_sheet_wiring
