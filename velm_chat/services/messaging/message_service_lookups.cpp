// The three questions a send asks about a conversation: is it a group, who is the peer of a
// direct one, and which is the direct conversation with a user.
#include "velm_chat/services/messaging/message_service.h"

#include "core/async.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/network/supabase_query_service.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"

#include <QJsonArray>

namespace velm::chat {

namespace {
// Both limits are in milliseconds: 10 seconds for the two table reads, 30 seconds for the function
// call.
constexpr std::chrono::milliseconds kLookupTimeout{10000};
constexpr qint64 kRpcTimeoutMs = 30000;
}  // namespace

// The next isGroupConversation then asks the database and the server again.
// prepareOutgoingMediaFile does this before it chooses between the group key and a single
// recipient, so that an old answer does not decide how a file is encrypted.
void MessageService::invalidateGroupConversationCache(const QString& conversationId) {
    groupConversationCache_.remove(conversationId);
}

// Asks the cache, then the local database, then the server. An answer found in the last two is
// cached. A failed or empty server read gives false without caching it, so the next call asks
// again.
QCoro::Task<bool> MessageService::isGroupConversation(QString conversationId) {
    if (const auto cached = groupConversationCache_.constFind(conversationId); cached != groupConversationCache_.constEnd()) {
        const bool answer = *cached;
        co_return answer;
    }
    try {
        const auto chat = databaseService_.getChatById(conversationId);
        // The local row is believed only when it says group. Another type, or no row, does not
        // settle the question and goes on to the server.
        if (chat && chat->type == u"group") {
            groupConversationCache_.insert(conversationId, true);
            co_return true;
        }
    } catch (...) {
        // An unreadable database: the server decides.
    }
    // A copy of the shared flag, kept in this frame. After a wait the service may be gone, and the
    // flag can still be read without touching a member.
    auto alive = alive_;
    try {
        auto read = [conversationId]() -> QCoro::Task<std::optional<QJsonObject>> {
            // A named query: the GCC 12 workaround (core/async.h).
            supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("conversations"));
            // maybeSingle lets a missing row come back as an empty answer instead of an error; the
            // check below turns that into no value.
            query.select(QStringLiteral("is_group")).eq(QStringLiteral("id"), conversationId).maybeSingle();
            const QJsonValue answer = co_await query.execute();
            if (!answer.isObject()) co_return std::nullopt;
            co_return answer.toObject();
        };
        auto result = co_await SupabaseQueryService::query(QStringLiteral("conversation_is_group"), std::move(read), 2,
                                                           kLookupTimeout);
        if (!*alive) co_return false;
        // Three things are asked: that the query succeeded, that it carries data, and that this
        // data, itself an optional, holds a row.
        if (result.success && result.data && *result.data) {
            // JSON true alone means a group. A false, a null or a missing column gives false, and
            // that answer is cached because the row was really read.
            const bool isGroup = (*result.data)->value(QStringLiteral("is_group")) == QJsonValue(true);
            groupConversationCache_.insert(conversationId, isGroup);
            co_return isGroup;
        }
        Logger::info(QStringLiteral("⚠️ _isGroupConversation: no server row for ") + conversationId +
                     QStringLiteral(" (success=") + (result.success ? QStringLiteral("true") : QStringLiteral("false")) +
                     QStringLiteral("), not caching false"));
    } catch (...) {
        Logger::info(QStringLiteral("⚠️ _isGroupConversation: ") + core::currentExceptionText());
    }
    co_return false;
}

// Answers the first participant whose id differs from ownUserId. The query sets no order, so the
// result is well defined for a conversation of two. A failed read, no rows, or rows with no other
// user give no value. No member is used after the wait, so no alive check is needed.
QCoro::Task<std::optional<QString>> MessageService::getRecipientFromConversation(QString conversationId,
                                                                                 QString ownUserId) {
    try {
        auto read = [conversationId]() -> QCoro::Task<QJsonArray> {
            // A named query: the GCC 12 workaround (core/async.h).
            supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("participants"));
            query.select(QStringLiteral("user_id")).eq(QStringLiteral("conversation_id"), conversationId);
            const QJsonValue answer = co_await query.execute();
            co_return answer.toArray();
        };
        auto result = co_await SupabaseQueryService::query(QStringLiteral("get_conversation_participants"),
                                                           std::move(read), 3, kLookupTimeout);
        if (!result.success) {
            Logger::error(QStringLiteral("❌ Failed to get conversation participants: ") + result.error);
            co_return std::nullopt;
        }
        const QJsonArray rows = result.data.value_or(QJsonArray());
        if (rows.isEmpty()) {
            Logger::warning(QStringLiteral("⚠️ No participants found in conversation: ") + conversationId);
            co_return std::nullopt;
        }
        for (const QJsonValue& row : rows) {
            const QJsonValue id = row.toObject().value(QStringLiteral("user_id"));
            // A row whose user_id is missing or not a string is passed over, not taken for the
            // peer.
            if (id.isString() && id.toString() != ownUserId) co_return id.toString();
        }
        Logger::warning(QStringLiteral("⚠️ Could not find recipient in conversation: ") + conversationId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error getting recipient from conversation: ") + core::currentExceptionText());
    }
    co_return std::nullopt;
}

QCoro::Task<QString> MessageService::getOrCreateDirectConversation(QString otherUserId) {
    const auto own = currentUserId();
    // Throws instead of answering an empty id, so a caller cannot go on with a conversation that
    // does not exist.
    if (!own) throw StateError(QStringLiteral("No authenticated user"));
    QString id = co_await getOrCreateDirectConversationWith(*own, std::move(otherUserId));
    co_return id;
}

// Unlike the two lookups above, this one lets its failures out: they are logged here and rethrown,
// a timeout of the call included, and the caller decides.
QCoro::Task<QString> MessageService::getOrCreateDirectConversationWith(QString ownId, QString otherId) {
    Logger::info(QStringLiteral("🔧 Calling Supabase function: get_or_create_direct_conversation(") + ownId +
                 QStringLiteral(", ") + otherId + QStringLiteral(")"));
    try {
        const QJsonObject args{{QStringLiteral("user1_id"), ownId}, {QStringLiteral("user2_id"), otherId}};
        auto calling = core::withTimeout(direct_backend::rpc(QStringLiteral("get_or_create_direct_conversation"), args),
                                         kRpcTimeoutMs);
        const QJsonValue result = co_await std::move(calling);
        // A null or any other non-string answer counts as a failure. The throw is caught just
        // below, so it is logged in the same way as a failed call.
        if (!result.isString()) throw std::runtime_error("get_or_create_direct_conversation answered no conversation id");
        Logger::info(QStringLiteral("✅ Supabase function returned: ") + result.toString());
        co_return result.toString();
    } catch (...) {
        Logger::error(QStringLiteral("❌ Supabase function failed: ") + core::currentExceptionText());
        throw;
    }
}

}  // namespace velm::chat
