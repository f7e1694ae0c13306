/*
 * Holds a finished upload's row back while the same sender's earlier files in that conversation
 * are still uploading. waitForTurn repeats the count from earlierFilesOnTheirWay, pausing between
 * rounds, until it is zero or the wait runs out. It returns normally in each case, so the caller
 * cannot tell a timeout from a free turn.
 */
#include "velm_chat/services/transfer/insert_turn.h"

#include "core/async.h"
#include "core/clock.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/typed_row.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat::insert_turn {

int earlierFilesOnTheirWay(ChatDatabase& db, const Message& row) {
    // The NULL test is needed because NOT IN is not true for NULL in SQL, which would drop rows
    // without an upload status.
    const auto rows = db.select(
        QStringLiteral("SELECT COUNT(*) FROM messages WHERE conversation_id = ? AND sender_id = ? AND id <> ? "
                       "AND sequence_number < ? AND type IN ('image', 'video', 'document', 'voice', 'sticker') "
                       "AND status IN ('sending', 'uploading') "
                       "AND (upload_status IS NULL OR upload_status NOT IN ('failed', 'cancelled')) "
                       "AND JULIANDAY(created_at) >= JULIANDAY(?)"),
        {toSqlValue(row.conversationId), toSqlValue(row.senderId), toSqlValue(row.id), toSqlValue(row.sequenceNumber),
         toSqlValue(row.createdAt.addSeconds(-kSentWithinSeconds))});
    return rows.empty() ? 0 : int(rows.front().at(0).toInteger());
}

QCoro::Task<> waitForTurn(std::shared_ptr<ChatSession> session, Message row) {
    // waited adds up pauses, not query time: 30000 / 100 allows 300 pauses, with a last count
    // after them.
    for (qint64 waited = 0;; waited += kPollMs) {
        int ahead = 0;
        try {
            ahead = earlierFilesOnTheirWay(ChatSession::dbOf(session), row);
        } catch (...) {
            // No session (it ended) or no answer: the row goes as it is.
            co_return;
        }
        if (ahead == 0) co_return;
        if (waited >= kLongestWaitMs) {
            Logger::warning(QStringLiteral("📤 Insert of ") + row.id + QStringLiteral(" goes before ") +
                            QString::number(ahead) + QStringLiteral(" earlier files still uploading"));
            co_return;
        }
        auto pause = core::sleep(kPollMs);
        co_await std::move(pause);
    }
}

}  // namespace velm::chat::insert_turn
