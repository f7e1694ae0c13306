#include "velm_rodavuz/screens/group_info/group_info_backend.h"

#include "core/async.h"
#include "core/providers.h"
#include "platform/connectivity.h"
#include "supabase/http_transport.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/live_query.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/services/data/conversation_members.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/network/network_health.h"
#include "velm_rodavuz/screens/chat/server_row_stream.h"
#include "velm_rodavuz/utils/logger.h"

#include <stdexcept>

namespace velm::app {

namespace {

// Keeps a live query and the connection that forwards its changes.
struct InviteWatch {
    std::shared_ptr<chat::LiveQuery<QList<QJsonObject>>> query;
    QMetaObject::Connection connection;
    ~InviteWatch() { QObject::disconnect(connection); }
};

struct OnlineWatch {
    QMetaObject::Connection connection;
    ~OnlineWatch() { QObject::disconnect(connection); }
};

class ChatGroupInfoBackend final : public GroupInfoBackend {
public:
    // Bound to the session installed when the screen is built: once that account has gone,
    // every read, write and server call of the screen is refused.
    explicit ChatGroupInfoBackend(std::function<std::shared_ptr<chat::MessageService>()> messages)
        : messages_(std::move(messages)), session_(chat::ChatSession::current()) {}

    std::optional<QString> currentUserId() override {
        auto session = chat::ChatSession::current();
        if (!session) return std::nullopt;
        return session->account().owner();
    }

    std::optional<LocalGroupRow> localGroup(const QString& conversationId) override {
        const auto chat = data().getChatById(conversationId);
        if (!chat) return std::nullopt;
        return LocalGroupRow{chat->type, chat->name, chat->avatarUrl, chat->participantIds, chat->adminIds};
    }

    std::optional<LocalPersonRow> localPerson(const QString& userId) override {
        const auto user = chat::ChatSession::dbOf(session_).getUserById(userId);
        if (!user) return std::nullopt;
        return LocalPersonRow{user->displayName, user->username, user->nickname};
    }

    QCoro::Task<QJsonArray> serverParticipants(QString conversationId) override {
        QJsonArray rows = co_await chat::conversation_members::loadParticipantRows(
            conversationId, QStringLiteral("user_id, role, left_at, invite_status"));
        co_return rows;
    }

    QCoro::Task<std::optional<QJsonObject>> serverConversation(QString conversationId) override {
        try {
            auto query = supabase::SupabaseClient::instance()
                             .from(QStringLiteral("conversations"))
                             .select(QStringLiteral("avatar_url, name"))
                             .eq(QStringLiteral("id"), conversationId)
                             .limit(1)
                             .timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
            auto pending = query.execute();
            const QJsonValue rows = co_await std::move(pending);
            const QJsonArray list = rows.toArray();
            if (list.isEmpty()) co_return std::nullopt;
            co_return list.first().toObject();
        } catch (...) {
            co_return std::nullopt;
        }
    }

    QCoro::Task<QJsonArray> profiles(QStringList ids) override {
        auto query = supabase::SupabaseClient::instance()
                         .from(QStringLiteral("profiles"))
                         .select(QStringLiteral("id, username, display_name"))
                         .in(QStringLiteral("id"), ids)
                         .timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
        auto pending = query.execute();
        const QJsonValue rows = co_await std::move(pending);
        co_return rows.toArray();
    }

    QCoro::Task<> syncParticipants(QString conversationId) override {
        auto syncing = data().syncGroupParticipantIdsFromSupabase(conversationId);
        co_await std::move(syncing);
    }

    QCoro::Task<> mirrorAvatar(QString conversationId, QString avatarUrl) override {
        data().mirrorChatAvatarLocal(conversationId, avatarUrl);
        co_return;
    }

    std::shared_ptr<void> watchPendingInvites(const QString& conversationId,
                                              std::function<void(const QList<QJsonObject>&)> deliver) override {
        auto watch = std::make_shared<InviteWatch>();
        try {
            watch->query = data().watchGroupPendingInvites(conversationId);
        } catch (...) {
            Logger::warning(QStringLiteral("GroupInfo pending invites watch failed: ") + core::currentExceptionText());
            return watch;
        }
        chat::LiveQuery<QList<QJsonObject>>* query = watch->query.get();
        watch->connection = QObject::connect(query, &chat::LiveQueryBase::changed, query,
                                             [query, deliver]() { deliver(query->value()); });
        deliver(query->value());
        return watch;
    }

