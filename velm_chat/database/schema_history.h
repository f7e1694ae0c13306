#pragma once

#include <QString>

#include <vector>

namespace velm::chat {

namespace sqlite {
class Connection;
}

// One statement of the upgrade from an older schema version, with what it logs.
struct UpgradeStatement {
    int targetVersion;
    QString sql;
    QString successLog;
    // Followed by the error when it ends in ": ".
    QString failureLog;
};

// Every upgrade statement, by target version in order.
const std::vector<UpgradeStatement>& upgradeStatements();

// Creates the tables of a new file in schema order.
void createChatTables(sqlite::Connection& connection);

// Runs the statements whose target is above fromVersion, each on its own. A column or table
// that is already there is logged and the next statement runs; any other failure is logged
// and thrown as a SqliteError of the same code, and the caller leaves the version as it was.
void upgradeChatSchema(sqlite::Connection& connection, int fromVersion);

}  // namespace velm::chat
