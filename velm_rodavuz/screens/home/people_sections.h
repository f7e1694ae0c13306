#pragma once

#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}
namespace velm::chat {
class MessageService;
}

namespace velm::app {

class AppRootState;
struct ChatOpener;
struct ScreenRequest;
class DialogService;
class Navigator;
class SnackBarHost;
struct ChatOpener;
struct ScreenRequest;

// What the people screens use of the shell; each is asked for when a screen is made, so the
// sections may be defined before the root exists.
struct PeopleSectionsHost {
    std::function<Navigator&()> navigator;
    std::function<SnackBarHost&()> snackBars;
    std::function<DialogService&()> dialogs;
    // Whether the home screen shows the desktop layout (rail and split view) now.
    std::function<bool()> desktopLayout;
};

// The running program's: the root state's UI host and the layout of its home screen.
PeopleSectionsHost peopleSectionsHost(std::function<AppRootState&()> root);

// Gives the shell its contacts screen ("FriendsScreen", "friends"), its new-chat screen
// ("NewChatScreen", "new_chat") and the profile step after a registration
// ("ProfileSetupScreen"), over the signed-in account's friendship cache and the backend.
// A screen opens a conversation in the split view through the scope's pending selection,
// else as the "chat" page.
void definePeopleSections(core::ProviderScope& scope, PeopleSectionsHost host);

// A text to a conversation through the session's message service, held until its answer
// is in; false without a live service.
QCoro::Task<bool> sendTextThrough(std::shared_ptr<chat::MessageService> service, QString content, QString conversationId);

// Closes the route a screen is shown on: a dialog by its handle, a page only while it is
// the top one, so a late close never takes another page with it. None for no handle.
std::function<void()> routeCloser(std::function<Navigator&()> navigator, int handle);
// How a screen of the request opens a conversation: in the split view through the scope's
// pending selection (closing the screen), else as the "chat" page.
ChatOpener chatOpenerFor(core::ProviderScope& scope, const PeopleSectionsHost& host, const ScreenRequest& request);

}  // namespace velm::app