    void refreshPendingInvites(const QString& conversationId) override {
        try {
            data().listGroupPendingInvites(conversationId);
        } catch (...) {
            Logger::warning(QStringLiteral("GroupInfo pending invites refresh failed: ") + core::currentExceptionText());
        }
    }

    std::shared_ptr<void> watchParticipants(const QString& conversationId, std::function<void()> changed) override {
        return watchServerRows(QStringLiteral("group-info-participants-") + conversationId,
                               QStringLiteral("participants"), QStringLiteral("conversation_id"), conversationId,
                               [changed](const QJsonArray&) { changed(); });
    }

    std::shared_ptr<void> watchOnline(std::function<void(bool)> deliver) override {
        auto watch = std::make_shared<OnlineWatch>();
        platform::Connectivity& connectivity = platform::Connectivity::instance();
        bool online = true;
        try {
            online = chat::NetworkHealth::hasAnyTransport(connectivity.current());
        } catch (...) {
            online = true;  // a failed check leaves the screen online
        }
        deliver(online);
        auto last = std::make_shared<std::optional<QStringList>>();
        watch->connection = QObject::connect(&connectivity, &platform::Connectivity::changed, &connectivity,
                                             [deliver, last](const QStringList& kinds) {
                                                 if (*last == kinds) return;
                                                 *last = kinds;
                                                 deliver(chat::NetworkHealth::hasAnyTransport(kinds));
                                             });
        return watch;
    }

    QCoro::Task<> promote(QString conversationId, QString userId) override {
        auto promoting = data().promoteGroupMemberToAdmin(conversationId, userId);
        co_await std::move(promoting);
    }
    QCoro::Task<> demote(QString conversationId, QString userId) override {
        auto demoting = data().demoteGroupAdminToMember(conversationId, userId);
        co_await std::move(demoting);
    }
    QCoro::Task<QStringList> remove(QString conversationId, QString userId) override {
        std::shared_ptr<chat::MessageService> messages = ownMessages();
        if (!messages || messages->isDisposed()) {
            auto removing = data().removeMemberFromGroup(conversationId, userId);
            const chat::RemoveMemberFromGroupResult result = co_await std::move(removing);
            co_return result.skippedUserIds;
        }
        const QStringList skipped = co_await messages->removeGroupMemberWithNotice(conversationId, userId);
        co_return skipped;
    }
    QCoro::Task<> leave(QString conversationId) override {
        std::shared_ptr<chat::MessageService> messages = ownMessages();
        // A leave goes with its notice or not at all: the group must not lose a member unseen.
        if (!messages || messages->isDisposed()) throw std::runtime_error("The message service is gone");
        co_await messages->leaveGroupWithNotice(conversationId);
    }
    QCoro::Task<> cancelInvite(QString conversationId, QString userId) override {
        auto cancelling = data().cancelGroupInvite(conversationId, userId);
        co_await std::move(cancelling);
    }
    QCoro::Task<QStringList> invite(QString conversationId, QStringList userIds) override {
        auto adding = data().addMembersToGroupConversation(conversationId, userIds);
        const chat::AddMembersToGroupResult added = co_await std::move(adding);
        co_return added.invitedUserIds;
    }
    std::optional<std::pair<QString, QString>> existingDirectChat(const QString& userId) override {
        const auto chat = data().getExistingDirectChatWithUser(userId);
        if (!chat) return std::nullopt;
        return std::make_pair(chat->id, chat->name.value_or(QString()));
    }

private:
    chat::DatabaseService& data() const { return chat::DatabaseService::of(session_); }
    // The messaging service of the screen's own account: the provider's is the next one's
    // after a switch.
    std::shared_ptr<chat::MessageService> ownMessages() const {
        data();
        return messages_();
    }

    std::function<std::shared_ptr<chat::MessageService>()> messages_;
    std::shared_ptr<chat::ChatSession> session_;
};

}  // namespace

std::shared_ptr<GroupInfoBackend> chatGroupInfoBackend(core::ProviderScope& scope) {
    return chatGroupInfoBackend([&scope]() { return scope.read(chat::messageServiceProvider); });
}

std::shared_ptr<GroupInfoBackend> chatGroupInfoBackend(std::function<std::shared_ptr<chat::MessageService>()> messages) {
    return std::make_shared<ChatGroupInfoBackend>(std::move(messages));
}

}  // namespace velm::app
