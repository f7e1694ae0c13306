#pragma once

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class AccountId;
class ChatDatabase;
namespace sqlite {
class Connection;
}

// The repairs of every opening, after the creation (created) or the upgrade step: the
// one-shot conversion of integer date-times and the index check. A new file only sets the
// two flags. Answers whether the one-shot backfill of this device's id into the owner's
// messages is still due: it waits for the secure store, so it runs after the opening
// (backfillOriginDeviceIdWhenKnown).
bool runOpenRepairs(sqlite::Connection& connection, const AccountId& account, bool created);

// Rewrites integer seconds in the legacy date-time columns as ISO-8601 text (read as UTC).
// The first failure is thrown.
void convertLegacyIntegerDateTimes(sqlite::Connection& connection);

// Reads this device's key id, then stamps the owner's messages that lack an origin device
// with it and sets its flag, on the database if it is still open; without a key id it
// waits for a later opening. Never throws.
QCoro::Task<> backfillOriginDeviceIdWhenKnown(std::weak_ptr<ChatDatabase> database);

}  // namespace velm::chat
