/*
 * Decides whether a status event may change a stored message, and writes the server's position for
 * a row. A status write reads the row, asks statusMayReplace and updates within one transaction,
 * so the decision rests on the status that is being replaced. Exceptions for failures, resends and
 * decryption errors are tested first; the rank comparison settles the rest.
 */
#include "velm_chat/services/data/message_status_order.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

namespace {
// Statuses outside the four steps, such as "pending" and "failed", rank 0: each of the four can
// replace them, and they replace nothing by rank.
int progressRank(const QString& status) {
    if (status == u"sending") return 1;
    if (status == u"sent") return 2;
    if (status == u"delivered") return 3;
    if (status == u"read") return 4;
    return 0;
}
}  // namespace

DatabaseService& MessageStatusOrder::service() { return static_cast<DatabaseService&>(*this); }

bool MessageStatusOrder::statusMayReplace(const QString& stored, const QString& requested) {
    // Failure is accepted only before the message counts as sent, so a late error cannot undo
    // "sent", "delivered" or "read".
    if (requested == u"failed" && (stored == u"sending" || stored == u"pending")) return true;
    // A resend, or an own message re-encrypted after a recipient could not decrypt it.
    if (stored == u"failed" || stored == u"decryption_failed") {
        if (requested == u"sending") return true;
    }
    if (requested == u"sent" && stored == u"decryption_failed") return true;
    if (requested == u"decryption_failed") return true;
    // Must come before the rank test: "decryption_failed" ranks 0, so "delivered" or "read" would
    // otherwise overwrite it.
    if (stored == u"decryption_failed") return false;
    // Strictly greater, so a repeated status writes nothing: "sent" to "read" passes (4 > 2),
    // "read" to "delivered" does not (3 > 4).
    return progressRank(requested) > progressRank(stored);
}

void MessageStatusOrder::updateMessageStatus(const QString& messageId, const QString& status,
                                             std::optional<core::DateTime> timestamp) {
    if (!timestamp && (status == u"delivered" || status == u"read")) timestamp = core::DateTime::nowUtc();
    ChatDatabase& db = ChatSession::requireDb();
    db.transaction([&] {
        const auto row = service().getMessageById(messageId);
        if (!row || !statusMayReplace(row->status, status)) return;
        db.updateMessageStatus(messageId, status, timestamp);
    });
}

void MessageStatusOrder::updateMessageServerTimestamp(const QString& messageId, const core::DateTime& serverTime) {
    try {
        MessagesCompanion change;
        change.serverTimestamp = serverTime;
        // Derived from the same instant as the server timestamp, so the two must be written
        // together; two seconds after the epoch gives 2000.
        change.sequenceNumber = serverTime.millisecondsSinceEpoch();
        const qint64 changed =
            ChatSession::requireDb().update(change, Filter::raw(QStringLiteral("id = ?"), {messageId}));
        if (changed > 0) {
            Logger::debug(QStringLiteral("Updated message ") + messageId +
                          QStringLiteral(" server timestamp (display time preserved): ") +
                          serverTime.toIso8601String());
        }
    } catch (...) {
        Logger::error(QStringLiteral("Failed to update server timestamp: ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat
