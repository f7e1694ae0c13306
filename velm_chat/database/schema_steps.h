#pragma once

#include <vector>

namespace velm::chat {

class AccountId;
struct TableSchema;
namespace sqlite {
class Connection;
}

// The schema version a chat database is brought to.
inline constexpr int kChatSchemaVersion = 14;

// The tables of the chat database in schema order (the order of creation).
const std::vector<const TableSchema*>& chatTableSchemas();

// What opening a chat database runs around its connection: the adoption of an older file
// before the file is opened, then the creation step (new file), the upgrade step (older
// version) and the opening step (every open; created tells whether the creation step ran
// at this open; it answers whether the backfill of this device's id, which runs after the
// opening, is due). The defaults are the legacy adoption and the schema history's steps.
class SchemaSteps {
public:
    virtual ~SchemaSteps() = default;
    virtual void adoptLegacyDatabaseIfNeeded(const AccountId& account);
    virtual void create(sqlite::Connection& connection, const AccountId& account);
    virtual void upgrade(sqlite::Connection& connection, const AccountId& account, int fromVersion);
    virtual bool open(sqlite::Connection& connection, const AccountId& account, bool created);

    // The steps in force; the defaults unless others are installed (not owned).
    static SchemaSteps& instance();
    static void install(SchemaSteps* steps);
};

}  // namespace velm::chat
