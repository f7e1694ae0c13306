/*
 * Recognises two kinds of send failure by the text of the error and keeps a sentence about them on
 * the message's row. Encryption failures go to encryptionError, server refusals to failureReason.
 * A write that throws is logged and goes no further, so callers carry on with the send's own
 * failure.
 */
#include "velm_chat/services/messaging/send_failure_reason.h"

#include "core/async.h"
#include "velm_chat/services/data/message_row.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat::send_failure_reason {

// The match is on exact, case-sensitive wording: if the text of these errors changes where they
// are raised, the failure falls through to none and the row gets no sentence.
std::optional<QString> forEncryptionFailure(const QString& error) {
    // The key read finds no published key, or only the stand-in of an account that never
    // set up a device.
    if (error.contains(QLatin1String("No public key found for user ")) ||
        error.contains(QLatin1String("Recipient has placeholder keys")))
        return QString::fromUtf8(kPeerWithoutKey);
    return std::nullopt;
}

void record(const QString& messageId, const QString& error) {
    const std::optional<QString> reason = forEncryptionFailure(error);
    if (!reason) return;
    try {
        MessagesCompanion change;
        change.encryptionError = *reason;
        message_row::update(messageId, change);
    } catch (...) {
        Logger::warning(QStringLiteral("SEND: could not keep the failure reason of ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
}

bool isServerRefusal(const QString& error) {
    // Either mark is enough, so an error text that carries only the code or only the policy
    // message still counts.
    return error.contains(QLatin1String("code: 42501")) || error.contains(QLatin1String("row-level security"));
}

namespace {
void writeRefusal(const QString& messageId, Value<QString> reason) {
    try {
        MessagesCompanion change;
        change.failureReason = std::move(reason);
        message_row::update(messageId, change);
    } catch (...) {
        Logger::warning(QStringLiteral("SEND: could not keep the refusal of ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
}
}  // namespace

void recordRefusal(const QString& messageId) { writeRefusal(messageId, QString::fromUtf8(kRefusedByServer)); }

// An explicit null, not a field left unset, so that the earlier sentence is overwritten.
void clearRefusal(const QString& messageId) { writeRefusal(messageId, Value<QString>::null()); }

}  // namespace velm::chat::send_failure_reason
