#pragma once

#include "core/providers.h"
#include "velm_rodavuz/screens/chat/composer/group_member.h"

#include <QList>
#include <QString>

#include <optional>

namespace velm::chat {
struct User;
}

namespace velm::app::group_members {

// A group's members as this device's chat database knows them, each with the name to show,
// sorted by it: none for a chat that is not a local group. A failed read (no account
// installed) reaches the caller.
QList<GroupMember> forConversation(const QString& conversationId);
// The order the list is kept in: by label, lower-cased, code unit by code unit.
bool labelOrder(const GroupMember& a, const GroupMember& b);
// One member from the users row, if any: a usable name, else "@" + the username, else "Member".
GroupMember memberFrom(const QString& userId, const std::optional<chat::User>& user);

}  // namespace velm::app::group_members

namespace velm::app {

// `group_members::forConversation` for one conversation id while a view listens, computed
// again when another account's database is installed or a reader invalidates it.
extern const core::ProviderFamily<QList<GroupMember>, QString> groupMembersProvider;

}  // namespace velm::app
