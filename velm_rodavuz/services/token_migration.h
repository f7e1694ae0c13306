#pragma once

#include <qcoro/qcorotask.h>

namespace velm::app {

// Moves the session tokens that older versions kept in the plain preferences into the
// secure store, once: the legacy keys and the backup file go only after the secure write
// succeeded, so a failed write runs again at the next start.
class TokenMigration {
public:
    static constexpr const char* kCompleteFlag = "token_migration_to_secure_storage_complete";

    // Never throws.
    static QCoro::Task<> migrateIfNeeded();
};

}  // namespace velm::app
