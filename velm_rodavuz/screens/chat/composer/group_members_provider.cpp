#include "velm_rodavuz/screens/chat/composer/group_members_provider.h"

#include "velm_chat/database/tables/chats_table.h"
#include "velm_chat/database/tables/users_table.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/user_display_name.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"

#include <QHash>

#include <algorithm>

namespace velm::app::group_members {

GroupMember memberFrom(const QString& userId, const std::optional<chat::User>& user) {
    if (!user) return GroupMember{userId, chat_screen::memberLabel(), QString()};
    std::optional<QString> label =
        chat::user_display_name::resolveRenderableUserLabel(user->displayName, user->username, user->nickname);
    if (!label) {
        const QString username = user->username.trimmed();
        label = username.isEmpty() ? chat_screen::memberLabel() : QStringLiteral("@") + username;
    }
    return GroupMember{userId, *label, user->username};
}

bool labelOrder(const GroupMember& a, const GroupMember& b) {
    return QString::compare(a.label.toLower(), b.label.toLower(), Qt::CaseSensitive) < 0;
}

QList<GroupMember> forConversation(const QString& conversationId) {
    chat::DatabaseService& data = chat::DatabaseService::instance();
    const std::optional<chat::Chat> chat = data.getChatById(conversationId);
    if (!chat || chat->type != QLatin1String("group")) return {};
    const QStringList ids = chat_screen::idList(chat->participantIds);
    if (ids.isEmpty()) return {};
    QHash<QString, chat::User> users;
    for (chat::User& user : data.getUsersByIds(ids)) users.insert(user.id, std::move(user));
    QList<GroupMember> members;
    for (const QString& id : ids) {
        const auto it = users.constFind(id);
        members << memberFrom(id, it == users.cend() ? std::nullopt : std::optional<chat::User>(*it));
    }
    std::stable_sort(members.begin(), members.end(), labelOrder);
    return members;
}

}  // namespace velm::app::group_members

namespace velm::app {

const core::ProviderFamily<QList<GroupMember>, QString> groupMembersProvider(
    [](const core::ProviderRef& ref, const QString& conversationId) {
        ref.watch(chat::chatDatabaseProvider);
        return group_members::forConversation(conversationId);
    },
    core::Lifetime::autoDispose);

}  // namespace velm::app
