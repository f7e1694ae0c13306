#pragma once

namespace velm::chat {

class AccountId;

// Adopts the single-user database of earlier versions ("velm_chat.db") into the file of the
// account that used it, once per installation. The old file is only ever read.
class DbMigrator {
public:
    // Runs before the account's file is first opened; logs every failure, never throws.
    static void adoptLegacyDatabaseIfNeeded(const AccountId& account);
};

}  // namespace velm::chat
