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
    // The statement as sqlite_master keeps it once the index is made.
    QString storedStatement() const;
};

const std::vector<PerformanceIndex>& performanceIndexes();

// Whether sqlite_master lists every performance index in its current form; false when it
// cannot be read.
bool performanceIndexesArePresent(sqlite::Connection& connection);

// Drops each index of the list that the file keeps in another form than the list's, so
// that creating the list makes it again.
void replaceChangedIndexes(sqlite::Connection& connection, const std::vector<PerformanceIndex>& indexes);

// Runs each statement of the list; a failure is logged and counted, and the count returned.
int createIndexes(sqlite::Connection& connection, const std::vector<PerformanceIndex>& indexes);

// Runs every index statement (a failure is logged and counted), then PRAGMA optimize.
void createPerformanceIndexes(sqlite::Connection& connection);

}  // namespace velm::chat
