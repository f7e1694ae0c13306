#pragma once

namespace velm::chat {

class AccountId;
namespace sqlite {
class Connection;
}

// The repairs of every opening, after the creation (created) or the upgrade step: the
// one-shot conversion of integer date-times, the index check and the one-shot backfill of
// this device's id into the owner's messages. A new file only sets the two flags.
void runOpenRepairs(sqlite::Connection& connection, const AccountId& account, bool created);

// Rewrites integer seconds in the legacy date-time columns as ISO-8601 text (read as UTC).
// The first failure is thrown.
void convertLegacyIntegerDateTimes(sqlite::Connection& connection);

// Stamps the owner's messages that lack an origin device with this device's key id, and
// sets its flag; without a key id it waits for a later opening. Never throws.
void backfillOriginDeviceId(sqlite::Connection& connection, const AccountId& account);

}  // namespace velm::chat
