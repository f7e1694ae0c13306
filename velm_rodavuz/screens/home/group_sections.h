#pragma once

#include "velm_rodavuz/screens/home/people_sections.h"

#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

class Navigator;
struct GroupEditResult;

// Gives the shell its group screens: "NewGroupScreen" (also "new_group", the chat list's menu
// entry), and the screens the group info screen opens through the calls below:
// "GroupEditScreen", "AddMembersSheet" and "AddContactToGroupSheet".
void defineGroupSections(core::ProviderScope& scope, PeopleSectionsHost host);

// The edit page of a group the user administers, over the current top route (as a dialog
// when asked); completes once it is closed: the result of a save, none when it was left.
QCoro::Task<std::optional<GroupEditResult>> openGroupEdit(Navigator& navigator, QString conversationId,
                                                          QString groupName, std::optional<QString> avatarUrl,
                                                          bool asDialog = false);

// "Invite members" over the current top route, for a group of these active members (the
// signed-in user among them) and that limit; completes once it is closed: the picked ids,
// none when it was dismissed. The caller sends the invitations.
QCoro::Task<std::optional<QStringList>> openAddMembersSheet(Navigator& navigator, QStringList memberIds,
                                                            int maxMembers = 50);

// What a route opened by the calls above completes with once it closes (its screen's answer).
void answerRoute(const QVariantMap& routeArguments, QVariant value);

// The sheet that invites the contact into one of the user's groups; completes once it is closed.
QCoro::Task<> showAddContactToGroupSheet(Navigator& navigator, QString contactId, QString contactName);

}  // namespace velm::app
