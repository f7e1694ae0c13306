#pragma once

#include <QString>

#include <optional>

namespace velm::chat {

// How often the ingest of one row failed during catch-up sync, kept per user in
// "sync_fail_counts_" + id ("unknown" without a user): the newest 200 ids.
namespace sync_failure_counts {

inline constexpr int kMaxEntries = 200;

// Counts one more failure of the message and answers the new count; a store that cannot be
// read or written counts it as the first (1).
int bump(const std::optional<QString>& userId, const QString& messageId);

}  // namespace sync_failure_counts
}  // namespace velm::chat
