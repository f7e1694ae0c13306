#pragma once

#include <QString>

#include <vector>

namespace velm::chat {

namespace sqlite {
class Connection;
}

// One index that the hot queries of the chat database rely on.
struct PerformanceIndex {
    const char* name;
    const char* definition;  // what follows ON
    QString statement() const;
};

const std::vector<PerformanceIndex>& performanceIndexes();

// Whether sqlite_master lists every performance index; false when it cannot be read.
bool performanceIndexesArePresent(sqlite::Connection& connection);

// Runs each statement of the list; a failure is logged and counted, and the count returned.
int createIndexes(sqlite::Connection& connection, const std::vector<PerformanceIndex>& indexes);

// Runs every index statement (a failure is logged and counted), then PRAGMA optimize.
void createPerformanceIndexes(sqlite::Connection& connection);

}  // namespace velm::chat
