#pragma once

#include "velm_rodavuz/screens/chat/avatar_actions_sheet.h"

#include <QPointer>
#include <QString>

#include <functional>

namespace velm::app {

class ChatListPersonActions;
class DialogService;
class Navigator;
class SnackBarHost;

// The doors an avatar sheet opens wherever the program shows it: the conversation list's
// rows, a mention tapped in a conversation and a group's member list.
namespace avatar_sheet_wiring {

struct Hosts {
    std::function<Navigator&()> navigator;
    std::function<SnackBarHost&()> snackBars;
    // None: the profile page's actions that ask first do nothing.
    std::function<DialogService&()> dialogs;
    // The screens' providers, which the profile page's report sends through; none: no report.
    core::ProviderScope* scope = nullptr;
};

// The signed-in account's friendship cache and its contact request.
void addFriendshipHooks(ChatAvatarActionsSheet::Actions& actions);

// A person's profile page over the current page, deleted with its route.
void openContactInfo(const Hosts& hosts, const QString& contactId, const QString& name, const QString& conversationId);

// Fills what `actions` leaves empty: "Members" and a group's picture open the group's page,
// a person's picture the profile page, "Add to group" the group picker, "Forward" and "Set
// nickname" the views of `person` (left out without it), and the sheet's snacks.
ChatAvatarActionsSheet::Actions withProgramDoors(ChatAvatarActionsSheet::Actions actions, Hosts hosts,
                                                 QPointer<ChatListPersonActions> person);

}  // namespace avatar_sheet_wiring

}  // namespace velm::app
