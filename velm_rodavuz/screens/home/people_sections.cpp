#include "velm_rodavuz/screens/home/people_sections.h"

#include "core/async.h"
#include "core/providers.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_rodavuz/screens/calls/calls_screen.h"
#include "velm_rodavuz/screens/calls/missed_call_badge.h"
#include "velm_rodavuz/screens/chat/avatar_actions_sheet.h"
#include "velm_rodavuz/screens/conversations/avatar_sheet_wiring.h"
#include "velm_rodavuz/screens/conversations/chat_list_person_actions.h"
#include "velm_rodavuz/shell/app_root_state.h"
#include "velm_rodavuz/shell/auth_wrapper.h"
#include "velm_rodavuz/screens/contacts/contacts_view_model.h"
#include "velm_rodavuz/screens/home/main_screen.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/screens/new_chat/new_chat_view_model.h"
#include "velm_rodavuz/screens/profile_setup/profile_setup_view_model.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/services/responsive_navigation.h"
#include "velm_rodavuz/utils/logger.h"

#include <algorithm>

namespace velm::app {

namespace {

const QUrl kContactsView(QStringLiteral("qrc:/velm/qml/contacts/FriendsScreen.qml"));
const QUrl kNewChatView(QStringLiteral("qrc:/velm/qml/new_chat/NewChatScreen.qml"));
const QUrl kProfileSetupView(QStringLiteral("qrc:/velm/qml/profile_setup/ProfileSetupScreen.qml"));

}  // namespace

QCoro::Task<bool> sendTextThrough(std::shared_ptr<chat::MessageService> service, QString content, QString conversationId) {
    if (!service || service->isDisposed()) co_return false;
    auto sending = service->sendMessage(std::move(content), std::move(conversationId));
    const bool sent = co_await std::move(sending);
    co_return sent;
}

// Closes the route a screen is shown on: a dialog by its handle, a page only while it is
// the top one, so a late close never takes another page with it.
std::function<void()> routeCloser(std::function<Navigator&()> navigator, int handle) {
    if (handle <= 0) return {};
    return [navigator, handle]() {
        Navigator& nav = navigator();
        const auto& routes = nav.routes();
        const auto it = std::find_if(routes.begin(), routes.end(), [handle](const Route& r) { return r.handle == handle; });
        if (it == routes.end()) return;
        if (it->kind != RouteKind::page) {
            nav.close(handle);
        } else if (routes.back().handle == handle) {
            nav.pop();
        }
    };
}

ChatOpener chatOpenerFor(core::ProviderScope& scope, const PeopleSectionsHost& host, const ScreenRequest& request) {
    ChatOpener opener;
    opener.desktopLayout = host.desktopLayout;
    opener.selectInSplitView = [&scope](const QVariantMap& selection) {
        core::setProviderValue(scope, chat::pendingChatSelectionProvider, std::optional<QVariantMap>(selection));
    };
    opener.closeScreen = routeCloser(host.navigator, request.arguments.value(QStringLiteral("routeHandle")).toInt());
    return opener;
}

PeopleSectionsHost peopleSectionsHost(std::function<AppRootState&()> root) {
    PeopleSectionsHost host;
    host.navigator = [root]() -> Navigator& { return root().navigator(); };
    host.snackBars = [root]() -> SnackBarHost& { return root().snackBars(); };
    host.dialogs = [root]() -> DialogService& { return root().dialogs(); };
    host.desktopLayout = [root]() {
        AuthWrapper* routing = root().authWrapper();
        auto* home = routing ? qobject_cast<MainScreen*>(routing->screen()) : nullptr;
        return home && home->desktop();
    };
    return host;
}

void definePeopleSections(core::ProviderScope& scope, PeopleSectionsHost host) {
    const ScreenRegistry::Factory contacts = [&scope, host](const ScreenRequest& request, QObject* parent) {
        ContactsActions actions = ContactsActions::live(host.dialogs(), host.snackBars());
        const ChatOpener opener = chatOpenerFor(scope, host, request);
        auto navigator = host.navigator;
        actions.openChat = [opener, navigator](const ChatToOpen& chat) { opener.open(navigator(), chat, false); };
        actions.joinGroup = [&scope](QString conversationId) -> QCoro::Task<> {
            // The service is read before the wait: the join completes even when the screen goes.
            const std::shared_ptr<chat::MessageService> messages = scope.read(chat::messageServiceProvider);
            chat::FriendshipService friendships;
            co_await friendships.acceptGroupInvite(conversationId);
            // The ingest cached "invitation pending" for this group and would drop its messages.
            if (!messages || messages->isDisposed()) co_return;
            messages->invalidateOwnJoinedAtCache(conversationId);
            // The other members see the join as a line of the group.
            const bool noticed = co_await messages->sendGroupMemberJoinedNotice(conversationId);
            if (!noticed) Logger::warning(QStringLiteral("JOINED_NOTICE: not sent for ") + conversationId);
        };
        actions.addContact = [host]() {
            pushResponsive(host.navigator(), QStringLiteral("NewChatScreen"));
        };
        // Closing the history marks missed calls seen (the "CallsScreen" route below).
        actions.openCallHistory = [host]() {
            pushResponsive(host.navigator(), QStringLiteral("CallsScreen"));
        };
        actions.sendText = [&scope](QString content, QString conversationId) {
            return sendTextThrough(scope.read(chat::messageServiceProvider), std::move(content), std::move(conversationId));
        };
        auto* model = new ContactsViewModel(std::move(actions), host.snackBars(), parent);
        // A social notification opens the screen at the person who acted.
        model->focusOn(request.arguments.value(QStringLiteral("highlightUserId")).toString());
        return ScreenInstance{kContactsView, model};
    };
    ScreenRegistry::define(QStringLiteral("FriendsScreen"), contacts);
    ScreenRegistry::define(QStringLiteral("friends"), contacts);

    const ScreenRegistry::Factory newChat = [&scope, host](const ScreenRequest& request, QObject* parent) {
        NewChatActions actions = NewChatActions::live(host.dialogs(), host.snackBars());
        actions.opener = chatOpenerFor(scope, host, request);
        const QString username = request.arguments.value(QStringLiteral("initialUsername")).toString();
        auto* model = new NewChatViewModel(std::move(actions), host.navigator(), host.snackBars(), host.dialogs(),
                                           username, parent);
        return ScreenInstance{kNewChatView, model};
    };
    ScreenRegistry::define(QStringLiteral("NewChatScreen"), newChat);
    ScreenRegistry::define(QStringLiteral("new_chat"), newChat);

    // The call history; closing it marks every missed call seen.
    ScreenRegistry::define(QStringLiteral("CallsScreen"), [&scope, host](const ScreenRequest& request, QObject* parent) {
        CallsScreen::Services services;
        services.navigator = &host.navigator();
        services.snackBars = &host.snackBars();
        services.dialogs = &host.dialogs();
        services.closed = []() { MissedCallBadge::instance().markSeen(); };
        services.routeHandle = request.arguments.value(QStringLiteral("routeHandle")).toInt();
        // A row's picture: the sheet of its caller or callee, as from a conversation row.
        const ChatOpener opener = chatOpenerFor(scope, host, request);
        services.makeAvatarSheet = [&scope, host, opener](QObject* owner) {
            auto navigator = host.navigator;
            auto* sheet = new ChatAvatarActionsSheet(
                scope, [opener, navigator](const ChatToOpen& chat) { opener.open(navigator(), chat, false); }, owner);
            auto* person = new ChatListPersonActions(scope, host.snackBars(), {}, sheet);
            avatar_sheet_wiring::Hosts hosts;
            hosts.navigator = host.navigator;
            hosts.snackBars = host.snackBars;
            hosts.dialogs = host.dialogs;
            hosts.scope = &scope;
            ChatAvatarActionsSheet::Actions actions;
            avatar_sheet_wiring::addFriendshipHooks(actions);
            sheet->setActions(avatar_sheet_wiring::withProgramDoors(std::move(actions), std::move(hosts), person));
            return CallsScreen::AvatarSheet{sheet, person};
        };
        auto* model = new CallsScreen(CallsScreen::programServices(std::move(services)), parent);
        return ScreenInstance{QUrl(QStringLiteral("qrc:/velm/qml/calls/CallsScreen.qml")), model};
    });

    ScreenRegistry::define(QStringLiteral("ProfileSetupScreen"), [host](const ScreenRequest& request, QObject* parent) {
        auto* model =
            new ProfileSetupViewModel(ProfileSetupViewModel::Actions::live(host.snackBars()), host.snackBars(), parent);
        QObject::connect(model, &ProfileSetupViewModel::completed, model, [done = request.onComplete]() {
            if (done) done();
        });
        return ScreenInstance{kProfileSetupView, model};
    });
}

}  // namespace velm::app
