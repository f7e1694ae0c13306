/*
 * Carries out the stages of preparing a chat database by passing each one to a schema function,
 * and lets another set of stages take their place at run time. Callers reach the stages through
 * instance(), which reads one process-wide pointer and falls back to a built-in object when it is
 * null. The stages keep no state of their own, so their effects lie in the database they are
 * given.
 */
#include "velm_chat/database/schema_steps.h"

#include "velm_chat/database/account_id.h"
#include "velm_chat/database/db_migrator.h"
#include "velm_chat/database/default_settings.h"
#include "velm_chat/database/direct_chat_merge.h"
#include "velm_chat/database/open_repairs.h"
#include "velm_chat/database/chat_lookup_indexes.h"
#include "velm_chat/database/order_indexes.h"
#include "velm_chat/database/performance_indexes.h"
#include "velm_chat/database/schema_history.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/database/tables/chats_table.h"
#include "velm_chat/database/tables/deleted_message_tombstones_table.h"
#include "velm_chat/database/tables/friendships_table.h"
#include "velm_chat/database/tables/group_invites_table.h"
#include "velm_chat/database/tables/message_retention_table.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/database/tables/outgoing_ack_queue_table.h"
#include "velm_chat/database/tables/recent_stickers_table.h"
#include "velm_chat/database/tables/settings_table.h"
#include "velm_chat/database/tables/status_retry_queue_table.h"
#include "velm_chat/database/tables/sticker_packs_table.h"
#include "velm_chat/database/tables/stickers_table.h"
#include "velm_chat/database/tables/user_public_keys_table.h"
#include "velm_chat/database/tables/users_table.h"
#include "velm_chat/database/transfer_indexes.h"

#include <atomic>

namespace velm::chat {

namespace {
// Null means the defaults are in force.
std::atomic<SchemaSteps*> installed{nullptr};
}

const std::vector<const TableSchema*>& chatTableSchemas() {
    // Built once, on the first call. Only addresses are stored, so each schema() must return an
    // object that outlives the list.
    static const std::vector<const TableSchema*> tables{
        &User::schema(),          &Chat::schema(),          &Message::schema(),
        &Setting::schema(),       &UserPublicKey::schema(), &StatusRetryQueueEntry::schema(),
        &OutgoingAck::schema(),   &StickerPack::schema(),   &Sticker::schema(),
        &RecentSticker::schema(), &Friendship::schema(),    &GroupInvite::schema(),
        &DeletedMessageTombstone::schema(), &MessageRetentionRow::schema()};
    return tables;
}

void SchemaSteps::adoptLegacyDatabaseIfNeeded(const AccountId& account) {
    DbMigrator::adoptLegacyDatabaseIfNeeded(account);
}

void SchemaSteps::create(sqlite::Connection& connection, const AccountId&) {
    // Tables come first, since the settings rows and the indexes need them to exist.
    createChatTables(connection);
    insertDefaultSettings(connection);
    createPerformanceIndexes(connection);
}

void SchemaSteps::upgrade(sqlite::Connection& connection, const AccountId&, int fromVersion) {
    upgradeChatSchema(connection, fromVersion);
}

bool SchemaSteps::open(sqlite::Connection& connection, const AccountId& account, bool created) {
    // The answer is held until the end, so the steps below run whether or not a backfill is due;
    // if one throws, the caller gets no answer.
    const bool backfillDue = runOpenRepairs(connection, account, created);
    // Index creation repeats at every open, so these calls must accept indexes that already exist.
    createInstantOrderIndexes(connection);
    createTransferIndexes(connection);
    createChatLookupIndexes(connection);
    mergeDuplicateDirectChats(connection, account);
    return backfillDue;
}

SchemaSteps& SchemaSteps::instance() {
    static SchemaSteps defaults;
    // Acquire pairs with the release in install(), so a thread that sees the pointer also sees the
    // object fully built.
    SchemaSteps* s = installed.load(std::memory_order_acquire);
    return s ? *s : defaults;
}

// Passing null brings the defaults back. References handed out earlier by instance() still point
// to the previous object, which must outlive their use.
void SchemaSteps::install(SchemaSteps* steps) { installed.store(steps, std::memory_order_release); }

}  // namespace velm::chat
