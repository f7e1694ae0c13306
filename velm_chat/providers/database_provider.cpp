/*
 * Wires the chat database into the provider graph. A session revision invalidates the session
 * provider, the database provider derives from it, and the chat list, message, chat and user
 * providers watch the database, so an account switch reaches them all. The two streams hand a live
 * query to the helpers that feed their sinks, while the single-row lookups are coroutines that end
 * with a row or none.
 */
#include "velm_chat/providers/database_provider.h"

#include "core/clock.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_list_query.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/live_list_stream.h"
#include "velm_chat/providers/user_row_batch.h"
#include "velm_chat/services/chats/chat_management_service.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/user_profile_events.h"

namespace velm::chat {

namespace {

// Has no co_await, so the row is read in one go; it is a coroutine only to return the task the
// future family expects.
QCoro::Task<std::optional<Chat>> readChat(std::shared_ptr<ChatDatabase> db, QString chatId) {
    if (!db) co_return std::nullopt;
    std::optional<Chat> row = db->getChatById(chatId);
    co_return row;
}

// The parameters are taken by value because they must outlive the waits: the shared pointer keeps
// the database object alive between reads, while life is weak so that waiting does not prolong the
// build it belongs to.
QCoro::Task<std::optional<User>> readUserWithRetries(std::shared_ptr<ChatDatabase> db, QString userId,
                                                     std::weak_ptr<void> life) {
    if (!db) co_return std::nullopt;
    std::optional<User> row;
    // The batch is asked first; only when it declines is the row read on its own. Either way an
    // absent row goes on to the retries.
    if (!UserRowBatch::take(*db, userId, row)) row = db->getUserById(userId);
    // The wait grows by one step each round, 500 ms up to 2500 ms, so a user who never appears
    // resolves to none after 7.5 s of waiting.
    for (int n = 1; !row && n <= kUserRetries; ++n) {
        co_await core::sleep(n * kUserRetryStepMs);
        // Torn down meanwhile (an account switch closed this database): nobody waits for it.
        if (life.expired()) co_return std::nullopt;
        row = db->getUserById(userId);
    }
    co_return row;
}

}  // namespace

const core::Provider<std::shared_ptr<ChatSession>> chatSessionProvider([](const core::ProviderRef& ref) {
    auto connection = QObject::connect(&ChatSession::revision(), &SessionRevision::changed,
                                       [ref](int) { ref.invalidateSelf(); });
    // Each rebuild connects anew, so the old connection must go or one revision would invalidate
    // once per past build.
    ref.onDispose([connection]() { QObject::disconnect(connection); });
    return ChatSession::current();
});

const core::Provider<std::shared_ptr<ChatDatabase>> chatDatabaseProvider([](const core::ProviderRef& ref) {
    auto session = ref.watch(chatSessionProvider);
    if (!session) return std::shared_ptr<ChatDatabase>();
    // Shares the session's ownership: the database stays while a watcher holds it.
    return std::shared_ptr<ChatDatabase>(session, &session->db());
});

const core::Provider<DatabaseService*> databaseProvider(
    [](const core::ProviderRef&) { return &DatabaseService::instance(); });

const core::StreamProvider<ChatListUpdate> chatsStreamProvider(
    [](const core::ProviderRef& ref, const core::StreamSink<ChatListUpdate>& sink) {
        auto db = ref.watch(chatDatabaseProvider);
        if (!db) {
            sink.add(ChatListUpdate{core::emptySharedRows<Chat>(), {}, {}});
            return;
        }
        streamKeyedList<Chat>(ref, sink, watchChatList(*db));
    });

const core::StreamFamily<MessageList, QString> messagesStreamProvider(
    [](const core::ProviderRef& ref, const core::StreamSink<MessageList>& sink, const QString& chatId) {
        auto db = ref.watch(chatDatabaseProvider);
        if (!db) {
            sink.add(core::emptySharedList<Message>());
            return;
        }
        streamLiveList<Message>(ref, sink, db->watchMessagesForChat(chatId));
    });

const core::FutureFamily<std::optional<Chat>, QString> chatProvider(
    [](const core::ProviderRef& ref, const QString& chatId) { return readChat(ref.watch(chatDatabaseProvider), chatId); },
    core::Lifetime::autoDispose);

const core::FutureFamily<std::optional<User>, QString> userProvider(
    [](const core::ProviderRef& ref, const QString& userId) {
        // A profile fetched from the server since is read again.
        auto renewed = std::make_shared<QMetaObject::Connection>(
            QObject::connect(&UserProfileEvents::instance(), &UserProfileEvents::hydrated, [ref, userId](const QString& id) {
                // The signal carries the id of whichever profile arrived, so other users' rows are
                // left alone.
                if (id == userId) ref.invalidateSelf();
            }));
        ref.onDispose([renewed] { QObject::disconnect(*renewed); });
        // The database is watched here, during the build, so a new database rebuilds this
        // provider; the coroutine itself only receives the pointer.
        return readUserWithRetries(ref.watch(chatDatabaseProvider), userId, ref.life());
    },
    core::Lifetime::autoDispose);

const core::Provider<std::optional<QVariantMap>> pendingChatSelectionProvider(
    [](const core::ProviderRef&) { return std::optional<QVariantMap>(); });

// The dereference needs no null check, as databaseProvider returns the address of a reference.
const core::Provider<std::shared_ptr<ChatManagementService>> chatManagementServiceProvider(
    [](const core::ProviderRef& ref) { return std::make_shared<ChatManagementService>(*ref.watch(databaseProvider)); });

}  // namespace velm::chat
