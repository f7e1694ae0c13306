#pragma once

#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/services/data/chat_state.h"
#include "velm_chat/services/data/conversation_resolution.h"
#include "velm_chat/services/data/encryption_fields.h"
#include "velm_chat/services/data/group_invites.h"
#include "velm_chat/services/data/group_membership.h"
#include "velm_chat/services/data/group_notices.h"
#include "velm_chat/services/data/group_roles.h"
#include "velm_chat/services/data/local_sends.h"
#include "velm_chat/services/data/message_deletion.h"
#include "velm_chat/services/data/message_flags.h"
#include "velm_chat/services/data/message_status_order.h"
#include "velm_chat/services/data/message_views.h"
#include "velm_chat/services/data/reactions.h"
#include "velm_chat/services/data/received_insertion.h"
#include "velm_chat/services/data/transfer_fields.h"
#include "velm_chat/services/data/user_profiles.h"

#include <QString>

#include <memory>
#include <QStringList>

#include <optional>
#include <vector>

namespace velm::chat {

class ChatSession;

// The one façade over the signed-in account's chat database. It holds no database: every
// member takes the current session's when it runs and throws NoChatSession without one,
// unless it says it catches its own failures. Local reads and writes are synchronous (a
// query is well under a millisecond); members that reach the backend return tasks.
// Each area of the façade is a base class of its own under services/data/ that reaches
// the others through the façade; shared preview texts live in services/data/preview_text.
class DatabaseService final : public MessageStatusOrder,
                              public Reactions,
                              public LocalSends,
                              public ReceivedInsertion,
                              public GroupNotices,
                              public UserProfiles,
                              public ConversationResolution,
                              public ChatState,
                              public GroupMembership,
                              public GroupInvites,
                              public GroupRoles,
                              public MessageDeletion,
                              public MessageViews,
                              public TransferFields,
                              public EncryptionFields,
                              public MessageFlags {
public:
    // The service of the calling thread context, over whichever session is installed: for
    // code that never suspends.
    static DatabaseService& instance();
    // The service over the given session, for a task that holds its account's session: throws
    // NoChatSession once that session has ended or is no longer the installed one. Its calls
    // never suspend, so no other account comes in between this check and their writes.
    static DatabaseService& of(const ChatSession& session);
    // As above for a task that may have started under no session: then it throws too.
    static DatabaseService& of(const std::shared_ptr<ChatSession>& startedUnder);

    // The larger of the last number handed out + 1 and now in milliseconds; works without a
    // session. Safe across threads: the read and the write are one locked update.
    qint64 getNextSequenceNumber();

    std::optional<Message> getMessageById(const QString& id);
    // An empty list answers at once, without a session.
    std::vector<Message> getMessagesByIds(const QStringList& ids);
    // Newest first, deleted rows left out.
    std::vector<Message> getMessagesForChat(const QString& chatId, int limit);

private:
    DatabaseService() = default;
};

}  // namespace velm::chat
