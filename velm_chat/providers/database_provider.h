#pragma once

#include "core/providers.h"
#include "core/keyed_list.h"
#include "core/shared_list.h"
#include "core/shared_rows.h"
#include "velm_chat/database/tables/chats_table.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/database/tables/users_table.h"

#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace velm::chat {

class ChatDatabase;
class ChatManagementService;
class ChatSession;
class DatabaseService;

using ChatList = core::SharedList<Chat>;
using MessageList = core::SharedList<Message>;
// The chat list as the live list shares its rows with the lists before it.
using ChatRows = core::SharedRowList<Chat>;
// The chat list with what changed it from the list the stream delivered before.
using ChatListUpdate = core::KeyedList<Chat>;

// The thread context's current session, or none; rebuilt on every change of
// ChatSession::revision, so everything that watches it follows account switches.
extern const core::Provider<std::shared_ptr<ChatSession>> chatSessionProvider;
// The session's database, or none.
extern const core::Provider<std::shared_ptr<ChatDatabase>> chatDatabaseProvider;
// The data façade of this thread context; it never changes.
extern const core::Provider<DatabaseService*> databaseProvider;
// The unarchived chats, pinned first then newest; only a list that differs from the one
// before it is delivered, with the chats whose rows changed when its query could follow
// them. No session: one empty list.
extern const core::StreamProvider<ChatListUpdate> chatsStreamProvider;
// One chat's stored messages, newest first, without a limit. No session: one empty list.
extern const core::StreamFamily<MessageList, QString> messagesStreamProvider;
// One chat row, or none without it or without a session.
extern const core::FutureFamily<std::optional<Chat>, QString> chatProvider;
// One user row; while it is absent it is read again after 0.5, 1, 1.5, 2 and 2.5 s, on the
// database that was current when the provider built. An error is not retried.
extern const core::FutureFamily<std::optional<User>, QString> userProvider;
// A chat that a screen asks the desktop split view to open ("chatId", "contactName",
// "contactId", "isGroup", "isNoteToSelf"); the layout sets it back to none.
extern const core::Provider<std::optional<QVariantMap>> pendingChatSelectionProvider;
extern const core::Provider<std::shared_ptr<ChatManagementService>> chatManagementServiceProvider;

// The waits of userProvider before its retries.
inline constexpr int kUserRetries = 5;
inline constexpr qint64 kUserRetryStepMs = 500;

}  // namespace velm::chat
