#pragma once

#include <QString>

#include <optional>

namespace velm::chat {

// Why an own message could not go, in the words its bubble shows, kept in the row's
// "encryption_error" until a resend clears it.
namespace send_failure_reason {

inline constexpr char kPeerWithoutKey[] =
    "Not sent — they haven't set up encryption yet, so it can't be sealed for them. Send it again once they have.";
// A send the server's rules turned away (a block, a membership that ended): it waits for
// the user's own resend, kept in the row's "failure_reason".
inline constexpr char kRefusedByServer[] = "Failed to send";

// The sentence for an encryption failure the user can act on; none for the others, whose
// text is for the log.
std::optional<QString> forEncryptionFailure(const QString& error);

// Keeps the sentence for the failure on the row; a failure without one, or a write that
// does not happen (no session, no row), leaves the row as it is.
void record(const QString& messageId, const QString& error);

// The backend refused the insert by its row rules (SQLSTATE 42501): sending the same row
// again by itself would only deliver it once the rule no longer holds, behind the user's back.
bool isServerRefusal(const QString& error);
void recordRefusal(const QString& messageId);
// A resend starts without the earlier refusal.
void clearRefusal(const QString& messageId);

}  // namespace send_failure_reason
}  // namespace velm::chat
