#pragma once

#include "velm_chat/database/sqlite.h"
#include "velm_chat/database/tables/users_table.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace velm::chat {

class ChatDatabase;

// The users a build of many rows is about to ask for one by one, read in a few queries
// instead: while it is open on this thread, userProvider's first read of each takes its row
// from here, as long as nothing was written to the file since. Absent users are kept as
// absent, so their providers retry as before. Inside a transaction it keeps nothing.
class UserRowBatch {
public:
    static constexpr qsizetype kChunk = 500;

    UserRowBatch(ChatDatabase& db, const QStringList& ids);
    ~UserRowBatch();
    UserRowBatch(const UserRowBatch&) = delete;
    UserRowBatch& operator=(const UserRowBatch&) = delete;

    // The row read for this user of this database (none: no such row), taken once; false when
    // no open batch holds it or the file changed since.
    static bool take(ChatDatabase& db, const QString& id, std::optional<User>& row);

private:
    ChatDatabase* db_;
    std::optional<sqlite::Connection::ReadStamp> stamp_;
    QHash<QString, std::optional<User>> rows_;
    UserRowBatch* outer_;
};

}  // namespace velm::chat
