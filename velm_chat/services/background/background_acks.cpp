/*
 * Splits the results of a wake-up into stored and undecryptable ids, marks the stored ones
 * delivered in the local database and posts both kinds to the server in one status call.
 * Undecryptable ids go to a deferred queue instead when the saved identity state forbids reporting
 * them. Database work goes through the session passed in, and an exception on the way ends in a
 * log line.
 */
#include "velm_chat/services/background/background_acks.h"

#include "core/async.h"
#include "core/date_time.h"
#include "platform/preferences.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "velm_chat/utils/logger.h"

#include <QJsonValue>

namespace velm::chat::background_acks {

bool identityStateBlocksDecryptionReports(const QString& userId) {
    try {
        const std::optional<QString> state =
            platform::Preferences::instance().getString(EncryptionService::identityStatePrefsKey(userId));
        // Unset, empty and "matched" all let the reports go out; other text holds them back. A
        // failed read counts as not blocking too.
        return state && !state->isEmpty() && *state != QLatin1String("matched");
    } catch (...) {
        Logger::warning(QStringLiteral("IDENTITY_STATE: could not read state for reports: ") + core::currentExceptionText());
        return false;
    }
}

QCoro::Task<> sendBatchAcknowledgments(std::shared_ptr<ChatSession> session, QString userId,
                                       QList<QJsonObject> results) {
    Logger::info(QStringLiteral("BATCH DELIVERY ACK: Acknowledging ") + QString::number(results.size()) +
                 QStringLiteral(" received messages"));
    // Taken once, before the first await, so the server's delivered_at and the local status time
    // are the same instant for the whole batch.
    const core::DateTime batchTime = core::DateTime::now();
    try {
        QStringList stored;
        QStringList undecryptable;
        for (const QJsonObject& result : results) {
            const QString id = result.value(QStringLiteral("id")).toString();
            if (result.value(QStringLiteral("decryption_failed")).toBool()) undecryptable << id;
            else stored << id;
        }
        // Without a user id there is no state to look up, so the failures are then reported at
        // once. Clearing the list after queueing keeps the queued ids out of the updates built
        // below.
        if (!undecryptable.isEmpty() && !userId.isEmpty() && identityStateBlocksDecryptionReports(userId)) {
            int deferred = 0;
            for (const QString& id : undecryptable) {
                if (id.isEmpty()) continue;
                auto deferring = DatabaseService::of(session).enqueueDeferredDecryptReport(userId, id);
                co_await std::move(deferring);
                ++deferred;
            }
            Logger::warning(QStringLiteral("BATCH DELIVERY ACK: deferred ") + QString::number(deferred) +
                            QStringLiteral(" decryption_failed report(s) — this device does not hold the account's "
                                           "published identity key"));
            undecryptable.clear();
        }
        QList<QJsonObject> updates;
        const QString deliveredAt = status_update_rpc::iso8601TimestamptzUtc(batchTime);
        for (const QString& id : stored) {
            updates << QJsonObject{{QStringLiteral("message_id"), id},
                                   {QStringLiteral("status"), QStringLiteral("delivered")},
                                   {QStringLiteral("delivered_at"), deliveredAt}};
        }
        for (const QString& id : undecryptable) {
            updates << QJsonObject{{QStringLiteral("message_id"), id},
                                   {QStringLiteral("status"), QStringLiteral("decryption_failed")}};
        }
        if (!undecryptable.isEmpty()) {
            Logger::info(QStringLiteral("BATCH DELIVERY ACK: ") + QString::number(undecryptable.size()) +
                         QStringLiteral(" messages marked as decryption_failed"));
        }
        // Done before the post, so the local rows are already marked when the server call starts.
        // An exception here skips the post for the whole batch.
        for (const QString& id : stored) {
            DatabaseService::of(session).updateMessageStatus(id, QStringLiteral("delivered"), batchTime);
        }
        // Reached with no updates when the results were empty, or when each of them was
        // undecryptable and deferred.
        if (updates.isEmpty()) {
            Logger::info(QStringLiteral("BATCH DELIVERY ACK: nothing to send — all reports deferred"));
            co_return;
        }
        const qsizetype count = results.size();
        auto posting = status_update_rpc::updateMessageStatusBatch(std::move(updates));
        const QJsonObject answer = co_await std::move(posting);
        // A missing results object or successful field reads as 0. The total counts deferred rows
        // too: 5 results with 2 deferred and the other 3 accepted log 3/5.
        const int successful = answer.value(QStringLiteral("results")).toObject().value(QStringLiteral("successful")).toInt(0);
        Logger::info(QStringLiteral("BATCH DELIVERY ACK: Successfully acknowledged ") + QString::number(successful) +
                     QStringLiteral("/") + QString::number(count) + QStringLiteral(" messages"));
    } catch (...) {
        Logger::error(QStringLiteral("BATCH DELIVERY ACK: All retry attempts failed: ") + core::currentExceptionText());
    }
}

}  // namespace velm::chat::background_acks
