/*
 * Opens the file read-only and has SQLite retry a locked read for up to 5000 ms.
 */
#include "velm_chat/database/worker_reader.h"

namespace velm::chat {

WorkerReader::WorkerReader(const QString& path) : sqlite::Connection(path, sqlite::OpenMode::readOnly) {
    exec(QStringLiteral("PRAGMA busy_timeout = 5000"));
}

}  // namespace velm::chat
