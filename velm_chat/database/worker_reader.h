#pragma once

#include "velm_chat/database/sqlite.h"

#include <QString>

namespace velm::chat {

// A worker's own read-only connection to an account's file, for a read too long for the UI
// thread: it waits for the account's writer as that connection does, and never writes.
class WorkerReader : public sqlite::Connection {
public:
    explicit WorkerReader(const QString& path);
};

}  // namespace velm::chat
