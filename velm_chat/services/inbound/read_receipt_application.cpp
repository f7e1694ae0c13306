/*
 * Applies another person's read receipt, received as a broadcast, to the messages stored on this
 * device. apply() checks the payload step by step, asks readerBelongsToChat() whether the reader
 * is part of the chat, and only then writes to the database. It returns the number of changed
 * messages; ignored and failed receipts both give 0.
 */
#include "velm_chat/services/inbound/read_receipt_application.h"
#include "core/json_number.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <stdexcept>

namespace velm::chat {

// A direct chat has one other participant to compare with, while a group keeps its members as a
// JSON list. An unreadable list parses to an empty array, so nobody belongs.
bool ReadReceiptApplication::readerBelongsToChat(const QString& conversationId, const QString& readerId) {
    const auto chat = data_.getChatById(conversationId);
    if (!chat) return false;
    if (chat->type != u"group") return chat->participantId == readerId;
    const QJsonArray members = QJsonDocument::fromJson(chat->participantIds.toUtf8()).array();
    return members.contains(QJsonValue(readerId));
}

int ReadReceiptApplication::apply(const QJsonObject& broadcast) {
    try {
        const std::optional<QString> user = signedInUser_();
        if (!user) return 0;
        // The fields may sit under "payload" or at the top level; both forms are accepted.
        const QJsonObject payload = broadcast.value(QStringLiteral("payload")).isObject()
                                        ? broadcast.value(QStringLiteral("payload")).toObject()
                                        : broadcast;
        const QJsonValue version = payload.value(QStringLiteral("v"));
        // Whole numbers up to 1 pass, so 1.5 and 2 are both ignored.
        if (!version.isDouble() || version.toDouble() != std::trunc(version.toDouble()) || version.toDouble() > 1) return 0;
        if (payload.value(QStringLiteral("s")) != QJsonValue(QStringLiteral("read"))) return 0;
        const QJsonValue reader = payload.value(QStringLiteral("r"));
        const QJsonValue conversation = payload.value(QStringLiteral("c"));
        // Missing fields are ignored quietly, while fields of the wrong type throw and are logged
        // by the catch below.
        if (reader.isUndefined() || reader.isNull() || conversation.isUndefined() || conversation.isNull()) return 0;
        if (!reader.isString() || !conversation.isString()) throw std::runtime_error("\"r\" and \"c\" must be texts");
        const QString readerId = reader.toString();
        const QString conversationId = conversation.toString();
        // The user's own reads are not receipts from someone else.
        if (readerId == *user) return 0;
        const QJsonValue idsValue = payload.value(QStringLiteral("ids"));
        if (!idsValue.isArray()) return 0;
        const QJsonArray ids = idsValue.toArray();
        if (ids.isEmpty() || ids.size() > kMaxIds) return 0;
        QStringList kept;
        for (const QJsonValue& id : ids) {
            // Entries of another type or length are dropped one by one, and the receipt goes on
            // with the rest.
            if (id.isString() && id.toString().size() == 36) kept << id.toString();
        }
        if (kept.isEmpty()) return 0;
        if (!readerBelongsToChat(conversationId, readerId)) {
            Logger::warning(QStringLiteral("READ_RCPT: ignored a receipt for ") + conversationId +
                            QStringLiteral(" from a reader who is not in that chat"));
            return 0;
        }
        const core::DateTime now = core::DateTime::nowUtc();
        core::DateTime readAt = now;
        const QJsonValue t = payload.value(QStringLiteral("t"));
        const auto ms = core::jsonInteger(t);
        if (ms && *ms > 0) {
            const core::DateTime given = core::DateTime::fromMillisecondsSinceEpoch(*ms, true);
            // The sender's time counts only if it lies between kMaxAgeSeconds ago and now. A time
            // five seconds ahead of this device's clock is replaced by now, as is a missing one.
            if (!given.isAfter(now) && !given.isBefore(now.addSeconds(-kMaxAgeSeconds))) readAt = given;
        }
        const int changed = ChatSession::requireDb().applyRemoteReadReceipt(conversationId, *user, kept, readAt);
        if (changed > 0) {
            Logger::info(QStringLiteral("READ_RCPT: <<< applied %1/%2 in ").arg(changed).arg(kept.size()) + conversationId);
        }
        return changed;
    } catch (...) {
        Logger::warning(QStringLiteral("READ_RCPT: apply failed (non-fatal): ") + core::currentExceptionText());
        return 0;
    }
}

}  // namespace velm::chat
