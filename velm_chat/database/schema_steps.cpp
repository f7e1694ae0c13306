#include "velm_chat/database/schema_steps.h"

#include "velm_chat/database/account_id.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/database/tables/chats_table.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/database/tables/settings_table.h"
#include "velm_chat/database/tables/users_table.h"

#include <atomic>

namespace velm::chat {

namespace {
std::atomic<SchemaSteps*> installed{nullptr};
}

const std::vector<const TableSchema*>& chatTableSchemas() {
    static const std::vector<const TableSchema*> tables{&User::schema(), &Chat::schema(), &Message::schema(),
                                                        &Setting::schema()};
    return tables;
}

void SchemaSteps::adoptLegacyDatabaseIfNeeded(const AccountId&) {}

void SchemaSteps::create(sqlite::Connection& connection, const AccountId&) {
    for (const TableSchema* t : chatTableSchemas()) connection.exec(t->createTableSql());
}

void SchemaSteps::upgrade(sqlite::Connection&, const AccountId&, int) {}

void SchemaSteps::open(sqlite::Connection&, const AccountId&) {}

SchemaSteps& SchemaSteps::instance() {
    static SchemaSteps defaults;
    SchemaSteps* s = installed.load(std::memory_order_acquire);
    return s ? *s : defaults;
}

void SchemaSteps::install(SchemaSteps* steps) { installed.store(steps, std::memory_order_release); }

}  // namespace velm::chat
