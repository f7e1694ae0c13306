/*
 * Holds the list of indexes and keeps the file in step with it by comparing statement texts.
 * storedIndexes reads what sqlite_master has, and performanceIndexesArePresent compares that with
 * the list, so that an opening with nothing to change runs no index statement. Otherwise
 * createPerformanceIndexes first drops the indexes whose text differs and then creates the whole
 * list; the drop must come first, since creation passes over a name that exists. Errors in
 * reading, dropping or creating are logged and do not stop the rest.
 */
#include "velm_chat/database/performance_indexes.h"

#include "core/async.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/utils/logger.h"

#include <QHash>

#include <optional>

namespace velm::chat {

// IF NOT EXISTS looks at the name alone: an index of the same name with other columns or another
// condition stays as it is, without an error.
QString PerformanceIndex::statement() const {
    return QStringLiteral("CREATE INDEX IF NOT EXISTS ") + QLatin1String(name) + QStringLiteral(" ON ") +
           QLatin1String(definition);
}

// SQLite leaves IF NOT EXISTS out of the text it keeps and stores the rest from the name on as
// written. For idx_users_username that is "CREATE INDEX idx_users_username ON users(username)".
// The spacing here must therefore match that of statement() exactly, or every opening would find
// the index changed.
QString PerformanceIndex::storedStatement() const {
    return QStringLiteral("CREATE INDEX ") + QLatin1String(name) + QStringLiteral(" ON ") + QLatin1String(definition);
}

namespace {
// Each index of the file by name, with the statement sqlite_master keeps for it; none (with
// a warning) when the list cannot be read.
std::optional<QHash<QString, QString>> storedIndexes(sqlite::Connection& connection) {
    QHash<QString, QString> stored;
    try {
        for (const auto& row :
             connection.select(QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type = 'index'"))) {
            const auto& name = row.at(0);
            if (!name.isText() || name.toText().isEmpty()) continue;
            // The indexes SQLite makes itself for UNIQUE and PRIMARY KEY constraints have a NULL
            // sql; they are kept with a null string, which equals no statement of the list.
            stored.insert(name.toText(), row.at(1).isText() ? row.at(1).toText() : QString());
        }
    } catch (...) {
        Logger::warning(QStringLiteral("Could not read the sqlite_master index list: ") + core::currentExceptionText());
        // No value, rather than an empty map, so that callers can tell an unreadable list from a
        // file without indexes.
        return std::nullopt;
    }
    return stored;
}
}  // namespace

// Any edit to a definition, even of a space, makes the next opening drop and build that index
// again. A renamed or removed entry leaves its old index in the file, since only names in this
// list are looked up. An entry with WHERE serves only queries whose own conditions imply it:
// idx_chats_unread_count is of no use to a query that also wants chats with unread_count 0.
const std::vector<PerformanceIndex>& performanceIndexes() {
    static const std::vector<PerformanceIndex> indexes{
        {"idx_users_is_current_user", "users(is_current_user) WHERE is_current_user = 1"},
        {"idx_users_is_contact", "users(is_contact, is_blocked) WHERE is_contact = 1 AND is_blocked = 0"},
        {"idx_users_username", "users(username)"},
        {"idx_users_display_name", "users(display_name)"},
        {"idx_users_online_status", "users(is_online, last_seen)"},
        {"idx_chats_type_participant", "chats(type, participant_id)"},
        {"idx_chats_archived", "chats(is_archived) WHERE is_archived = 0"},
        {"idx_chats_pinned", "chats(is_pinned, last_message_at DESC)"},
        {"idx_chats_last_message", "chats(last_message_at DESC)"},
        {"idx_chats_unread_count", "chats(unread_count) WHERE unread_count > 0"},
        {"idx_messages_conversation_sequence",
         "messages(conversation_id, sequence_number DESC, created_at DESC, is_deleted)"},
        {"idx_messages_call_events", "messages(system_message_type, is_deleted, created_at DESC)"},
        {"idx_messages_conversation_created", "messages(conversation_id, created_at DESC)"},
        {"idx_messages_conversation_deleted", "messages(conversation_id, is_deleted) WHERE is_deleted = 0"},
        {"idx_messages_sender", "messages(sender_id, created_at DESC)"},
        {"idx_messages_type", "messages(type, created_at DESC)"},
        {"idx_messages_status", "messages(status, created_at DESC)"},
        {"idx_messages_read_status", "messages(status, read_at DESC) WHERE status = 'read'"},
        {"idx_messages_delivery_status", "messages(status, delivered_at DESC) WHERE status = 'delivered'"},
        // The three statuses as comparisons, not as IN: SQLite compiles an IN list of three
        // into a temporary table that every insert and status change fills again, while a
        // query naming one of the statuses (`status = 'sending'`) can use the index only
        // when the condition is written as alternatives.
        {"idx_messages_pending_status",
         "messages(status) WHERE status = 'pending' OR status = 'sending' OR status = 'failed'"},
        {"idx_messages_encryption", "messages(is_encrypted, encryption_status)"},
        {"idx_messages_content_search", "messages(content) WHERE content IS NOT NULL AND content != ''"},
        {"idx_settings_key", "settings(key)"},
        {"idx_settings_category", "settings(category, display_name)"},
        {"idx_settings_user_configurable", "settings(is_user_configurable) WHERE is_user_configurable = 1"},
        {"idx_user_public_keys_user_id", "user_public_keys(user_id)"},
        {"idx_user_public_keys_active", "user_public_keys(user_id, is_active)"},
        {"idx_user_public_keys_version", "user_public_keys(user_id, key_version DESC)"},
        {"idx_status_retry_queue_message", "status_retry_queue(message_id)"},
        {"idx_status_retry_queue_next_retry", "status_retry_queue(next_retry_at)"},
        {"idx_outgoing_ack_queue_idempotency", "outgoing_ack_queue(idempotency_key)"},
        {"idx_outgoing_ack_queue_next_retry", "outgoing_ack_queue(next_try_at)"},
    };
    return indexes;
}

bool performanceIndexesArePresent(sqlite::Connection& connection) {
    const std::optional<QHash<QString, QString>> present = storedIndexes(connection);
    // An unreadable list counts as not present, which costs a run of statements that pass over
    // existing names.
    if (!present) return false;
    for (const auto& index : performanceIndexes()) {
        const auto it = present->constFind(QLatin1String(index.name));
        // The end test must come first, as the iterator of a missing name cannot be read. One
        // missing or differing index is enough to send the whole list through creation.
        if (it == present->cend() || *it != index.storedStatement()) return false;
    }
    return true;
}

void replaceChangedIndexes(sqlite::Connection& connection, const std::vector<PerformanceIndex>& indexes) {
    const std::optional<QHash<QString, QString>> present = storedIndexes(connection);
    // Without the stored texts no index can be called changed, so none is dropped.
    if (!present) return;
    for (const auto& index : indexes) {
        const auto it = present->constFind(QLatin1String(index.name));
        // A missing index needs no drop, and one with equal text is kept to spare its rebuilding.
        if (it == present->cend() || *it == index.storedStatement()) continue;
        // Caught for each index, so one failed drop does not keep the others in their old form;
        // the failed one still differs at the next opening and is tried again.
        try {
            connection.exec(QStringLiteral("DROP INDEX IF EXISTS ") + QLatin1String(index.name));
        } catch (...) {
            Logger::warning(QStringLiteral("Could not drop the older form of index ") + QLatin1String(index.name) +
                            QStringLiteral(": ") + core::currentExceptionText());
        }
    }
}

int createIndexes(sqlite::Connection& connection, const std::vector<PerformanceIndex>& indexes) {
    int failures = 0;
    for (const auto& index : indexes) {
        // The try sits inside the loop so that an index that cannot be made, for instance because
        // its table is missing, does not hold back those after it.
        try {
            connection.exec(index.statement());
        } catch (...) {
            Logger::error(QStringLiteral("Failed to create index ") + QLatin1String(index.name),
                          core::currentExceptionText());
            ++failures;
        }
    }
    return failures;
}

void createPerformanceIndexes(sqlite::Connection& connection) {
    Logger::info(QStringLiteral("Creating database performance indexes..."));
    const int total = int(performanceIndexes().size());
    // An index kept in an older form is made again in the current one.
    replaceChangedIndexes(connection, performanceIndexes());
    const int failures = createIndexes(connection, performanceIndexes());
    // Lets SQLite refresh the planner's statistics where it finds that useful; a failure here is
    // not counted among the indexes.
    try {
        connection.exec(QStringLiteral("PRAGMA optimize"));
    } catch (...) {
        Logger::warning(QStringLiteral("PRAGMA optimize after index creation failed: ") + core::currentExceptionText());
    }
    // With 32 indexes in the list and 2 failures this logs 30/32.
    Logger::info(QStringLiteral("Performance indexes ready (%1/%2)").arg(total - failures).arg(total));
}

}  // namespace velm::chat
